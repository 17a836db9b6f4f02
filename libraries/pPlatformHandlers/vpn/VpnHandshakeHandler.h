#pragma once
// VpnHandshakeHandler: the set-up of VPN links, signalled through the connect-server links. It
// decides who dials whom and by which path, and keeps three pieces of shared state:
//   - the VPN request table (mVpnRequests): one entry per peer name for a set-up under way; it
//     suppresses duplicate requests, breaks ties when both sides ask at once, holds the
//     NAT-mapped UDP socket prepared for the link and collects the other local names that want
//     a link to the same peer;
//   - the pending link requests (mLinkRequests): link parameters stored under a 32-bit cookie
//     until the matching VPN link picks them up. They expire with the request table's stale age
//     and the table is bounded, so that peers cannot make it grow;
//   - the connect messages: a per-peer audit trail of each attempt, written to the audit log as
//     one block when the attempt fails, or moved into the link's parameters when it is dialled.
//
// Threads: connect-server socket threads (incoming set-up messages), the connection-start
// thread (outgoing requests), VPN link threads (UpdateVpnRequest, GetLinkParams), the
// interceptor's update thread (ProcessVpnRequestInfo) and the service host (sleep). Locks, all
// recursive, in this order: mRequestsMutex, then the client-services identity pin, then
// mConnectMessagesMutex, then the audit log's own lock; mLinkRequestsMutex is taken alone.
// No operation takes mRequestsMutex while holding mConnectMessagesMutex, and no handler lock is
// held while a socket connects or a message is sent. mProxyMutex (the proxy mode's) is taken
// alone or first: the proxy mode looks up identities and deletes VPNs with it held.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "AddressBlock.h"
#include "AuditMessage.h"
#include "CryptoEngine.h"
#include "DomainName.h"
#include "IPAddr.h"
#include "IpDestination.h"
#include "MacAddress.h"
#include "Mutex.h"
#include "SecureName.h"
#include "SecureNamePair.h"
#include "TimeClass.h"
#include "VpnHandshakeLinks.h"
#include "VpnLinkParams.h"

class BaseMessage;
class HwAddrCheck;
class InitiateConnection;
class InitiateOK;
class InitiateReply;
class Log;
class SIEM_Log_Message;
class Socket;
class VpnSocket;
class WillRequestConnection;
class WillRequestConnectionAck;

class VpnHandshakeHandler : public VpnHandshakeLinks {
public:
    // --- Ages of the request table (milliseconds) ---
    // Without a reply an entry is active while it is at most this old...
    static constexpr long long kNoReplyActiveMs = 1999;
    // ...with one, while it is at most this old.
    static constexpr long long kActiveMs = 19999;
    // Older than this an entry (and a pending link request) is stale and swept.
    static constexpr long long kStaleMs = 20500;
    // More entries than this make the table full.
    static constexpr std::size_t kMaxRequests = 5;
    // At most this many link requests are pending; a new one beyond it pushes out the oldest.
    static constexpr std::size_t kMaxLinkRequests = 256;
    // Connect messages whose first record is at least this old are closed out as a failure.
    static constexpr long long kConnectMessagesMinAgeMs = 5;
    // An existing link younger than this is kept against a request that is no reconnect.
    static constexpr std::uint32_t kKeepLinkYoungerThanMs = 20001;
    // The TCP reachability test of the initiator's public primary address.
    static constexpr std::uint32_t kTcpAccessLimitMs = 2000;
    // The connect server's port: a reply naming it points at a relay.
    static constexpr std::uint16_t kRelayTcpPort = 443;
    // Every this many refusals while the platform is not ready, one log line.
    static constexpr std::uint32_t kNotReadyLogEvery = 3;
    static constexpr const char* kConnectionKey = "Software\\Tavoria\\Sorvane Connection";
    static constexpr const char* kIgnorePublicAddressValue = "IgnorePublicAddress";

