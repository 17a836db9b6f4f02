#pragma once
// Client services: the owner of the device's identities. One record per accepted personal
// certificate of "Tavoria-My", the client configuration of the settings, and the start-up
// progress that the local web API reports.

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "IPAddr.h"
#include "Mutex.h"
#include "RWMutex.h"
#include "SecureName.h"
#include "UpdateClientCache.h"
#include "pIdentityInfo.h"

class pClientServices {
public:
    enum LoadingStatus : int {
        kStartupInProcess = 0,
        kRetrievingRegistryCertificate = 1,
        kRetrievingRegistrarCertificate = 2,
        kRetrievingPersonalCertificates = 3,
        kContactingConnectServer = 4,
        kStartupCompleted = 5,
        kLoadingFailed = 6,
    };
    // 0: a normal service start; any other value: an activation-only run.
    using StartDnsCapType = int;

    static pClientServices* GetSingleton();

    virtual ~pClientServices();
    pClientServices(const pClientServices&) = delete;
    pClientServices& operator=(const pClientServices&) = delete;

    void Startup();
    // True when the configuration was written back.
    bool LoadConfig(StartDnsCapType cap);
    void SaveConfig();
    bool SaveIdentityNamesToRegistry() const;
    // The task body: opens the connections of the instance given (the singleton when null).
    static void InitializeIdentities(char* services);
    void _InitializeIdentities();

    std::string GetLoadingStatusStr() const;
    static std::string LoadingStatusText(int status);
    bool IsLoading() const { return mLoadingStatus != kStartupCompleted; }
    bool IsLoadingCerts() const { return mLoadingStatus < kContactingConnectServer; }

    virtual pIdentityInfo* NewIdentityInfo(const SecureName& name);
    virtual void SetActiveIdentity(const SecureName& name);

    pIdentityInfo* GetLockedIdentity(const SecureName& name, pIdentityInfo::IdentityDeleteLocker& locker) const;
    void GetLockedIdentities(std::vector<pIdentityInfo*>& out) const;
    static void UnlockIdentities(std::vector<pIdentityInfo*>& identities);
    bool IsAnIdentity(const SecureName& name);
    bool HasOneOrMoreIdentity();
    void GetMyNames(std::set<SecureName>& out) const;
    void GetIdentityNames(std::set<SecureName>& out);
    void GetIdentitiesAsStrings(std::vector<std::string>& out) const;
    // The identity whose full user name is `user`; isClient is left as the caller set it.
    bool GetIdentity(const std::string& user, SecureName& out, bool& isClient) const;
    // Whether some identity's e-mail address is `email` in any letter case.
    bool HasIdentity(std::string email) const;
    // The connect server refused this software version: logged once per run.
    virtual void BadSoftwareVersion();

    // --- The connect-server link: account caches and connection hooks ---
    // Whether the account has no cache folder yet (needs no identity).
    static bool GetAccountCacheIsEmpty(const SecureName& name);
    void GetAccountTimeStamps(const SecureName& name, AccountInfo::TimeStamps& out) const;
    void UpdateAccountItems(const SecureName& name,
                            const std::map<UpdateClientCache::Item, std::pair<TimeClass, Binary>>& items);
    void UpdateUserPeerInfos(const SecureName& name, const std::map<DomainName, PeerUserInfo>& cards,
                             const std::set<DomainName>& removed);
    void UpdateDomainGroups(const SecureName& name, const std::map<std::string, DomainGroup>& groups,
                            const std::set<std::string>& removed);
    void ResetLastCacheUpdate(const SecureName& name);
    bool NeedsClientCacheUpdate(const SecureName& local, long timeToLive);
    // Whether some account still lacks its live connect-server link; opens the first one missing.
    bool NeedsCSConnection();

    static constexpr const char* kInstallerPage = "https://www.tavoria.com/download";

    // Records a name. The same name in other letter case is replaced by this text (moved to the
    // end); an exact duplicate writes nothing.
    static void AddToSecureNameList(const SecureName& name);
    // Drops the first entry whose text equals the name's byte for byte; none: nothing is written.
    static void RemoveFromSecureNameList(const SecureName& name);

    std::map<SecureName, pIdentityInfo*> mIdentities;
    SecureName mActiveIdentity;
    std::string mMyDevice;
    uint16_t mVpnTcpPort = 0;
    uint16_t mVpnUdpPort = 0;
    uint16_t mPortForwardTcpPort = 0;
    uint16_t mPortForwardUdpPort = 0;
    tav::IPAddr mPortForwardIp;
    std::atomic<int> mLoadingStatus{kStartupInProcess};
    mutable RWMutex mIdentitiesLock;
    Mutex mIdentityNamesMutex;
    std::set<SecureName> mIdentityNames;
    std::atomic<bool> mVersionAccepted{true};

protected:
    pClientServices();

private:
    // One timing line of the start-up ("[step] Last took N ms , Total Elapsed M ms").
    static void TimingLine(const char* step);

    static std::atomic<pClientServices*> singleton;
    static Mutex singletonLocker;
};
