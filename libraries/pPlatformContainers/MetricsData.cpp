/*
 * Gathers connection figures over a reporting period in counters and histograms, prints them as
 * JSON and passes the text to a host. SendMetrics drives a round: it fills the info data, has
 * CollectActiveVpnStats add the figures of the active links, sends what JsonStr returns and then
 * starts over with Reset. The histograms depend on the zero buckets that the constructors of the
 * data parts create, because IncrementMap counts only into buckets that exist. Nothing is sent
 * until a host is set and reporting is enabled.
 */
#include "MetricsData.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <utility>

#include "AuditMessage.h"
#include "BaseOsUtils.h"
#include "Log.h"
#include "MetricsHost.h"
#include "MutexLocker.h"
#include "OsUtils.h"

// The limits are exclusive upper bounds and serve as the histogram keys: 49 ms counts under 50,
// and 50 ms counts under 100.
const uint32_t MetricsData::gMillisecsThresholds[kThresholdCount] = {50, 100, 200, 500, 1000, 3000, 5000};
const uint32_t MetricsData::gSecsThresholds[kThresholdCount] = {5, 30, 90, 270, 540, 3600, 18000};
const uint32_t MetricsData::gKBRateThresholds[kThresholdCount] = {1, 30, 100, 300, 750, 1500, 3000};
// Indexed by VpnType: AddVpnDataToJson pairs VpnTypeStr[i] with VpnTypeCounts[i], so the order
// here must stay that of the enum.
const char* const MetricsData::VpnTypeStr[kVpnTypeCount] = {"UdpDirect", "TcpDirect", "UdpNat", "UdpRelay",
                                                            "TcpRelay"};

MetricsData MetricsData::gCurrentMetrics;
Mutex MetricsData::gMetricsMutex;
bool MetricsData::gMetricsReportingEnabled = false;
MetricsHost* MetricsData::sHost = nullptr;

namespace {

constexpr const char* kPrintError = "MetricsData JSON print error.";

// The new objects belong to parent once they are added, so nothing is freed here. If one cannot be
// created, the histogram or its values are missing from the output and the rest goes on.
void AddHistogram(cJSON* parent, const char* name, const char* units, const MetricsData::Histogram& map) {
    cJSON* histogram = cJSON_AddObjectToObject(parent, name);
    if (histogram == nullptr) return;
    cJSON_AddStringToObject(histogram, "Units", units);
    cJSON* values = cJSON_AddObjectToObject(histogram, "Values");
    if (values != nullptr) MetricsData::cJSON_AddMapToObject(values, map);
}

// Rounds down to whole thousands: 1999 becomes 1 and counts under 30, while anything below 1000
// becomes 0 and counts under 1.
uint32_t KiloRate(uint64_t bytesPerSecond) { return static_cast<uint32_t>(bytesPerSecond / 1000); }

}  // namespace

MetricsData::InfoData::InfoData() = default;

MetricsData::InfoData::InfoData(const SecureName& identity)
    : Identity(identity),
      TimeStamp(0),
      MetricsVersion(kMetricsVersion),
      DeviceArch(BaseOsUtils::ArchString(BaseOsUtils::ArchOsx64)),
      AppVersion(kAppVersion) {
    OsUtils::FetchOSDetails(OSVersion);
}

// Takes over the strings but copies Identity and TimeStamp. SendMetrics and Reset assign
// temporaries, so the emptied source is not used again.
MetricsData::InfoData& MetricsData::InfoData::operator=(InfoData&& other) noexcept {
    Identity = other.Identity;
    TimeStamp = other.TimeStamp;
    MetricsVersion = std::move(other.MetricsVersion);
    OSVersion = std::move(other.OSVersion);
    DeviceArch = std::move(other.DeviceArch);
    AppVersion = std::move(other.AppVersion);
    return *this;
}

MetricsData::DnsData::DnsData() {
    InitMap(LegacyTime, gMillisecsThresholds, kThresholdCount);
    InitMap(SecureTime, gMillisecsThresholds, kThresholdCount);
}

MetricsData::VpnData::VpnData() {
    InitMap(UpTime, gSecsThresholds, kThresholdCount);
    InitMap(ClosedSockets, gSecsThresholds, kThresholdCount);
    InitMap(LostSockets, gSecsThresholds, kThresholdCount);
    InitMap(PacketLatency, gMillisecsThresholds, kThresholdCount);
    InitMap(PeakSendRate, gKBRateThresholds, kThresholdCount);
    InitMap(AverageSendRate, gKBRateThresholds, kThresholdCount);
    InitMap(PeakReceiveRate, gKBRateThresholds, kThresholdCount);
    InitMap(AverageReceiveRate, gKBRateThresholds, kThresholdCount);
}

