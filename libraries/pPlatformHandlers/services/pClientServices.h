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

#include "AccountId.h"
#include "ClientServicesHost.h"
#include "DomainName.h"
#include "IPAddr.h"
#include "IpDestination.h"
#include "TimeClass.h"
#include "Mutex.h"
#include "RWMutex.h"
#include "RegistryRequest.h"
#include "SecureName.h"
#include "SecureNamePair.h"
#include "UpdateClientCache.h"
#include "UpdateGateway.h"
#include "pIdentityInfo.h"
#include "w_in_addr.h"

class AccountsReply;
class BaseMessage;
class Binary;
class CNameReply;
class GatewaysReply;
class IPAddressesReply;
class PeersReply;
class WebMessage;
class CertificateInfo;
class GatewayService;
class HwAddrCheck;
class MacAddress;
class PeerInfoMsg;
class RelayListMsg;
class ReleasableCondition;
class UpdateMessage;
class VpnListener;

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

    // The hooks through which the service host and the other parts notify client services, in
    // this order. Most do nothing here.
    virtual ~pClientServices();
    virtual void PrepareAppMessageReceiver() {}
    virtual pIdentityInfo* NewIdentityInfo(const SecureName& name);
    virtual void VpnConnectAttempt() {}
    virtual void InitForNewIdentity(const SecureName& name) { (void)name; }
    virtual void CleanUserDataForIdentity(const SecureName& name) { (void)name; }
    virtual void _AsyncCleanUserDataForIdentity(char* name) { (void)name; }
    virtual void SendPeriodicData() {}
    // Brings up the local web service.
    virtual void StartPreTavSvcs();
    virtual void AsyncInit() {}
    virtual void CheckServerHealth(bool force) { (void)force; }
    // False: nothing here holds the system awake.
    virtual bool ShouldDelaySleep() { return false; }
    virtual void SignalServices() {}
    virtual void PostStartServices() {}
    // The message's own type.
    virtual int GetPushMsgType(const BaseMessage* message);
    virtual void SetActiveIdentity(const SecureName& name);
    // The connect server refused this software version: logged once per run.
    virtual void BadSoftwareVersion();
    // Lets the identity apply an account update; a changed account may need its first relay list.
    virtual void ProcessUpdateMessage(const SecureName& name, const UpdateMessage& message);
    virtual void _VpnMessageCallback(BaseMessage* message) { (void)message; }
    // Closes every connect-server connection.
    virtual void HaltCSConnections();
    // The refresh hook, called after state changes.
    virtual void UpdateGui() const {}
    virtual void SignalUpdatedServers() const {}
    virtual void SignalOnlinePeerChanges(std::set<SecureName> peers, bool online) const {
        (void)peers;
        (void)online;
    }
    virtual void ShowGuiInBrowser() {}
    virtual void PauseServices() {}
    virtual void ResumeServices() {}
    virtual void SignalServicesDeviceChange() {}
    virtual void SignalServicesClearVpns() {}
    // Stops the local web service.
    virtual void StopServices();
    virtual bool HandlePushWithTagalong(BaseMessage* message, BaseMessage* tagalong, const SecureName& name,
                                        int kind);
    virtual void HandleAppMessage(const SecureName& name, Binary& data) {
        (void)name;
        (void)data;
    }
    // No effect: there is no application-message channel.
    virtual void SendAppMessage(const SecureName& name, const BaseMessage& message) {
        (void)name;
        (void)message;
    }
    virtual void UpdateServerClients(const std::vector<DomainName>& clients) { (void)clients; }
    virtual void VpnConnectCompleted() {}

    pClientServices(const pClientServices&) = delete;
    pClientServices& operator=(const pClientServices&) = delete;

    void Startup();
    // True when the configuration was written back.
    bool LoadConfig(StartDnsCapType cap);
    void SaveConfig();
    bool SaveIdentityNamesToRegistry() const;
    // The task body: opens the connections of the instance given (the singleton when null).
    static void InitializeIdentities(char* services);
    // The task body: checks the revocation state of a registrar's certificates, which fills the
    // fingerprint cache. Takes (and frees) a heap std::string with the registrar's name.
    static void PreloadFingerPrint(char* registrarName);
    void _InitializeIdentities();

    std::string GetLoadingStatusStr() const;
    static std::string LoadingStatusText(int status);
    bool IsLoading() const { return mLoadingStatus != kStartupCompleted; }
    bool IsLoadingCerts() const { return mLoadingStatus < kContactingConnectServer; }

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
    // Whether some identity's full user name is `user`; the identities passed over are asked
    // for a peer-status refresh when one is due.
    bool IsAnIdentityUser(const DomainName& user) const;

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
    // One peer user's card for the identity (enrolment stores the account's own card this way).
    void UpdatePeerUserInfo(const SecureName& name, const DomainName& user, const PeerUserInfo& card);
    // False when the name is not an identity or the identity holds no card of the user.
    bool GetPeerUserInfo(const SecureName& name, const DomainName& user, PeerUserInfo& out) const;
    // The symmetric key length of the identity's links; kDefaultSymmetricKeyLength when the name
    // is not an identity.
    unsigned short GetSymmetricKeyLength(const SecureName& name) const;
    static constexpr unsigned short kDefaultSymmetricKeyLength = 128;
    void ResetLastCacheUpdate(const SecureName& name);
    bool NeedsClientCacheUpdate(const SecureName& local, long timeToLive);
    // Whether some account still lacks its live connect-server link; opens the first one missing.
    bool NeedsCSConnection();
    // A Disconnect to each identity's connect server, then the account's socket dropped (the
    // stop and sleep sequences, through HaltCSConnections).
    void CloseAllCSSockets();

    // --- Peer checks and VPN connection requests ---
    // RequestReconnect's answers: sent; a request for the pair is already under way; refused (not
    // allowed, no such identity, or no connect-server socket).
    enum ReconnectStatus : int { kReconnectSent = 0, kReconnectUnderWay = 1, kReconnectRefused = 2 };
    // RequestNewConnection's refusals.
    static constexpr int kNotAnIdentity = -2;
    static constexpr int kNoConnectServer = -6;

    // Whether the name's user label is "secure" (letter case ignored) and the caller allows it:
    // such peers pass without any identity's word.
    static bool BypassPeerCheck(const SecureName& name, bool allowBypass);
    // Whether some identity allows the peer.
    bool ConnectionAllowed(const SecureName& peer, bool allowBypass) const;
    // Whether the identity local allows the peer; false when local is not an identity.
    bool ConnectionAllowed(const SecureName& local, const SecureName& peer, bool allowBypass) const;
    bool IsMyPeer(const SecureName& local, const SecureName& peer) const;
    // Whether some identity knows the peer device as a mobile one (the first such answer wins).
    bool IsMobileDevice(const SecureName& peer) const;
    std::string GetRemotePrivateAddress(const SecureName& local, const SecureName& peer) const;
    // Our identity for a link with the peer user (user.domain.extension); out is unchanged when
    // there is none.
    bool GetIdentityForPeer(const DomainName& peerUser, SecureName& out, bool allowBypass) const;

    // Delegations to one identity; nothing happens when local is not an identity.
    void AddPeer(const SecureName& local, const DomainName& peerUser);
    void RemovePeer(const SecureName& local, const DomainName& peerUser);
    void AddConnectedPeer(const SecureName& local, const SecureName& peer, const BasePeerInfo& info);
    // A peer's card for the identity local, then the refresh hook.
    void ProcessPeerInfoMsg(const SecureName& local, const PeerInfoMsg& message);

    // A forced peer-status refresh of every identity, in map order.
    void UpdatePeerStatus();
    // Drops the peer device from every identity's live records and closes the link to it.
    void RequestDisconnect(const SecureName& peer);
    // The web API's request: completes the waiting queries when the pair is linked already.
    int RequestConnection(const SecureNamePair& pair);
    // Whether the pair's peer has a connected link that serves the pair's local name; address
    // gets the peer's address.
    bool CheckConnection(const SecureNamePair& pair, tav::IPAddr& address) const;
    // 0 when the request was sent or one for the pair is under way, kNotAnIdentity or
    // kNoConnectServer.
    int RequestNewConnection(const SecureNamePair& pair);
    // A request with an address pair (network byte order; both 0.0.0.0 for a new link).
    ReconnectStatus RequestReconnect(w_in_addr localVpnAddress, w_in_addr remoteVpnAddress,
                                     const std::string& localName, const std::string& peerName);
    // The message callback of every VPN socket: hands the message to the singleton's hook.
    static void VpnMessageCallback(BaseMessage* message, bool unused, char* unusedData);

    // --- Same-LAN check ---
    // The answering side's test whether the requester can be reached directly at remoteAddress:
    // the check goes to remoteAddress and port over TCP and over UDP, and the answer must come
    // from the check's recipient (over UDP also with the expected hardware-address id). Blocks for
    // up to about 5.3 s. natAddress is not used.
    bool CheckHwAddr(const HwAddrCheck& check, const tav::IPAddr& localAddress, const tav::IPAddr& remoteAddress,
                     uint16_t port, const MacAddress& expectedMac, const tav::IPAddr& natAddress, bool refusePublic);
    // Starts the TCP probe task, which signals condition with kHwCheckAnswered when the check's
    // recipient answers; false when the task could not be started.
    static bool CheckTcpHwAddr(const HwAddrCheck& check, const tav::IPAddr& address, uint16_t port,
                               ReleasableCondition* condition, uint32_t timeLimitMs);
    // The body of the "CheckTcpHwAddr" task; owns and frees its probe.
    static void _CheckTcpHwAddr(char* probe);
    static constexpr unsigned int kHwCheckAnswered = 1;
    static constexpr uint32_t kTcpProbeLimitMs = 1000;
    static constexpr unsigned int kFirstTcpWaitMs = 250;
    static constexpr int kUdpAttempts = 50;
    static constexpr unsigned int kAttemptWaitMs = 50;
    static constexpr unsigned int kMaxProbeReply = 2048;

    // The VPN listener; null until it is started.
    VpnListener* myVpnListener = nullptr;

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

    // Serialises enrolment, activation and revocation.
    static Mutex gActivateMutex;
    // The name whose certificate is being renewed.
    static DomainName gReactivatingName;

    // --- Hooks of the service host's start, run loop, status thread and stop ---
    // Lets the identities, in order, ask their connect servers for the account items whose
    // time-to-live has run out (all of them when force); stops at the first that answers false.
    // True when every identity asked answered true.
    static bool CheckForCacheUpdates(bool force);
    // Creates the VPN listener, once: on the configured ports, or 17770 when none is set; a port
    // in use moves both ports on by one after a growing pause, up to 17781.
    static void _StartVpnListener();
    static constexpr uint16_t kVpnListenerPort = 17770;
    static constexpr int kLastVpnListenerPort = 17780;
    // Whether a TCP connection to the VPN listener on this machine succeeds.
    static bool CheckVpnSocket();
    // The daily certificate-renewal pass (status thread; the web API's forced renewal): every
    // identity the registry reports revoked goes through its connect server's revocation, every
    // identity whose certificate is due is renewed; "ForceRenewal" reads 0 afterwards.
    static void CheckForAutoCertRenewals();
    // Body of the task "pClientServices::ValidateMyRelays": the relay locations check their relays.
    static void ValidateMyRelays(char* unused);
    // One-shot task body: waits kMetadataDelayMs, then sends the device metadata once per account
    // (CollectAndSendDeviceMetadata); a task that finds another one waiting or sending ends at once.
    static void AsyncCollectAndSendMetadata(char* unused);

    // --- Gateway services: LAN services published to peers through the tunnel interface ---
    // Port forwards (and the address translation they need) of one service on the tunnel
    // interface; a "proxy" service only logs. Only values that pass ForwardIsSound reach the
    // packet filter. Stopping leaves the translation rule.
    static void StartGatewayService(const GatewayService& service);
    static void StopGatewayService(const GatewayService& service);
    // Every registered service, in name order. Disable first gives IP forwarding back the state
    // it had when first looked at (also the service host's stop sequence).
    static void EnableGatewayServices();
    static void DisableGatewayServices();
    // Stops every service, re-reads the service files, starts them again, flags a policy update.
    static void LoadGatewayServices();
    // Body of the task "ClientServices::LoadGatewayServicesThreadFunction": a reload once no
    // further request arrived within kLoadGatewayDelayMs (gLoadGatewayDelayMs; tests shorten it).
    static void LoadGatewayServicesThreadFunction(char* unused);
    static constexpr unsigned int kLoadGatewayDelayMs = 5000;
    static std::atomic<unsigned int> gLoadGatewayDelayMs;
    // The registry changes, each followed by starting or stopping the service and a policy update
    // when the registry accepted it. AddGatewayService also refuses a service whose forwards are
    // not sound.
    static bool AddGatewayService(const GatewayService& service, const SecureName& owner);
    static bool RemoveGatewayService(const std::string& name, const SecureName& owner);
    static bool AddGatewayServiceAccess(const std::string& name, const DomainName& pattern);
    static bool RemoveGatewayServiceAccess(const std::string& name, const DomainName& pattern);
    static bool RemoveGatewayServiceOwner(const std::string& name, const SecureName& owner);
    // Every service the peer may reach through our identity local (out: name -> service).
    static void GetAuthorizedServices(const SecureName& local, const SecureName& peer,
                                      std::map<std::string, GatewayService>& out);
    // Reports the identity's published resources (all of them for an empty resource name) to the
    // connect servers of their domains; VERIFY probes each target. False when a send failed.
    bool SendUpdateGatewayMsg(const SecureName& identity, UpdateGateway::StatusEnum status, std::string resource);
    // Whether a non-proxy service's target is an IPv4 address (no host name) other than 0.0.0.0
    // and every port range lies within 1..65535 with its first port not above its last.
    static bool ForwardIsSound(const GatewayService& service);
    // Forgets every status reported and the report clocks (tests: a fresh process).
    static void ResetGatewayReports();

    // --- Connect servers, registrars and relays ---
    // The registrar domain of every account of the identities (the text after the first "." of
    // its identity certificate's issuer name); the first identity of an account decides.
    void GetAccountIds(std::map<BasicCrypto::AccountId, DomainName>& out) const;
    // The addresses of "connect." + each account's registrar, resolved once per account and kept;
    // an account whose name gave no address is tried again at the next call.
    void GetConnectServerAddresses(std::set<tav::IPAddr>& out);
    // The addresses of each account's registrar and of the registry serving it, resolved once per
    // account (at the first call that resolved either name) and kept.
    void GetRegistrarAndRegistryAddresses(std::set<tav::IPAddr>& out);
    // Keeps the routes to those servers outside the VPN (only logged without a VPN adapter).
    void _ExcludeConnectServers(bool applyNow);
    void _GetRegistrarNames(std::set<std::string>& out) const;
    // The host-name lookup of the address caches (tests set their own; null: the resolver).
    using HostResolver = int (*)(const std::string& name, std::vector<tav::IPAddr>& out);
    static void SetHostResolver(HostResolver resolver);
    // The clock of the relay-list request rules (tests set their own; null: the system clock).
    using TimeSource = TimeClass (*)();
    static TimeClass Now();
    static void SetClock(TimeSource clock);
    // Whole seconds from t to Now() (0 for a time in the future).
    static long long ElapsedSeconds(const TimeClass& t);

    // The relay locations' request hook: asks the named identity's connect server for its relay
    // list, at most once every kRelayListRequestSeconds per name. Only the name is used.
    static void RequestRelayList(const SecureName& name, const std::string& service, unsigned char protocol,
                                 ClientServicesHost::RelayLocation* location);
    static constexpr long long kRelayListRequestSeconds = 16;
    void RequestRelayList(const SecureName& local);
    void LoadAllRelaysFromCache();
    // What the task "pClientServices::HandleRelayListMsg" owns: the list, whether it came over
    // the socket's UDP path and the identity it is for.
    struct RelayListJob {
        RelayListMsg* message;
        bool viaUdp;
        std::string localName;
    };
    // The task body: hands the list to the identity and frees the job and its list (null: nothing).
    static void HandleRelayListMsg(char* job);
    void HandleRelayListMsg(const SecureName& local, RelayListMsg* message, bool viaUdp);
    // Asks every registrar's relay location for a new list; an identity whose registrar has no
    // location asks its connect server.
    void _UpdateRelayLists();
    void _ValidateMyRelays();
    // The relay the identity uses next; empty when it is not an identity or its registrar has no
    // relay location.
    IpDestination GetMyRelay(const SecureName& local, bool advance);
    // Rebuilds DNS capture's CNAME map from the identities' domain records and the local CNAMEs.
    void ReloadCNames();
    // Rebuilds the handshake handler's remote proxy servers from the identities' gateways texts.
    void ReloadProxyServers();
    // The first CNAME of every resource whose access scheme is "proxy" in a gateways text (a JSON
    // array); anything of another shape gives nothing.
    static std::vector<std::string> ParseProxyServers(const std::string& gateways);

    // --- The local web API's replies ---
    // The identities in map order, the blocked and server-product names of the settings, the
    // version flag and the active identity; always true.
    bool FillInMessage(AccountsReply& reply) const;
    // From the named identity, whose name becomes the reply's caller; false without it.
    bool FillInMessage(PeersReply& reply, const std::string& identity) const;
    // By the reply's type: accounts, the active identity's peers, addresses, CNAMEs and
    // gateways here; any other type goes to the active identity, and without one a system
    // status shows both servers GRAY and the answer is false.
    bool FillInMessage(WebMessage& reply) const;
    // The peers fill for 805, else the named identity's; false without it.
    bool FillInMessage(WebMessage& reply, const std::string& identity) const;
    // The private-address manager's blocks and pairs in use; false when there is no manager.
    bool FillInMessage(IPAddressesReply& reply) const;
    // Every identity's domain CNAMEs, then DNS capture's local CNAMEs; always true.
    bool FillInMessage(CNameReply& reply) const;
    // Every identity's domain gateways; always true.
    bool FillInMessage(GatewaysReply& reply) const;
    // Target -> the CNAMEs that point to it: every identity's domain CNAMEs and DNS capture's
    // local ones (out is emptied first).
    void GetRegisteredCNames(std::map<SecureName, std::set<DomainName>>& out) const;
    // The status reply's upgrade text while a connect server refuses this software version
    // (empty otherwise, or without client services).
    static std::string UpgradeRequiredText();

    // --- Enrolment and activation, renewal, revocation, device ids and metadata ---
    // What the "ActivateAccounts" task owns: the identity whose certificate signs the registry
    // sign-in (its device label is reused) and the full user names without a local identity.
    struct AccountActivationJob {
        SecureName identity;
        std::vector<DomainName> users;
    };
    // What StartUpActivatedIdentity owns: the enrolled name and the user record of the sign-in.
    struct ActivatedIdentityJob {
        SecureName name;
        RegistryRequest::UserInfo user;
    };
    // The account's full user names (user.domain.extension) from the connect server's cache
    // answer: those without a local identity are enrolled by the task "ActivateAccounts" under
    // identity's device label. Always 0.
    int CheckAvailableIdentities(const SecureName& identity, const std::set<DomainName>& users);
    // Task body; takes (and frees) an AccountActivationJob. Gives up when gActivateMutex is busy.
    static void ActivateAccounts(char* job);
    // Task body; takes (and frees) an ActivatedIdentityJob (null: nothing): the interactive
    // enrolment's end, the name taken into service with its user's card.
    static void StartUpActivatedIdentity(char* job);
    // Takes an enrolled name into service (its account connection opened, its caches read);
    // false only when requireValidCert is set and the certificate is refused.
    bool AddNewIdentity(const SecureName& name, bool requireValidCert);
    // Passwords are not changed from this device: always false, response left as it is.
    bool ChangePassword(const SecureName& identity, const std::string& password, std::string& response);
    // Renews the name's certificate with the registry of its region; true when renewed.
    bool ReactivateName(const SecureName& name);
    // The guarded revocation (waits for gActivateMutex): the names except the one being renewed
    // are revoked, their links, sockets and cached domain and account records dropped.
    static void ProcessRevokeSecureNames(const std::set<SecureName>& names);
    // Takes the identities among names out of service and removes their certificates.
    void RevokeSecureNames(const std::set<SecureName>& names);
    // Tells the identity's connect server that the account's device `device` (a single label) is
    // deleted, then revokes the identity; false, nothing revoked, when it could not be sent.
    bool DeleteDevice(const SecureName& identity, std::string device);
    // The certificate of a name ("Tavoria-My" for an identity, else "Tavoria-Peers") into out;
    // whether it is valid (without the fingerprint check).
    bool GetCertificateInfo(const SecureName& name, CertificateInfo& out);
    // The renewal rule for one certificate at the given time (seconds since the epoch).
    static bool IsRenewalDue(const CertificateInfo& cert, bool forceRenewal, long long now);
    // The name under renewal (empty when none).
    static DomainName GetReactivatingName();
    // The organisation's device id, made and stored when it has none (never empty).
    std::string GetDeviceId(const std::string& orgId);
    // Replaces the organisation's device id with a new one and stores it.
    static void CreateNewDeviceId(const std::string& orgId);
    // Sends the device metadata to the registry, once per account (region, e-mail, org id).
    void CollectAndSendDeviceMetadata() const;
    // Whether an identity of this organisation and region gets the device metadata.
    static bool IsMetadataEligible(const std::string& orgId, const std::string& region, const SecureName& name);
    // The region text of every identity's certificate.
    void GetOrganizations(std::set<std::string>& out);
    // Registers client services as the host of a server product's app refresh (its enrolment
    // of per-domain identities).
    static void InstallVendraRefreshHost();
    static constexpr unsigned int kDeleteDeviceRetryMs = 2000;
    static constexpr unsigned int kMetadataDelayMs = 20000;
    static constexpr long long kRenewalDays = 21;
    static constexpr long long kTestRegionRenewalDays = 363;

protected:
    pClientServices();

private:
    // Lets the registry client's enrolment store the enrolled account's own card through
    // UpdatePeerUserInfo of the process's instance.
    static void InstallEnrolmentCards();
    // An invalid or missing registrar certificate is fetched again and its fingerprints preloaded.
    void CheckRegistrarCertificate(const CertificateInfo& cert);
    // One timing line of the start-up ("[step] Last took N ms , Total Elapsed M ms").
    static void TimingLine(const char* step);

    // The resolved server addresses of each account (see GetConnectServerAddresses).
    Mutex mConnectAddressesMutex;
    std::map<BasicCrypto::AccountId, std::vector<tav::IPAddr>> mConnectAddresses;
    Mutex mRegistrarAddressesMutex;
    std::map<BasicCrypto::AccountId, std::vector<tav::IPAddr>> mRegistrarAddresses;

    static std::atomic<pClientServices*> singleton;
    static Mutex singletonLocker;
};