    // One entry of the request table, keyed by the peer's name. The entry in the table owns its
    // message and socket; a value outside the table owns nothing.
    class VpnRequestInfo {
    public:
        // The empty value that lookups return when nothing matches.
        VpnRequestInfo();
        VpnRequestInfo(std::uint16_t localPort, int socket, const SecureName& requesterName,
                       const SecureName& requestedName, InitiateConnection* message, bool initiator);
        VpnRequestInfo(const VpnRequestInfo& other) = default;
        VpnRequestInfo& operator=(const VpnRequestInfo& other) = default;

        bool sInitiator = true;
        bool sReplyReceived = false;
        std::uint16_t sLocalPort = 0;
        int sSocket = -1;
        InitiateConnection* sInitiateConnMsg = nullptr;
        TimeClass sTime;
        SecureName sRequesterName;
        SecureName sRequestedName;
        std::set<SecureNamePair> sRelatedRequests;
    };

    // One pending link request.
    struct LinkRequest {
        VpnLinkParams sLinkParams;
        TimeClass sAddedTime;
    };

    enum VpnRequestStatus : int {
        NoActiveRequest = 0,
        RequestAlreadySubmitted = 1,
        ActiveVpnRequestByMe = 2,
        RequestQueueFull = 3,
    };

    // The process's handler, made on first use; never null.
    static VpnHandshakeHandler* GetSingleton();

    // A handler of its own (tests; the process uses GetSingleton).
    VpnHandshakeHandler();
    virtual ~VpnHandshakeHandler();
    VpnHandshakeHandler(const VpnHandshakeHandler&) = delete;
    VpnHandshakeHandler& operator=(const VpnHandshakeHandler&) = delete;

    // --- The request table ---
    // The table's word on a request between myName and peerName (see VpnRequestStatus); records
    // nothing but the related pairs. Callers hold mRequestsMutex across it and the following
    // PutVpnRequestInfo.
    VpnRequestStatus CheckVpnRequests(const SecureName& myName, const SecureName& peerName, bool peerInitiating);
    // Records info as the peer's entry, which takes its message; a replaced entry's message is
    // deleted (and its socket closed when the new entry holds another) and its related pairs
    // survive.
    void PutVpnRequestInfo(const SecureName& peerName, const VpnRequestInfo& info);
    // Hands over the peer's entry (its message, socket and port pass to the caller) when its
    // message carries the cookie; otherwise the empty value, and the entry stays unchanged.
    VpnRequestInfo GetVpnRequestInfo(const SecureName& peerName, std::uint32_t cookie);
    void DeleteVpnRequestInfo(const SecureName& peerName);
    void UpdateVpnRequest(const std::string& nameA, const std::string& nameB) override;
    void ReceivedInitialVpnRequestReply(const SecureName& peerName);
    // Removes the entries and link requests older than kStaleMs.
    void ClearStaleVpnRequests();
    void ClearAllVpnRequests();
    // A tunnel to the peer has been added: the other local names that asked for it are handed
    // to the new link and the peer's entry ends.
    void ProcessVpnRequestInfo(const SecureName& peerName, VpnSocket* socket);
    // The table's size and a copy of one entry (the copy owns nothing), for reports and tests.
    std::size_t VpnRequestCount();
    bool PeekVpnRequestInfo(const SecureName& peerName, VpnRequestInfo& out);

    // --- Connect messages ---
    void AddConnectMessage(const SecureName& peerName, const AuditMessage& message);
    void AddConnectMessage(const SecureName& myName, const SecureName& peerName, const std::string& text);
    void LogConnectMessages(Log& log, const SecureName& peerName);
    void ClearConnectMessages(const SecureName& peerName);
    bool CheckConnectMessages(const SecureName& myName, const SecureName& peerName);
    void LogStaleVpnRequestMessages(const SecureName& myName, const SecureName& peerName, std::uint32_t ms);
    std::vector<AuditMessage> GetConnectMessages(const SecureName& peerName);
    // Moves the peer's records into the link's parameters.
    void MoveConnectMessages(const SecureName& peerName, VpnLinkParams& params);

