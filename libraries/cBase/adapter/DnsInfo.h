#pragma once
// The system's DNS settings and the heartbeat segment shared by the daemon and its watchdog.
//
// The watchdog saves the DNS servers configured on the primary network service (also in the
// cache file "~/.tavoria/cache/DnsInfo"), records the servers ordinary traffic used (the legacy
// servers) in the shared segment, points the service at 127.0.0.1 and gives every service its
// saved servers back when the daemon's heartbeat stops. The daemon beats through the segment,
// waits there until a watchdog has seen it, and reads the legacy servers to know where to
// forward the queries it does not answer itself.
//
// The segment (System V, key 9393, 396 bytes, host byte order):
//   0    int32     heartbeat: pid of the daemon that beat since the last consumed beat; 0 none
//   4    int32     last seen: pid of the last beat the watchdog consumed
//   8    3 x 64    legacy server slots: NUL-terminated address texts (at most 63 characters)
//   200  3 x 64    last-real server slots: the last server other than 127.0.0.1 at that index
//   392  uint32    0xDEADBEEF once the server slots were written
// A segment that is not owned and created by root, or that group or others may write, is
// refused (any local user could otherwise steer where the daemon forwards DNS): the object then
// works as if no segment could be attached.
//
// Every instance operation is reached through GetSingleton(). mClassMutex (recursive) guards the
// DNS operations and the cache file; the instance mutex the heartbeat words.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "IPAddr.h"
#include "Mutex.h"
#include "SharedMem.h"

class Binary;

class DnsInfo {
public:
    using ServersMap = std::map<std::string, std::vector<std::string>>;

    // The HTTP GET of the captive-portal probe: a plain-HTTP request of path to host. On entry
    // header holds extra request header lines; on return the reply's header block (status
    // line up to and including the empty line). Answers the reply body; "" without a reply.
    // The program that uses the probe installs it (over its HTTP client) before the first pass.
    using HttpGetter = std::function<std::string(const std::string& host, const std::string& path,
                                                 std::string& header)>;
    static void SetHttpGetter(HttpGetter getter);

    // DnsHeartbeatSegment.
    static constexpr int kSegmentKey = 9393;
    static constexpr int kSegmentSize = 396;
    static constexpr unsigned int kHeartbeatOffset = 0;
    static constexpr unsigned int kLastSeenOffset = 4;
    static constexpr unsigned int kLegacyOffset = 8;
    static constexpr unsigned int kLastRealOffset = 200;
    static constexpr unsigned int kSlotSize = 64;
    static constexpr unsigned int kSlotCount = 3;
    static constexpr unsigned int kMagicOffset = 392;
    static constexpr uint32_t kMagic = 0xDEADBEEF;

    // Tools, files and fixed values.
    static constexpr const char* kResolvConf = "/etc/resolv.conf";
    static constexpr const char* kResolvHeader = "#created by sorvane";
    static constexpr const char* kScutil = "/usr/sbin/scutil";
    static constexpr const char* kNetworksetup = "/usr/sbin/networksetup";
    static constexpr const char* kOsascript = "/usr/bin/osascript";
    static constexpr const char* kCacheFile = "/.tavoria/cache/DnsInfo";
    static constexpr const char* kLocalhost = "127.0.0.1";
    static constexpr const char* kDefaultDnsServer = "1.1.1.1";
    static constexpr unsigned int kToolLineWaitMs = 2000;
    static constexpr size_t kServiceIdLength = 36;
    static constexpr int kNetworksetupDenied = 14;
    static constexpr long long kAlertIntervalSeconds = 300;
    static constexpr unsigned int kPrimaryDnsMaxServers = 3;
    static constexpr const char* kCaptivePortalHost = "www.tavoria.com";
    static constexpr const char* kCaptivePortalPath = "/check.txt";
    static constexpr const char* kValidateQueryName = "www.tavoria.com";
    static constexpr unsigned short kDnsPort = 53;
    static constexpr unsigned int kSocketRetryMs = 50;
    static constexpr const char* kHelpPage = "https://www.tavoria.com/help/network-settings";

    static DnsInfo* GetSingleton();
    virtual ~DnsInfo();
    DnsInfo(const DnsInfo&) = delete;
    DnsInfo& operator=(const DnsInfo&) = delete;

