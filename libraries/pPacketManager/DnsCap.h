#pragma once
// The daemon's local DNS server on 127.0.0.1:53.
//
// One thread (the singleton's) serves every query: it receives one datagram per pass, has it
// answered or forwarded, relays upstream replies to the waiting clients and drops forwarded
// queries that got no reply within 5 s. It writes the daemon's heartbeat on every pass (at least
// once a second). Port 53 is bound only after the watchdog Nimbrel has been restarted and has
// seen the heartbeat, so the system DNS points here only while a watchdog can give it back.
//
// Queries go to the upstream server the system used before (the legacy server of the heartbeat
// segment), each on a UDP socket of its own that is connected to that server: only the server's
// datagrams reach it, and a datagram that does not answer the query (its id and question) is
// dropped. Over the proxy VPN, replies are matched by id and question too.
//
// Locks (all recursive): mPktsMutex before mStatsMutex; mCallBackMutex before mStatsMutex;
// mStatsMutex before the audit log's entry lock.

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "BaseThread.h"
#include "Condition.h"
#include "DNSPacket.h"
#include "DomainName.h"
#include "IPAddr.h"
#include "Mutex.h"
#include "SecureName.h"
#include "TimeClass.h"

class Binary;
class Log;

class DnsCap : public BaseThread {
public:
    static constexpr unsigned short kDnsPort = 53;
    static constexpr unsigned int kMaxForwarded = 50;
    static constexpr int kStatsIntervalSecs = 900;
    static constexpr unsigned int kWaitMs = 1000;
    static constexpr unsigned int kIdleWaitMs = 1000;
    static constexpr unsigned int kIdleWaitUpMs = 10000;
    static constexpr long long kIdleUpAfterSecs = 9;
    static constexpr long long kNimbrelRestartMs = 1500;
    static constexpr unsigned int kSetupStepMs = 100;
    static constexpr unsigned int kKillWaitMs = 1000;
    static constexpr unsigned short kFirstSelectPort = 9500;
    static constexpr unsigned int kSelectReadSize = 20;
    static constexpr const char* kNimbrelName = "Nimbrel";

    static DnsCap* GetSingleton();
    // The body of the one-shot task "DnsCap::StartCap" (the argument is ignored).
    static void StartCap(char* unused);

    ~DnsCap() override;
    std::string GetMyClassName() const override { return "DnsCap"; }
    void ThreadIterate() override;

    // Restarts the watchdog, waits until it has seen the heartbeat, then binds port 53.
    void _WaitSetup();
    // The last step of _WaitSetup: the server socket on 127.0.0.1:53.
    void BindDnsSocket();
    void InitSelectPipe();
    void SignalSelect(int value);

    bool InterceptDns(Binary& data, const tav::IPAddr& src, unsigned short srcPort, const tav::IPAddr& dst,
                      unsigned short dstPort);
    // Routes a query. Secure names are not answered here yet: every query is forwarded.
    bool HandleRequest(const DNSPacket& packet);
    bool HandleRevLookup(const DNSPacket& packet);
    bool ForwardToLegacy(const DNSPacket& packet);
    bool CheckPktsSize();
    void AddPacketToPktsOnVpn(const DNSPacket& packet);
    void _CheckDnsResponse(const unsigned char* data, unsigned int length);
    void ExpirePackets();
    void LogDnsStats(Log& log);
    void _Close();

    // The proxy VPN, installed by the packet interceptor while one is up; null: none.
    static void SetProxyVpn(DNSPacket::ProxyVpn* vpn, const tav::IPAddr& dnsServer);
    static bool ProxyVpnIsActive();

    // For reports and tests.
    int GetDnsSocket() const { return mDnsSocket.load(); }
    size_t NumForwarded();
    size_t NumOnVpn();
    DNSPacket::DnsStats GetStats();

    // Key of a query forwarded over the proxy VPN: id and first question (name, type, class).
    using VpnKey = std::tuple<unsigned short, std::string, unsigned short, unsigned short>;

private:
    DnsCap();
    static VpnKey KeyOf(const DNSPacket& packet);

    std::vector<DNSPacket> mForwardedPkts;
    std::map<VpnKey, DNSPacket> mPktsOnVpn;
    Mutex mPktsMutex;
    std::map<DomainName, std::vector<DNSPacket>> mCallBacks;
    Mutex mCallBackMutex;
    Mutex mRefusedMutex;
    std::map<SecureName, TimeClass> mRefused;
    Condition mCondition;
    std::atomic<int> mDnsSocket{-1};
    std::atomic<unsigned short> mDnsPort{0};
    int mSelectPipe[2] = {-1, -1};
    Mutex mPipeMutex;
    Mutex mStatsMutex;
    DNSPacket::DnsStats mDnsStats;
    int mStatsIntervalSecs = kStatsIntervalSecs;
    bool mFirstPass = true;
    std::chrono::steady_clock::time_point mStartTime{};
    std::chrono::steady_clock::time_point mLastAudit{};
};