    // --- Initiator ---
    void SendInitiateConnection(Socket* socket, const std::string& myName, const std::string& peerName,
                                std::list<AddressBlock> addresses, const tav::IPAddr& oldRemoteVpnAddress,
                                bool tcpFirst);
    void SendInitiateReconnect(Socket* socket, const std::string& myName, const std::string& peerName,
                               const tav::IPAddr& localVpnAddress, const tav::IPAddr& remoteVpnAddress, bool tcpFirst);
    // Only a connect-server socket carries set-up messages; false for any other.
    virtual bool SendMessageOnSocket(const BaseMessage& message, Socket* socket, const SecureName& from,
                                     const SecureName& to, bool tcpFirst);
    // The link's own set-up messages (the relayed InitiateOK) go out TCP first.
    bool SendMessageOnSocket(const BaseMessage& message, BaseThread* socket, const std::string& local,
                             const std::string& remote) override;
    // A random cookie that no pending link request holds.
    std::uint32_t GenerateCookie();
    void AddLinkRequest(std::uint32_t cookie, const VpnLinkParams& params);
    // A copy of the stored parameters (the caller owns it), or null; the entry stays.
    VpnLinkParams* FindLinkRequest(std::uint32_t cookie);
    void DeleteLinkRequest(std::uint32_t cookie);
    // Takes the parameters stored under the cookie (removing them); false when there are none.
    bool GetLinkParams(std::uint32_t cookie, VpnLinkParams& out) override;
    std::size_t LinkRequestCount();
    void AdvanceRelay(const std::string& local) override;
    static tav::IPAddr GetMyPublicAddress(bool force);

    // --- Responder ---
    void HandleInitiateConnection(InitiateConnection& message, Socket* socket, const tav::IPAddr& callerAddress,
                                  bool tcpFirst);
    void SendInitiateOkForPubAddress(Socket* socket, const tav::IPAddr& callerAddress, bool noUdpPort,
                                     std::set<tav::IPAddr> inUse, InitiateConnection& message,
                                     const tav::IPAddr& offeredAddress, std::uint16_t tcpPort, std::uint16_t udpPort,
                                     std::uint16_t keyLength, CryptoEngine::HashAlgorithm hash, bool tcpFirst);
    // Path D's traversal mode from the two sides' NAT facts (always 0, 1 or 4).
    struct NatFacts {
        bool forceRelay = false;
        std::uint32_t ourStatus = 0;
        tav::IPAddr ourNatPublic;
        tav::IPAddr myPrimary;
        tav::IPAddr callerNatAddress;
        std::uint16_t callerNatPort = 0;
        bool callerPreferred = false;
        tav::IPAddr callerPortForwardIp;
        tav::IPAddr callerPrimary;
    };
    static std::uint32_t ChooseNatMode(const NatFacts& facts);

    // --- Completion ---
    void HandleInitiateOK(InitiateOK& reply, Socket* socket, bool unused);
    bool IsValidInitiateOK(const InitiateOK& reply, const InitiateConnection* request);
    void HandleWillRequestConnection(WillRequestConnection& offer, Socket* socket, bool tcpFirst);
    bool IsValidWillRequestConnection(const WillRequestConnection& offer, const InitiateConnection* request);
    void HandleWillRequestConnectionAck(WillRequestConnectionAck& ack, Socket* socket, bool unused);

    // The clock of the request table's ages; tests set their own (null: the system clock).
    using Clock = TimeClass (*)();
    static TimeClass Now();
    static void SetClock(Clock clock);
    // Milliseconds from t to Now() (0 for a time in the future).
    static long long AgeMs(const TimeClass& t);

