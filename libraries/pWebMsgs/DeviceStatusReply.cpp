/*
 * Writes the link's state as JSON and derives the path kind in "type" from the other fields. The
 * Put methods store byte counts already turned into text by ByteStr, so PackJSON has to compare
 * texts: its test for "0 B" depends on the exact format ByteStr produces.
 */
#include "DeviceStatusReply.h"

#include <cjson/cJSON.h>

#include <cstdio>

DeviceStatusReply::DeviceStatusReply(const std::string& device) : WebMessage(mtype::DeviceStatusReply), name(device) {}

// Each limit is inclusive for the smaller unit: 5120 gives "5120 B" and 5121 gives "5.00 KB",
// while 5242880 still gives "5120.00 KB" and 5242881 gives "5.00 MB".
std::string DeviceStatusReply::ByteStr(unsigned long long bytes) {
    constexpr unsigned long long kKilo = 1024ULL;
    constexpr unsigned long long kMega = kKilo * kKilo;
    constexpr unsigned long long kGiga = kMega * kKilo;
    char text[128];
    // Floating point keeps the fraction that an integer division would drop.
    const long double n = static_cast<long double>(bytes);
    if (bytes < 5 * kKilo + 1)
        std::snprintf(text, sizeof text, "%llu B", bytes);
    else if (bytes <= 5 * kMega)
        std::snprintf(text, sizeof text, "%.2Lf KB", n / kKilo);
    else if (bytes <= 5 * kGiga)
        std::snprintf(text, sizeof text, "%.2Lf MB", n / kMega);
    else
        std::snprintf(text, sizeof text, "%.2Lf GB", n / kGiga);
    return text;
}

void DeviceStatusReply::PackJSON(std::string& out) const {
    cJSON* object = CreateBaseJSON("DEVICESTATUSREPLY");
    cJSON_AddStringToObject(object, "name", name.c_str());
    cJSON_AddBoolToObject(object, "vpnFlg", presence.vpnFlg);
    cJSON_AddBoolToObject(object, "tcpOnly", tcpOnly);
    cJSON_AddStringToObject(object, "connection", connection.c_str());
    cJSON_AddStringToObject(object, "connectedAs", connectedAs.c_str());
    cJSON_AddStringToObject(object, "uptime", uptime.c_str());
    cJSON_AddStringToObject(object, "lastDataXfer", lastDataXfer.c_str());
    cJSON_AddStringToObject(object, "roundtrip", roundtrip.c_str());
    // The marker is exactly "-"; an empty address does not count as missing, and the stored
    // counters are then written.
    const bool noTcp = address == "-";
    const bool noUdp = udpAddress == "-";
    cJSON_AddStringToObject(object, "tcpSent", noTcp ? "-" : tcpSent.c_str());
    cJSON_AddStringToObject(object, "tcpReceived", noTcp ? "-" : tcpReceived.c_str());
    cJSON_AddStringToObject(object, "udpSent", noUdp ? "-" : udpSent.c_str());
    cJSON_AddStringToObject(object, "udpReceived", noUdp ? "-" : udpReceived.c_str());
    cJSON_AddBoolToObject(object, "relay", relay);
    cJSON_AddStringToObject(object, "address", address.c_str());
    cJSON_AddBoolToObject(object, "udpDirect", udpDirect);
    cJSON_AddStringToObject(object, "udpAddress", udpAddress.c_str());
    cJSON_AddStringToObject(object, "keyLength", keyLength.c_str());
    cJSON_AddStringToObject(object, "vpnType", vpnType.c_str());
    if (isProxyVpn) cJSON_AddTrueToObject(object, "isProxyVpn");
    const char* type = nullptr;
    // UDP is reported only when it is allowed, has an address and has received something. With
    // udpSent "12 B", udpReceived "0 B" and relay false the type is "Direct TCP", since sending
    // alone does not show that the UDP path works.
    if (tcpOnly || noUdp || udpReceived == "0 B")
        type = relay ? "Relay TCP" : "Direct TCP";
    else
        type = udpDirect ? "Direct UDP" : "Relay UDP";
    cJSON_AddStringToObject(object, "type", type);
    PrintJSON(object, out);
}
