#pragma once
// DEVICESTATUSREPLY (808): the state of the VPN link to one peer device.
//
// JSON after the envelope, in this order: "name", "vpnFlg", "tcpOnly", "connection",
// "connectedAs", "uptime", "lastDataXfer", "roundtrip", "tcpSent", "tcpReceived", "udpSent",
// "udpReceived", "relay", "address", "udpDirect", "udpAddress", "keyLength", "vpnType",
// "isProxyVpn" (only when true) and "type", the kind of path derived from the others. The TCP
// counters read "-" when the address is "-", the UDP counters when the UDP address is.

#include <string>

#include "Presence.h"
#include "Services.h"
#include "WebMessage.h"

class DeviceStatusReply : public WebMessage {
public:
    explicit DeviceStatusReply(const std::string& device = std::string());
    void PackJSON(std::string& out) const override;

    // A byte count as a size text: "N B" up to 5120, then KB, MB and GB with two decimals, the
    // unit changing above five of the lower one.
    static std::string ByteStr(unsigned long long bytes);
    void PutTcpSent(unsigned long long bytes) { tcpSent = ByteStr(bytes); }
    void PutTcpReceived(unsigned long long bytes) { tcpReceived = ByteStr(bytes); }
    void PutUdpSent(unsigned long long bytes) { udpSent = ByteStr(bytes); }
    void PutUdpReceived(unsigned long long bytes) { udpReceived = ByteStr(bytes); }

    std::string name;
    Presence presence;
    Services services;
    bool tcpOnly = false;
    std::string connection;
    std::string connectedAs;
    std::string uptime;
    std::string lastDataXfer;
    std::string roundtrip;
    std::string tcpSent;
    std::string tcpReceived;
    std::string udpSent;
    std::string udpReceived;
    bool relay = false;
    std::string address;
    bool udpDirect = false;
    std::string udpAddress;
    std::string keyLength;
    std::string vpnType;
    bool isProxyVpn = false;
};
