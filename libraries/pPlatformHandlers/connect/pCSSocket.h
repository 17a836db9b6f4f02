#pragma once
// pCSSocket: the TLS client link from the device to the connect server of one account. It makes
// exactly one connection attempt (to "connect." + registrar, port 443), checks the server's
// certificate, logs in with ClientConnect, handles the login reply, and then hands every message
// of the account (account updates, relay lists, VPN set-up signalling) to its receiver. It never
// reconnects in place: a link that ends stays ended, and the connect-server manager replaces it
// once the per-name failure count allows (OkayToReconnect).
//
// Threads: every handler runs on the socket's own thread; work that may wait on other locks
// (relay lists, device metadata, cache-update requests) runs as named one-shot tasks.
// gConnectFailuresMutex guards gConnectFailures and gCSLocationMap; the manager's lock is taken
// before it, never after. mAccepted and mAwaitingConnectAck are plain flags read by other threads.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "IPAddr.h"
#include "Mutex.h"
#include "SecureName.h"
#include "SslSocket.h"

class BaseMessage;
class ClientConnectAck;
class ForwardInitiateConnection;
class RelayListMsg;
class UpdateClientCacheAck;
class VpnConnectionError;

class pCSSocket : public SslSocket {
public:
    static constexpr uint16_t kConnectServerPort = 443;
    static constexpr const char* kConnectPrefix = "connect.";
    // Usage bit of a connection-service certificate.
    static constexpr uint16_t kConnectionServiceUsage = 0x4;
    // Back-off before a new socket for a name that failed n times in a row.
    static constexpr long long kShortBackOffMs = 2000;
    static constexpr long long kBackOffStepMs = 30000;
    static constexpr long long kMaxBackOffMs = 300000;
    static constexpr uint32_t kFailuresPerStep = 5;
    // After this many failures in a row every host name is resolved afresh.
    static constexpr uint32_t kFailuresBeforeResolve = 2;
    // A blocked dialog is not shown again within this many seconds.
    static constexpr long long kBlockedNoticeSecs = 6;
    // Every this many keep-alives one log line.
    static constexpr uint32_t kKeepAliveLogEvery = 50;
    static constexpr const char* kConnectionKey = "Software\\Tavoria\\Sorvane Connection";
    static constexpr const char* kBlockedValue = "SecureNamesBlocked";

    // useThreadPool: false runs the socket on a thread of its own; the second flag has no
    // effect. params: own secure name, certificate id, remote common name "connect." + registrar.
    pCSSocket(bool useThreadPool, bool unused, const LinkParams& params);
    ~pCSSocket() override;

    // --- Overrides of the socket layer and the secure link ---
    std::string GetMyClassName() const override;  // "pCSSocket"
    void CloseSocket() override;
    bool DoOnIterate() override;
    void SocketLost() override;
    void Init() override;
    void SetConnectAt() override;
    void Reconnect(bool retry) override;
    void HandleMessage(BaseMessage* msg, bool viaUdp) override;
    void HandleRaw(const char* data, int len, bool viaUdp) override;
    void ConnectionFailed() override;
    void TcpTimeout() override;
    bool ValidateCommonName(const std::string& cn) override;
    void ClientHandshakeComplete() override;

    // --- Its own ---
    // True when ownership of msg passed on.
    virtual bool _HandleMessage(BaseMessage* msg, bool viaUdp);
    virtual const std::string& GetHostName() const;
    // Does nothing.
    virtual void HandleIdentityUpdate(const std::string& name, std::vector<std::pair<std::string, std::string>>& fields);
    using Socket::GetHostName;

    void SendClientConnect();
    uint32_t IncrementConnectFailures();
    void ZeroConnectFailures();
    static void ZeroAllConnectFailures();
    bool OkayToReconnect() const;
    // The wait before a new socket after count failures in a row.
    static long long ReconnectDelayMs(uint32_t count);
    // True when the stored state changed.
    bool SaveBlockedStateToRegistry(const SecureName& name, bool blocked) const;
    void SaveDestinationToRegistry() const;
    bool IsValidForwardInitiateConnection(const ForwardInitiateConnection& m) const;
    void HandleClientConnectAck(ClientConnectAck* ack);
    void HandleClientConnectAck_CONNECTED(ClientConnectAck* ack, std::string name);
    void HandleRelayListMsg(RelayListMsg* msg, bool viaUdp);
    void HandleVpnConnectionError(VpnConnectionError* error);

    // --- The cache-update exchange ---
    // Sends UpdateClientCache for name: everything (mInit) when full or when the account has no
    // cache yet, else the time stamps of what the device holds.
    void SendUpdateClientCache(const SecureName& name, bool full);
    // Task body "pCSSocket::RequestCacheUpdate": arg is a new-allocated std::string (freed here).
    static void RequestCacheUpdate(char* arg);
    void RevokeAndRequestCacheUpdate(const std::string& name);
    void HandleUpdateClientCacheAck(UpdateClientCacheAck* ack);
    // Pause before each request, so that the login reply's own steps finish first.
    static constexpr unsigned int kCacheRequestPauseMs = 110;

    bool IsAccepted() const { return mAccepted.load(); }
    bool AwaitingConnectAck() const { return mAwaitingConnectAck.load(); }
    uint32_t KeepAliveCount() const { return mKeepAliveCount.load(); }

    std::string mServerName;
    std::atomic<bool> mAccepted{false};
    std::atomic<long long> mLoginTime{0};
    std::atomic<bool> mAwaitingConnectAck{true};
    std::atomic<uint32_t> mKeepAliveCount{0};

    static std::atomic<uint32_t> mNumberOfSockets;
    static std::map<SecureName, uint32_t> gConnectFailures;
    static std::map<std::string, tav::IPAddr> gCSLocationMap;
    static Mutex gConnectFailuresMutex;

private:
    // One attempt per socket: a failure reported by more than one layer counts once.
    std::atomic<bool> mFailureCounted{false};
    // The task body of a relay list (a new-allocated job).
    static void RunRelayListJob(char* job);
    static void RunCollectMetadata(char* unused);
};