    // Heartbeat.
    void _SetHb(bool beat);   // true: the daemon beats; false: the watchdog consumes a beat
    bool _GetHb();            // a beat is pending
    int _GetHbPid();          // the pid of the pending beat; 0 when none is pending
    bool _IsSeenMe();         // the watchdog consumed a beat of this process (true unattached)
    void _SetDnsPort(unsigned short port);
    // Milliseconds since this process last beat (_SetHb(true)); -1 when it never did.
    long long _MsSinceOwnBeat();

    // Override and restore (watchdog).
    // The watchdog is stopping: a pass in progress ends after the tool it is running, without
    // changing any setting, so that the restore (which waits for the pass) comes before the
    // watchdog's stopper runs out of patience. Safe in a signal handler; never undone.
    static void CutPasses();
    static bool PassesCut();
    void _InitForOsx();
    void _CheckOsxState();
    void _WriteLocalhost();
    void _RestoreState();
    void _SaveCurState();
    bool _LoadPrevBackup();
    bool _IsResolvLocal();
    // The daemon's start, while no watchdog runs: a system DNS still on 127.0.0.1 was left by a
    // daemon that died together with its watchdog, and nobody answers there; the servers that
    // watchdog saved in the cache file are given back. True when it gave them back.
    bool _RestoreLeftOverride();

    // Server lists.
    bool _GetOsDnsSrv(std::vector<tav::IPAddr>& servers);
    static bool GetOsDnsSrv(std::vector<tav::IPAddr>& servers);
    tav::IPAddr _GetOsDnsSrv();
    static tav::IPAddr GetOsDnsSrv();
    bool _GetDefaultDnsSrv(std::vector<tav::IPAddr>& servers, bool ipv4Only);
    tav::IPAddr _GetDefaultDnsSrv();
    bool _ValidateDnsServers(std::vector<tav::IPAddr>& servers);
    bool ValidateDnsServer(const tav::IPAddr& server);
    static bool MayNeedCaptivePortal();

    // scutil and networksetup.
    std::string _GetScutilServiceId();
    std::string _GetScutilUserDefinedName(const std::string& id);
    std::string _GetScutilUserDefinedName();
    std::string _GetScutilDefaultId();
    bool _GetScutilDefaultDns(std::vector<std::string>& servers);
    bool _GetPrimaryDnsScutil(std::vector<std::string>& servers);
    bool _GetOsxStaticDnsServers(ServersMap& servers, std::string& name);
    void _SetOsxStaticDnsServers(const ServersMap& servers, const std::string& name);

    // The cache file of the saved static servers.
    std::string _DnsServersCacheFilename() const;
    void _LoadStaticDnsServersFromCache();
    void _SaveStaticDnsServersToCache() const;
    void _RemoveStaticDnsServersCache() const;
    // Reads the cache file's layout from a loaded block into out. False, with out emptied, when
    // the block ends early or is damaged.
    static bool _UnPackStaticDnsServers(Binary& block, ServersMap& out);

    // Read-only views, for the watchdog's log and for tests.
    const ServersMap& GetSavedStaticServers() const { return mStaticDnsServers; }
    std::vector<std::string> GetLegacyServers() const { return mLegacyServers; }
    bool IsSegmentAttached() const { return mSegment != nullptr; }

    static DnsInfo* mSingleton;
    static Mutex mClassMutex;
    static bool sCheckForCaptivePortal;
    static std::atomic<bool> sPassesCut;

    // Records the servers in the segment's slots (callers hold mClassMutex).
    void _WriteMemSegment(const std::vector<tav::IPAddr>& servers);

private:
    DnsInfo();
    // True when the attached segment may be trusted: root created and owns it, only its owner
    // may write it, and it is large enough.
    bool SegmentIsTrusted();
    int32_t LoadWord(unsigned int offset) const;
    void StoreWord(unsigned int offset, int32_t value);
    std::string ReadSlot(unsigned int offset) const;
    void WriteSlot(unsigned int offset, const std::string& text);
    void ShowAlertDialog();

    std::string mResolvPath = kResolvConf;
    unsigned short mDnsPort = 0;
    Mutex mMutex;
    // When this process last beat (guarded by mMutex); the epoch until it first does.
    std::chrono::steady_clock::time_point mOwnBeat{};
    ServersMap mStaticDnsServers;
    std::vector<std::string> mPrimaryServiceServers;
    std::vector<std::string> mLegacyServers;
    SharedMem mSharedMem;
    unsigned char* mSegment = nullptr;
};
