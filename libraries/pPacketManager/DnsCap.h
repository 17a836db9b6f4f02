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
// mStatsMutex before the audit log's entry lock; the CNAME rebuild lock before mCNameMutex.
//
// CNAMEs map names that programs use onto secure names: a lookup of a CNAME is answered as if
// its target had been asked for. They come from the identities' registered CNAMEs and from the
// user's local CNAMEs, stored in "~/.tavoria/config/LocalCNames" (one packed block: the u16
// count, then per entry the CNAME, a u16 target count and the targets, all NUL-terminated
// texts, in CNAME order). The file lies in the user's folder, so it is read and written without
// following links, and an entry whose names are not names is skipped.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "BaseThread.h"
#include "Condition.h"
#include "DNSPacket.h"
#include "DnsSocketPool.h"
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
    // Forwarded queries waiting for the upstream server, each on a socket of its own: bounded
    // only by the descriptors the process may open (a quarter of them, at most
    // kMaxForwardedCeiling, at least kMaxForwardedFloor), so that no query is dropped while the
    // upstream answers.
    static constexpr unsigned int kMaxForwardedFloor = 50;
    static constexpr unsigned int kMaxForwardedCeiling = 4096;
    static size_t MaxForwarded();
    // Queries read from the DNS socket in one pass (one wait on the descriptors serves them all).
    static constexpr unsigned int kQueriesPerPass = 64;
    static constexpr int kDnsReceiveBuffer = 1 << 20;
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
    // Routes a query: secure names (and CNAMEs of them) are answered here, everything else is
    // forwarded upstream.
    bool HandleRequest(const DNSPacket& packet);
    bool HandleARequest(const DNSPacket& packet);
    bool HandleAAAARequest(const DNSPacket& packet);
    bool HandleMxRequest(const DNSPacket& packet);
    bool HandleSrvRequest(const DNSPacket& packet);
    bool HandleRevLookup(const DNSPacket& packet);

    // Parked queries: a query for a peer whose VPN is being set up waits under the peer's name
    // until CheckCallBack answers it (an address: the VPN is up; none: it failed with the code).
    // At most kMaxParkedPerPeer wait per peer (the newest), none longer than kParkedMaxAgeMs.
    static constexpr size_t kMaxParkedPerPeer = 4;
    static constexpr long long kParkedMaxAgeMs = 20500;
    static constexpr unsigned int kCSWaitMs = 2000;
    bool AddCallBack(const std::string& peer, const DNSPacket& packet);
    void CheckCallBack(const std::string& peer, const tav::IPAddr& address, int errorCode);
    size_t NumParked(const std::string& peer);
    bool ForwardToLegacy(const DNSPacket& packet);
    bool CheckPktsSize();
    void AddPacketToPktsOnVpn(const DNSPacket& packet);
    void _CheckDnsResponse(const unsigned char* data, unsigned int length);
    void ExpirePackets();
    void LogDnsStats(Log& log);
    void _Close();

    // The road through the proxy VPN (the device's hooks install it); queries take it while it
    // reports the proxy link's addresses. Null: none.
    static void SetProxyVpn(DNSPacket::ProxyVpn* vpn, const tav::IPAddr& dnsServer);
    static bool ProxyVpnIsActive();

    // For reports and tests.
    int GetDnsSocket() const { return mDnsSocket.load(); }
    size_t NumForwarded();
    size_t NumOnVpn();
    DNSPacket::DnsStats GetStats();

    // Key of a query forwarded over the proxy VPN: id and first question (name, type, class).
    using VpnKey = std::tuple<unsigned short, std::string, unsigned short, unsigned short>;

    // --- CNAMEs ---
    using CNameTargets = std::map<DomainName, std::vector<SecureName>>;
    using Labels = std::vector<DomainName>;
    using CNameMap = std::map<DomainName, std::vector<Labels>>;
    static constexpr const char* kLocalCNamesFile = "/.tavoria/config/LocalCNames";
    static constexpr int kOfflineOneTargetSecs = 60;
    static constexpr int kOfflineMoreTargetsSecs = 300;

    // Replaces a local CNAME's targets (none: removes it), saves the file and rebuilds the map.
    void _AddLocalCName(const DomainName& cname, const std::vector<SecureName>& targets);
    void _DeleteLocalCName(const DomainName& cname);
    static void GetLocalCNames(CNameTargets& out);
    // True when the file was written.
    bool _SaveLocalCNames();
    // Reads the file into the local CNAMEs and appends them to the lookup map; a file that
    // cannot be read changes nothing.
    void _LoadLocalCNames();
    // The file's block and its reader (which keeps the entries read before a short end and
    // skips entries whose names are not names; true when the block was read to its count).
    static void PackLocalCNames(const CNameTargets& names, Binary& out);
    static bool UnPackLocalCNames(Binary& in, CNameTargets& out);
    static std::string LocalCNamesPath();

    // The rebuild steps, and the rebuild itself (clear, the registered CNAMEs, the local ones,
    // the system DNS cache flushed, the registered copy refreshed).
    void _ClearCNameMap();
    void _AddCNamesToMap(const CNameTargets& names);
    void _AddLocalCNamesToMap();
    void _GetRegisteredCNameMap();
    void ReloadCNames();
    // Where the registered CNAMEs come from (secure name -> the CNAMEs that stand for it; client
    // services give the identities' domain CNAMEs and the local ones); none is set until the
    // daemon installs one.
    using RegisteredSource = std::function<void(std::map<SecureName, std::set<DomainName>>&)>;
    static void SetRegisteredCNameSource(RegisteredSource source);

    bool _HasCName(const DomainName& name, DomainName& target);
    bool GetNextCName(const DomainName& name, DomainName& target);
    CNameMap::iterator FindCNameEntry(const DomainName& name, const Labels& labels, DomainName& wildcard);
    static DomainName MakeCName(const Labels& target, const Labels& query, const DomainName& wildcard,
                                bool userLabel);
    bool IsCName(const DomainName& name);
    int CNameOfflineTimeoutSecs(const DomainName& name);
    void RegisterNameOffline(const std::string& name);
    bool CheckNameOffline(const std::string& name, long long seconds);
    size_t NumOffline();

    // --- Refused names (a refusal holds for kRefusedSecs whole seconds) ---
    static constexpr long long kRefusedSecs = 21;
    bool CheckRefused(const SecureName& name);
    void AddToRefused(const SecureName& name);
    static void ClearRefused();
    // Forgets refused names and offline CNAME targets (after the VPNs were all deleted).
    void _ClearOfflineAndRefused();

    // The clock of the offline marks and refusals (whole seconds); tests may set another.
    using NowFn = long long (*)();
    static void SetClock(NowFn now);
    static long long NowSecs();