MetricsData::CSSocketData::CSSocketData() { InitMap(ConnectTime, gMillisecsThresholds, kThresholdCount); }

// Creating the buckets with 0 makes the empty ones show up in the JSON too. On a map already in
// use, this sets the counts back to 0.
void MetricsData::InitMap(Histogram& map, const uint32_t* thresholds, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) map[thresholds[i]] = 0;
}

// Counts value in the first bucket whose limit lies above it, so the walk has to go from the
// smallest threshold up. With the millisecond limits, 120 passes 50 and 100 and counts under 200.
void MetricsData::IncrementMap(Histogram& map, uint32_t value) {
    // There is no overflow bucket: a value at or above the largest threshold is not counted.
    for (auto& [threshold, count] : map) {
        if (threshold > value) {
            ++count;
            return;
        }
    }
}

void MetricsData::cJSON_AddMapToObject(cJSON* object, const Histogram& map) {
    for (const auto& [threshold, count] : map)
        cJSON_AddNumberToObject(object, std::to_string(threshold).c_str(), count);
}

void MetricsData::AddInfoDataToJson(cJSON* object) const {
    cJSON* info = cJSON_AddObjectToObject(object, "InfoData");
    if (info == nullptr) return;
    cJSON_AddStringToObject(info, "Identity", static_cast<const std::string&>(mInfoData.Identity).c_str());
    cJSON_AddStringToObject(info, "TimeStamp", mInfoData.TimeStamp.GetDateTime(false).c_str());
    cJSON_AddStringToObject(info, "MetricsVersion ", mInfoData.MetricsVersion.c_str());
    cJSON_AddStringToObject(info, "OSVersion ", mInfoData.OSVersion.c_str());
    cJSON_AddStringToObject(info, "DeviceArch ", mInfoData.DeviceArch.c_str());
    cJSON_AddStringToObject(info, "AppVersion ", mInfoData.AppVersion.c_str());
}

void MetricsData::AddDnsDataToJson(cJSON* object) const {
    cJSON* dns = cJSON_AddObjectToObject(object, "DnsData");
    if (dns == nullptr) return;
    AddHistogram(dns, "LegacyTime", "ms", mDnsData.LegacyTime);
    AddHistogram(dns, "SecureTime", "ms", mDnsData.SecureTime);
    cJSON_AddNumberToObject(dns, "LegacyFailures", mDnsData.LegacyFailures);
    cJSON_AddNumberToObject(dns, "SecureFailures", mDnsData.SecureFailures);
}

void MetricsData::AddVpnDataToJson(cJSON* object) const {
    cJSON* vpn = cJSON_AddObjectToObject(object, "VpnData");
    if (vpn == nullptr) return;
    cJSON_AddNumberToObject(vpn, "ActiveCount", mVpnData.ActiveCount);
    AddHistogram(vpn, "UpTime", "s", mVpnData.UpTime);
    AddHistogram(vpn, "ClosedSockets", "s", mVpnData.ClosedSockets);
    AddHistogram(vpn, "LostSockets", "s", mVpnData.LostSockets);
    AddHistogram(vpn, "PacketLatency", "ms", mVpnData.PacketLatency);
    AddHistogram(vpn, "PeakSendRate", "kB/s", mVpnData.PeakSendRate);
    AddHistogram(vpn, "AverageSendRate", "kB/s", mVpnData.AverageSendRate);
    AddHistogram(vpn, "PeakReceiveRate", "kB/s", mVpnData.PeakReceiveRate);
    AddHistogram(vpn, "AverageReceiveRate", "kB/s", mVpnData.AverageReceiveRate);
    cJSON* types = cJSON_AddObjectToObject(vpn, "VpnType");
    if (types == nullptr) return;
    for (std::size_t i = 0; i < kVpnTypeCount; ++i)
        cJSON_AddNumberToObject(types, VpnTypeStr[i], mVpnData.VpnTypeCounts[i]);
}

void MetricsData::AddCSSocketDataToJson(cJSON* object) const {
    cJSON* cs = cJSON_AddObjectToObject(object, "CSSocketData");
    if (cs == nullptr) return;
    AddHistogram(cs, "ConnectTime", "ms", mCSSocketData.ConnectTime);
    cJSON_AddNumberToObject(cs, "SocketLost", mCSSocketData.SocketLost);
}

void MetricsData::AddNetworkDataToJson(cJSON* object) const {
    cJSON* network = cJSON_AddObjectToObject(object, "NetworkData");
    if (network == nullptr) return;
    cJSON_AddNumberToObject(network, "OfflineEvents", mNetworkData.OfflineEvents);
    cJSON_AddNumberToObject(network, "OnlineEvents", mNetworkData.OnlineEvents);
}