    std::atomic<bool> mIgnorePublicAddress{false};

protected:
    // --- What the handshake needs of its neighbours: client services, the tunnel table, the
    // VPN listener's ports and the relays. Tests put their own in place. ---
    // Four random bytes.
    virtual std::uint32_t DrawCookie();
    // The private-address manager: our blocks, the addresses in use (cleaned up first), the
    // pairs recorded, an extra own address inside one of the peer's blocks.
    virtual std::set<AddressBlock> GetMyPrivateAddresses();
    virtual std::set<tav::IPAddr> GetInUseAddresses();
    virtual void DeleteInUseAddress(const tav::IPAddr& remote);
    virtual void DeleteInUseAddressesWithThisMac(const MacAddress& mac);
    // Records the pair at once; its host route is queued, and pending (PendingRoutes) until it
    // is made, so that this thread does not wait for the route tool.
    virtual void AddInUseAddress(const tav::IPAddr& remote, const tav::IPAddr& local, const MacAddress& mac);
    // The pair's host route to remote is promised: marked pending from before the answer leaves
    // until EndInUseReservation, so that the link waits for it before it offers itself to the
    // tunnel table.
    virtual void ReserveInUseAddress(const tav::IPAddr& remote);
    // Ends a reservation: its pair is recorded (the route is then pending on its own until it
    // is made) or will not be made (the answer could not be sent).
    virtual void EndInUseReservation(const tav::IPAddr& remote);
    virtual bool CreateAddress(const std::list<AddressBlock>& peerBlocks, const std::set<tav::IPAddr>& peerInUse);
    virtual bool FindPrivateAddress(const tav::IPAddr& address, AddressBlock& out);
    virtual bool ConnectionAllowed(const SecureName& local, const SecureName& peer, bool allowBypass);
    virtual bool IsMyPeer(const SecureName& local, const SecureName& peer);
    virtual bool IsMobileDevice(const SecureName& peer);
    virtual bool CheckHwAddr(const HwAddrCheck& check, const tav::IPAddr& localAddress,
                             const tav::IPAddr& remoteAddress, std::uint16_t port, const MacAddress& expectedMac,
                             const tav::IPAddr& natAddress, bool mobile);
    virtual void RequestDisconnect(const SecureName& peer);
    // Whether the name is still one of our identities (the pin is held while the caller's
    // function runs).
    virtual bool WithIdentity(const SecureName& name, const std::function<void()>& run);
    virtual bool IsRegistered(const SecureName& name);
    // The identity's key length as client services know it (128 for a name that is not one).
    virtual std::uint16_t GetSymmetricKeyLength(const SecureName& name);
    virtual std::uint16_t ListenerTcpPort();
    virtual std::uint16_t ListenerUdpPort();
    virtual std::uint16_t PortForwardTcpPort();
    virtual std::uint16_t PortForwardUdpPort();
    virtual tav::IPAddr PortForwardIp();
    // The identity's current relay; false when none of a valid address is known.
    virtual bool GetMyRelay(const SecureName& me, IpDestination& out);
    virtual void RequestRelayList(const SecureName& me);
    // The setting "IgnorePublicAddress" of the default settings file (0 when missing, which is
    // then written), read again only when the file may have changed since the last read.
    unsigned int IgnorePublicAddressSetting();
    // The device's primary address (refreshed) and its default gateway's hardware address.
    virtual tav::IPAddr PrimaryAddress();
    // This device's hardware-address id (drawn once per process).
    virtual MacAddress HardwareAddressId();
    virtual MacAddress GatewayMac();
    // The TCP reachability test of address:port.
    virtual bool CheckTcpAccess(const tav::IPAddr& address, std::uint16_t port, std::uint32_t limitMs);
    // Excludes address/32 from the VPN routes.
    virtual void ExcludeRoute(const tav::IPAddr& address);
    // Asks the link to carry the name pair (from, to) too.
    virtual void RequestNamePairChange(VpnSocket* socket, const SecureName& from, const SecureName& to);
    // A new dialling link (mode VPN_CLIENT or VPN_RELAY); null when none can be made.
    virtual VpnSocket* NewVpnSocket(const VpnLinkParams& params, int mode, std::uint16_t port, bool tcpOnly,
                                    std::uint32_t natMode);
    // Connects a new link; false when the connect failed.
    virtual bool ConnectVpnSocket(VpnSocket* socket, const tav::IPAddr& address, std::uint16_t port);
    virtual bool ConnectVpnSocket(VpnSocket* socket, const IpDestination& relay);
    // Whether the certificate stored for the name in the peers store is a valid identity
    // certificate (fingerprint checked); its common name into commonName.
    virtual bool PeerCertificateValid(const std::string& name, std::string& commonName);
    // Sends one empty framed block from the mapped UDP socket to address:port, which opens the
    // NAT mapping towards the peer.
    virtual void OpenNatMapping(int fd, const tav::IPAddr& address, std::uint16_t port);
    // Writes a security-event record to the SIEM log.
    virtual void LogSecurityEvent(const SIEM_Log_Message& record);
    // The security-event record of a refusal.
    void WriteConnectionException(const tav::UUID& uuid, const SecureName& me, const SecureName& other, int code,
                                  const std::string& text);

private:
    // Deletes the entry's message, closes its socket and releases its port (the entry stays).
    static void ReleaseEntry(VpnRequestInfo& entry);
    // Entry is active (see kNoReplyActiveMs and kActiveMs).
    static bool IsActive(const VpnRequestInfo& entry);
    void SweepLinkRequests();
    // The address pair of a reply; on failure the logs with the path's codes and false.
    bool ChooseAddressPair(InitiateReply& reply, const InitiateConnection& message, int firstCode, int secondCode);
    void HandleInitiateConnectionPathC(InitiateConnection& message, Socket* socket, bool useInitiatorPortForward,
                                       std::uint16_t keyLength, CryptoEngine::HashAlgorithm hash, bool tcpFirst);
    void HandleInitiateConnectionPathD(InitiateConnection& message, Socket* socket, const tav::IPAddr& callerAddress,
                                       const tav::IPAddr& myPrimary, std::uint16_t keyLength,
                                       CryptoEngine::HashAlgorithm hash);
    // The record of a refused reply: source the peer, target our name.
    void WriteReplyException(const tav::UUID& uuid, const SecureName& ourName, const SecureName& peer,
                             const std::string& text);
    // The description text of our identity certificate for the security-event records.
    static std::string CertDescription(const SecureName& name);

