#pragma once
// MetricsData: the usage figures of one reporting period, kept process-wide in gCurrentMetrics
// under gMetricsMutex (recursive): DNS lookup times, VPN links (count, uptime, latency, rates,
// kind of path), connect-server login times and losses, network changes. Every update takes the
// mutex and happens whether or not reporting is enabled; SendMetrics reports the period as JSON
// to the connect server of the device's first identity and starts a new one.
//
// A histogram maps each of seven ascending thresholds to a count; a value counts under the first
// threshold greater than it, and a value at or above the largest one in no bucket at all.
//
// JSON form (formatted): five top-level members "InfoData", "DnsData", "VpnData",
// "CSSocketData", "NetworkData"; a histogram is {"Units": unit, "Values": {"<threshold>": count,
// ...}}. The InfoData keys "MetricsVersion ", "OSVersion ", "DeviceArch " and "AppVersion " end
// in a blank: the server reads them so.

#include <cstdint>
#include <map>
#include <string>

#include "Mutex.h"
#include "SecureName.h"
#include "TimeClass.h"

struct cJSON;
class MetricsHost;

class MetricsData {
public:
    using Histogram = std::map<uint32_t, uint32_t>;

    static constexpr std::size_t kThresholdCount = 7;
    static const uint32_t gMillisecsThresholds[kThresholdCount];
    static const uint32_t gSecsThresholds[kThresholdCount];
    static const uint32_t gKBRateThresholds[kThresholdCount];

    enum VpnType { UdpDirect = 0, TcpDirect = 1, UdpNat = 2, UdpRelay = 3, TcpRelay = 4 };
    static constexpr std::size_t kVpnTypeCount = 5;
    static const char* const VpnTypeStr[kVpnTypeCount];

    // What the report's header says of this build: the macOS 64-bit architecture and the
    // software version the connect server knows.
    static constexpr const char* kMetricsVersion = "1.0";
    static constexpr const char* kAppVersion = "1.12.0";

    // The socket-usage bits that together mean a confirmed UDP path.
    static constexpr uint32_t kUdpUsageBits = 0x40 | 0x80;

    // The figures of one VPN link that the report takes.
    struct Rate {
        uint64_t peak = 0;     // bytes per second
        uint64_t average = 0;  // bytes per second
    };
    struct LinkFigures {
        uint32_t uptimeSeconds = 0;  // 0 when the link never formed
        TimeClass rtt;               // as a duration
        uint32_t socketUsage = 0;
        int natMode = 0;
        bool usingRelay = false;
        Rate udpReceive, udpSend, tcpReceive, tcpSend;
    };

    struct InfoData {
        InfoData();
        // The header of a send: the name, now, and this build's texts (OS details from the OS).
        explicit InfoData(const SecureName& identity);
        InfoData(const InfoData& other) = default;
        InfoData& operator=(const InfoData& other) = default;
        // Moves the four texts, copies the name and time.
        InfoData& operator=(InfoData&& other) noexcept;

        SecureName Identity;
        TimeClass TimeStamp;
        std::string MetricsVersion;
        std::string OSVersion;
        std::string DeviceArch;
        std::string AppVersion;
    };
    struct DnsData {
        DnsData();
        Histogram LegacyTime;
        Histogram SecureTime;
        uint32_t LegacyFailures = 0;
        uint32_t SecureFailures = 0;
    };
    struct VpnData {
        VpnData();
        uint32_t ActiveCount = 0;
        Histogram UpTime;
        Histogram ClosedSockets;
        Histogram LostSockets;
        Histogram PacketLatency;
        Histogram PeakSendRate;
        Histogram AverageSendRate;
        Histogram PeakReceiveRate;
        Histogram AverageReceiveRate;
        uint32_t VpnTypeCounts[kVpnTypeCount] = {0, 0, 0, 0, 0};
    };
    struct CSSocketData {
        CSSocketData();
        Histogram ConnectTime;
        uint32_t SocketLost = 0;
    };
    struct NetworkData {
        uint32_t OfflineEvents = 0;
        uint32_t OnlineEvents = 0;
    };

    static void InitMap(Histogram& map, const uint32_t* thresholds, std::size_t count);
    static void IncrementMap(Histogram& map, uint32_t value);
    static void cJSON_AddMapToObject(cJSON* object, const Histogram& map);

    // The record as formatted JSON; "MetricsData JSON print error." when printing fails.
    std::string JsonStr() const;
    void AddInfoDataToJson(cJSON* object) const;
    void AddDnsDataToJson(cJSON* object) const;
    void AddVpnDataToJson(cJSON* object) const;
    void AddCSSocketDataToJson(cJSON* object) const;
    void AddNetworkDataToJson(cJSON* object) const;

    // Takes the figures of every active VPN link (from the host) under gMetricsMutex.
    void CollectActiveVpnStats();
    // Adds one link's figures; the caller holds gMetricsMutex.
    void AddVpnStats(const LinkFigures& link);
    // Sends the period and starts a new one (see the source); the caller holds gMetricsMutex.
    void SendMetrics();
    // Every histogram back to its seven empty buckets, counters zero, header empty.
    void Reset();

    static void SetHost(MetricsHost* host);

    InfoData mInfoData;
    DnsData mDnsData;
    VpnData mVpnData;
    CSSocketData mCSSocketData;
    NetworkData mNetworkData;

    static MetricsData gCurrentMetrics;
    static Mutex gMetricsMutex;
    static bool gMetricsReportingEnabled;

private:
    static MetricsHost* sHost;
};