private:
    DnsCap();
    static VpnKey KeyOf(const DNSPacket& packet);

    // HandleRequest and ForwardToLegacy on a packet held alone in a list node: a forward then
    // moves the node into mForwardedPkts, so a query read by this thread is never copied.
    bool Route(std::list<DNSPacket>& holder);
    void ForwardHeld(std::list<DNSPacket>& holder);
    // Reads up to kQueriesPerPass queued queries with one call and handles each.
    void ReadQueries(int dnsSocket);
    // The server thread's storage kept across passes (the wait set, the ready marks, the
    // receive buffers and the reply batch): a pass allocates none of it.
    struct PassStorage;
    std::unique_ptr<PassStorage> mPass;
    // The forwarding sockets: an answered query's socket serves the next one (on a new port).
    DnsSocketPool mSockets;

    // A list: replies come back in any order, and taking one out moves no other query.
    std::list<DNSPacket> mForwardedPkts;
    std::map<VpnKey, DNSPacket> mPktsOnVpn;
    Mutex mPktsMutex;
    std::map<DomainName, std::vector<DNSPacket>> mCallBacks;
    Mutex mCallBackMutex;
    Mutex mRefusedMutex;
    std::map<SecureName, long long> mRefused;
    Condition mCondition;
    std::atomic<int> mDnsSocket{-1};
    std::atomic<unsigned short> mDnsPort{0};
    int mSelectPipe[2] = {-1, -1};
    Mutex mPipeMutex;
    Mutex mStatsMutex;
    DNSPacket::DnsStats mDnsStats;
    int mStatsIntervalSecs = kStatsIntervalSecs;
    bool mFirstPass = true;
    // The thread that runs the passes (set on the first one).
    std::atomic<std::thread::id> mServerThread{};
    std::chrono::steady_clock::time_point mStartTime{};
    std::chrono::steady_clock::time_point mLastAudit{};

    CNameTargets mLocalCNames;
    CNameMap mCNameMap;
    std::map<SecureName, std::set<DomainName>> mRegisteredCNames;
    Mutex mCNameMutex;
    Mutex mRebuildMutex;
    std::map<std::string, long long> mOffline;
    Mutex mOfflineMutex;
};