    static VpnHandshakeHandler* gSingleton;

    Mutex mConnectMessagesMutex;
    std::map<SecureName, std::vector<AuditMessage>> mConnectMessages;
    Mutex mRequestsMutex;
    std::map<SecureName, VpnRequestInfo> mVpnRequests;
    Mutex mLinkRequestsMutex;
    std::map<std::uint32_t, LinkRequest> mLinkRequests;
    // Learned once by the responder; under mRequestsMutex.
    tav::IPAddr mMyPublicAddress;
    std::atomic<std::uint32_t> mNotReadyCount{0};

public:
    // The request table's lock, for callers that check and then record in one step.
    Mutex& RequestsMutex() { return mRequestsMutex; }

    // --- Proxy-VPN mode: all the device's traffic through one peer, the proxy server ---
    // Proxy servers are local (the user's, through the web API) or remote (named by our
    // domains' resources; client services reload them). The mode and both lists are kept in
    // the settings; loading them (the constructor) never starts the proxy VPN.
    static constexpr const char* kProxyStateValue = "ProxyState";
    static constexpr const char* kDefaultProxyServerValue = "DefaultProxyServer";
    static constexpr const char* kProxyServersValue = "ProxyServers";
    static constexpr const char* kProxyServersRemoteValue = "ProxyServersRemote";
    static constexpr const char* kProxyEnabled = "enabled";
    static constexpr const char* kProxyDisabled = "disabled";
    // The first start's wait for the proxy link, and a local server's wait whatever is asked.
    static constexpr int kProxyStartWaitMs = 15000;
    static constexpr int kLocalProxyWaitMs = 4000;
    // Consecutive failed starts after which a local server is dropped.
    static constexpr std::uint32_t kLocalProxyMaxFailures = 5;
    // The monitor: its period while healthy, the pause after stopping a broken proxy, the wait of
    // a reconnect, the restarts before it gives up, and the healthy checks between two lines.
    static constexpr int kMonitorIntervalMs = 5000;
    static constexpr int kMonitorRestartPauseMs = 3000;
    static constexpr int kMonitorReconnectMs = 15000;
    static constexpr int kMonitorRestartBaseMs = 10000;
    static constexpr unsigned int kMonitorMaxRestarts = 5;
    static constexpr unsigned int kMonitorHealthyLogEvery = 6;