// Deleting root also frees the sections added to it; printed is a separate buffer, released once
// it has been copied. On failure the caller gets the text of kPrintError, which is not JSON.
std::string MetricsData::JsonStr() const {
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) return kPrintError;
    AddInfoDataToJson(root);
    AddDnsDataToJson(root);
    AddVpnDataToJson(root);
    AddCSSocketDataToJson(root);
    AddNetworkDataToJson(root);
    char* printed = cJSON_Print(root);
    cJSON_Delete(root);
    if (printed == nullptr) return kPrintError;
    std::string text(printed);
    cJSON_free(printed);
    return text;
}

void MetricsData::AddVpnStats(const LinkFigures& link) {
    IncrementMap(mVpnData.UpTime, link.uptimeSeconds);
    // A round trip of 0 seconds and 120000 microseconds gives 120. A negative result becomes a
    // huge unsigned number in the next call, lies above the limits and is not counted.
    const int32_t latencyMs =
        static_cast<int32_t>((link.rtt.mSeconds * 1000000 + link.rtt.mMicroseconds) / 1000);
    IncrementMap(mVpnData.PacketLatency, static_cast<uint32_t>(latencyMs));
    // All bits of kUdpUsageBits must be set; otherwise the link counts as TCP and its UDP rates
    // are ignored.
    const bool udp = (link.socketUsage & kUdpUsageBits) == kUdpUsageBits;
    const Rate& receive = udp ? link.udpReceive : link.tcpReceive;
    const Rate& send = udp ? link.udpSend : link.tcpSend;
    IncrementMap(mVpnData.PeakReceiveRate, KiloRate(receive.peak));
    IncrementMap(mVpnData.AverageReceiveRate, KiloRate(receive.average));
    IncrementMap(mVpnData.PeakSendRate, KiloRate(send.peak));
    IncrementMap(mVpnData.AverageSendRate, KiloRate(send.average));
    VpnType kind;
    // NAT modes 1 and 4 are tested before the relay, so a UDP link with both counts as UdpNat. For
    // TCP the NAT mode plays no part.
    if (udp)
        kind = (link.natMode == 1 || link.natMode == 4) ? UdpNat : (link.usingRelay ? UdpRelay : UdpDirect);
    else
        kind = link.usingRelay ? TcpRelay : TcpDirect;
    ++mVpnData.VpnTypeCounts[kind];
}

void MetricsData::CollectActiveVpnStats() {
    if (sHost == nullptr) return;
    // The links are fetched before the mutex is taken, so it is not held during the host's call.
    const std::vector<LinkFigures> links = sHost->GetActiveVpnLinks();
    MutexLocker lock(&gMetricsMutex);
    // This count is replaced, while AddVpnStats adds to the histograms and type counts, so a
    // second call before Reset would count the same links again.
    mVpnData.ActiveCount = static_cast<uint32_t>(links.size());
    for (const LinkFigures& link : links) AddVpnStats(link);
}

// The early returns leave the figures untouched, so they run on into the next round.
void MetricsData::SendMetrics() {
    if (!gMetricsReportingEnabled || sHost == nullptr) return;
    const std::set<SecureName> names = sHost->GetIdentityNames();
    if (names.empty()) return;
    // Only the first name in set order is reported on.
    const SecureName name = *names.begin();
    // Without the identity the period goes on.
    if (!sHost->PinIdentity(name)) return;

    // The identity stays pinned from here to the end, so a return added in between has to unpin it
    // as well. The info data must be set before JsonStr reads it.
    mInfoData = InfoData(name);
    CollectActiveVpnStats();
    sHost->SendMetrics(name, JsonStr());

    if (AuditMessage::CategoryEnabled("MetricsData")) {
        auditLogger.WriteStr(Log::AUDIT, "\n--- Begin ---\n" + JsonStr() + "\n---- End ____");
        AuditMessage("Metrics", TimeClass(0), name, "", "Metrics sent to ConnectServer").LogMessage(auditLogger);
    }
    // Has to follow the audit output, which calls JsonStr a second time and would otherwise print
    // cleared figures.
    Reset();
    sHost->UnpinIdentity(name);
}

// Assigning new objects runs the constructors, which put the zero buckets back; merely clearing
// the maps would leave IncrementMap nothing to count into.
void MetricsData::Reset() {
    mInfoData = InfoData();
    mDnsData = DnsData();
    mVpnData = VpnData();
    mCSSocketData = CSSocketData();
    mNetworkData = NetworkData();
}

// The pointer is not owned. With null, CollectActiveVpnStats and SendMetrics return at once.
void MetricsData::SetHost(MetricsHost* host) {
    MutexLocker lock(&gMetricsMutex);
    sHost = host;
}
