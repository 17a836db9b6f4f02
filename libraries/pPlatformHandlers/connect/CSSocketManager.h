#pragma once
// CSSocketManager: the owner of the connect-server links, one per account, shared by every
// local identity (secure name) of that account. It maps each registered name to its account and
// each account to its socket, opens sockets once the network is up, hands out referenced
// sockets by name, decides which broken sockets to replace, and closes them on request.
//
// One process-wide instance, created at the first GetSingleton, which also registers it as the
// identity records' connect host and, when none is registered yet, as start-up's way to open the
// account connections (ClientServicesHost::OpenConnection). mSockets holds one thread reference of each socket; an entry
// may hold null after its socket was closed for replacement.
//
// Locks: the manager lock is recursive and comes before pCSSocket::gConnectFailuresMutex. It is
// released before a name is revoked and before reopen tasks start. OpenSocket holds it while it
// waits for the network (at most kNetworkWaitMs). A link's own thread takes it (GetSocket, while
// it hands an account update on), and closing a link waits for that thread's receive call, so
// CloseSockets and RemoveSocket take the sockets out under the lock and close them after it.

#include <map>
#include <set>
#include <string>

#include "AccountId.h"
#include "IdentityConnectHost.h"
#include "Mutex.h"
#include "SecureName.h"
#include "TimeClass.h"

class CertificateInfo;
class pCSSocket;

class CSSocketManager : public IdentityConnectHost {
public:
    static constexpr unsigned int kNetworkWaitMs = 6000;
    static constexpr unsigned int kNoNetworkPollMs = 100;
    static constexpr unsigned int kNoAddressWaitMs = 3000;
    static constexpr long long kRepeatWindowSecs = 20;
    static constexpr unsigned int kWaitPollMs = 100;

    static CSSocketManager* GetSingleton();

    // The account's socket with one reference taken (release with BaseThread::ReleaseInstance),
    // opening one when needed; null when there is none.
    pCSSocket* GetSocket(const SecureName& name) override;
    // Gives back a reference GetSocket handed out.
    void ReleaseSocket(pCSSocket* socket) override;
    // The identity records' sends on the account's socket: a message over TLS (TCP), the login
    // state (TLS ready and the login accepted) and the cache-update request.
    bool SendMessage(pCSSocket* socket, const BaseMessage& message) override;
    bool IsLoggedIn(pCSSocket* socket) override;
    void SendUpdateClientCache(pCSSocket* socket, const SecureName& name, bool init) override;
    bool OpenSocket(const SecureName& name);
    bool IsConnected(const SecureName& name) override;
    bool IsRegistered(const SecureName& name);
    static void RegisterName(const SecureName& name);
    bool WaitForStartAndConnect(unsigned int ms, const std::string& peer, SecureName& localName);
    void CheckAllowedNames(const BasicCrypto::AccountId& account, const std::set<DomainName>& allowed,
                           std::set<SecureName>& namesToDelete);
    static void CheckForReconnect();
    static void ReconnectSocket(const SecureName& name);
    void CloseSockets();
    void RemoveSocket(const SecureName& name) override;
    void GetSocketCommonNames(std::set<SecureName>& out);
    bool GetSocketCommonName(const SecureName& name, SecureName& out);

    void _RegisterName(const SecureName& name);
    void _CheckForReconnect();
    // Task bodies.
    static void RunCheckForReconnect(char* unused);
    static void RunOpenSocket(char* name);

    // Tests and the service host read the tables under the lock.
    Mutex& Lock() { return mMutex; }
    std::map<BasicCrypto::AccountId, pCSSocket*> mSockets;
    std::map<SecureName, BasicCrypto::AccountId> mRegisteredNames;
    std::map<BasicCrypto::AccountId, std::set<SecureName>> mRegisteredAccounts;

    // A manager of its own (tests); the daemon uses the singleton.
    CSSocketManager();
    ~CSSocketManager() override;

protected:
    // The name's own certificate (certificate id 0, "Tavoria-My").
    virtual CertificateInfo LoadCertificate(const SecureName& name);
    // The registry's word on the certificate: false only on a definite refusal.
    virtual bool FingerPrintAccepted(const CertificateInfo& cert);
    // Revokes one name (the lock is not held).
    virtual void RevokeName(const SecureName& name);
    // Creates and starts the account's socket.
    virtual pCSSocket* NewSocket(const SecureName& name, const std::string& registrar);

private:
    void Register(const SecureName& name, const BasicCrypto::AccountId& account);
    static void StartCacheUpdate(const SecureName& name);

    Mutex mMutex;
    static CSSocketManager* gSingleton;
};