    // Set by the web API's restart command; the monitor's next check restarts the proxy VPN.
    static std::atomic<bool> restart;

    // The web API's operations (and client services' reload, through the entries below).
    void _SetProxyState(const std::string& state, const std::string& defaultServer);
    void _GetProxyStatus(std::string& state, std::vector<std::string>& local, std::vector<std::string>& remote,
                         std::string& defaultServer);
    void _AddProxyServers(const std::vector<std::string>& names);
    // Remote servers stay: only client services' reload removes them.
    void _DeleteProxyServers(const std::vector<std::string>& names);
    // Empties the list, remote servers too (they keep their mark until the next reload).
    void _ClearProxyServers();
    // Marks the name remote (not saved: the caller adds it with _AddProxyServers, which saves).
    void _AddRemoteProxyServer(const std::string& name);
    // Forgets every remote server (not saved).
    void _ClearRemoteProxyServers();
    void RemoveProxyServer(const DomainName& name);
    // Writes both lists, the default and the mode; with no server left the mode is disabled and
    // the four values are deleted.
    void SaveProxyServers();
    void LoadProxyServers();

    // Asks for the VPN to the chosen server and waits for the proxy link (see the waits above);
    // true when it connected within the wait.
    bool StartProxyVPN(int waitMs);
    // Deletes the VPNs to every proxy server (through its CNAME target when one maps it).
    void StopProxyVPNs();
    void _StartAndMonitorProxyVpn();
    // The body of the one-shot task "VpnHandshakeHandler::MonitorProxyVPN": the argument is the
    // handler to watch for (null: the process's). One monitor runs at a time in the process.
    static void MonitorProxyVPN(char* handler);
    void _MonitorProxyVPN();

    // The public host name the monitor resolves to test the path through the proxy (fixed when
    // the project is configured; tests set their own, empty: back to that one).
    static std::string ProxyCheckHost();
    static void SetProxyCheckHost(const std::string& host);

    // --- Proxy servers as client services reload them (see _ClearRemoteProxyServers,
    // _AddRemoteProxyServer and _AddProxyServers) ---
    void ClearRemoteProxyServers();
    void AddRemoteProxyServer(const std::string& server);
    void AddProxyServers(const std::vector<std::string>& servers);
    void GetProxyServers(std::set<DomainName>& all, std::set<DomainName>& remote) const;

protected:
    // --- What the proxy mode needs of its neighbours; tests put their own in place ---
    virtual bool ProxyHasCName(const DomainName& name, DomainName& target);
    // The local identity that reaches the peer user, when its connect-server link is up.
    virtual bool FindProxyIdentity(const DomainName& peerUser, SecureName& identity);
    virtual void QueueProxyConnection(const SecureName& identity, const SecureName& target);
    virtual bool WaitForProxyConnect(int ms);
    virtual tav::IPAddr ProxyVpnAddress();
    // The default VPN carries the device's traffic.
    virtual bool DefaultVpnIsActive();
    virtual tav::IPAddr ResolveProxyCheckHost();
    virtual void DeleteProxyVpn(const std::string& name);
    // The monitor's own sleeps.
    virtual void ProxySleep(int ms);
    // Starts the monitor's one-shot task.
    virtual void StartProxyMonitor();

private:
    // The server StartProxyVPN asks for: the default, else the first; empty when none.
    DomainName ChooseProxyServer(bool& remote) const;
    std::string ProxyStateNow() const;
    // Saves after servers were taken off the list, and deletes their VPNs while the mode is on.
    void ForgetProxyServers(const std::vector<DomainName>& gone);
    void StopProxyVpnsTo(const std::vector<DomainName>& servers);

    mutable Mutex mProxyMutex;
    std::set<DomainName> mProxyServers;
    std::set<DomainName> mRemoteProxyServers;
    DomainName mDefaultProxyServer;
    std::string mProxyState;
};
