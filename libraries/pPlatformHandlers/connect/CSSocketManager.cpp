/*
 * Keeps the connections to the connect server, one per account, and shares each among the
 * account's names. Three tables guarded by mMutex work together: names to accounts, accounts to
 * names, and accounts to sockets. GetSocket looks a name up and, if there is no socket, has
 * OpenSocket create one and register the name; _CheckForReconnect replaces dead sockets, and
 * RemoveSocket drops one with its last name. A socket in the table holds a reference that must be
 * given back when it is taken out, and callers of GetSocket own a further one.
 */
#include "CSSocketManager.h"
#include "ManagerServicesHost.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "AppState.h"
#include "BaseThread.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "ClientServicesHost.h"
#include "ConnectLinkHost.h"
#include "LinkParams.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "RegistryRequest.h"
#include "RunFunctionThread.h"
#include "TimeClass.h"
#include "VpnHandshakeHandler.h"
#include "pCSSocket.h"
#include "pClientServices.h"
#include "pPlatformService.h"

CSSocketManager* CSSocketManager::gSingleton = nullptr;

namespace {

const char* TrueFalse(bool b) { return b ? "true" : "false"; }

// Closes sockets taken out of the manager's table, each with the table's reference given back.
void CloseTaken(const std::vector<pCSSocket*>& taken) {
    // Called without mMutex, after the sockets have left the table. The socket is closed before
    // the release, because the release may give up the last reference and the pointer must not be
    // used after it.
    for (pCSSocket* socket : taken) {
        socket->CloseSocket();
        BaseThread::ReleaseInstance(socket, "");
    }
}

// Created on first use and never deleted, so it is valid no matter how early or late in the life
// of the process GetSingleton is called.
Mutex& SingletonMutex() {
    static Mutex* m = new Mutex();
    return *m;
}

}  // namespace

CSSocketManager::CSSocketManager() = default;

CSSocketManager::~CSSocketManager() {
    MutexLocker lock(&mMutex);
    for (auto& [account, socket] : mSockets) {
        // Null entries are normal in this table: _CheckForReconnect leaves one behind for each
        // socket it takes out.
        if (socket == nullptr) continue;
        socket->CloseSocket();
        BaseThread::ReleaseInstance(socket, "");
    }
    mSockets.clear();
}

CSSocketManager* CSSocketManager::GetSingleton() {
    MutexLocker lock(&SingletonMutex());
    // Tested under the lock, so two threads arriving together cannot create two managers. The
    // hosts are also set within it, before any caller gets the pointer.
    if (gSingleton == nullptr) {
        gSingleton = new CSSocketManager();
        IdentityConnectHost::Set(gSingleton);
        // Kept here for the life of the process, also once another host takes its place.
        static ManagerServicesHost* const defaultHost = new ManagerServicesHost();
        // A host that was installed earlier is kept; the default only fills an empty place.
        if (ClientServicesHost::Get() == nullptr) ClientServicesHost::Set(defaultHost);
    }
    return gSingleton;
}

CertificateInfo CSSocketManager::LoadCertificate(const SecureName& name) {
    return CertificateInfo(name, 0, CertStore::kMyStore);
}

// On a refusal, GetSocket and OpenSocket revoke the name, so a registry that cannot be reached
// must not look like one.
bool CSSocketManager::FingerPrintAccepted(const CertificateInfo& cert) {
    // Only a definite refusal (0) counts; no answer keeps the identity for a later try.
    return RegistryRequest::CheckFingerPrint(cert, RegistryRequest::IgnoreCache) != 0;
}

void CSSocketManager::RevokeName(const SecureName& name) { ConnectLinkHost::Get()->ProcessRevokeSecureNames({name}); }

// The socket comes back with its connection already started, but not yet logged in.
pCSSocket* CSSocketManager::NewSocket(const SecureName& name, const std::string& registrar) {
    auto* socket = new pCSSocket(false, false, LinkParams(name, 0, pCSSocket::kConnectPrefix + registrar, nullptr));
    socket->Connect();
    return socket;
}

// The caller must hold mMutex. Both tables are written together because GetSocket goes from name
// to account, while RemoveSocket and the reconnect pass go from account to names.
void CSSocketManager::Register(const SecureName& name, const BasicCrypto::AccountId& account) {
    mRegisteredNames.insert_or_assign(name, account);
    mRegisteredAccounts[account].insert(name);
}

// Runs on its own thread, so the caller, which holds mMutex, does not wait for it. The argument is
// a pointer to a heap copy of the std::string, not to its characters, and has to be cast back
// accordingly.
void CSSocketManager::StartCacheUpdate(const SecureName& name) {
    (new RunFunctionThread(&pCSSocket::RequestCacheUpdate, reinterpret_cast<char*>(new std::string(name)),
                           "pCSSocket::RequestCacheUpdate"))
        ->Start(nullptr);
}

// The counterpart of GetSocket: each socket obtained there has to be given back once.
void CSSocketManager::ReleaseSocket(pCSSocket* socket) {
    BaseThread::ReleaseInstance(socket, "");
}

bool CSSocketManager::SendMessage(pCSSocket* socket, const BaseMessage& message) {
    return socket != nullptr && socket->SendMessage(message, Socket::TRANSPORT_TCP);
}

bool CSSocketManager::IsLoggedIn(pCSSocket* socket) {
    // Accepted is set as the login reply is taken, before the reply's own requests go out.
    return socket != nullptr && socket->GetState() == SslSocket::SSL_SOCKET_READY && socket->IsAccepted();
}

void CSSocketManager::SendUpdateClientCache(pCSSocket* socket, const SecureName& name, bool init) {
    if (socket != nullptr) socket->SendUpdateClientCache(name, init);
}


// Looks for a socket in two ways. A registered name leads straight to its account; for any other
// name the account comes from its certificate, and an existing socket of that account is shared.
// If both fail, a socket is opened and the lookup repeated, which then finds the fresh
// registration. A non-null result carries a reference for the caller.
pCSSocket* CSSocketManager::GetSocket(const SecureName& name) {
    mMutex.Lock();
    if (const auto reg = mRegisteredNames.find(name); reg != mRegisteredNames.end()) {
        const auto it = mSockets.find(reg->second);
        if (it != mSockets.end() && it->second != nullptr) {
            pCSSocket* socket = it->second;
            // Taken while mMutex is still held; otherwise another thread could take the socket out
            // and release it before the caller has its own reference.
            socket->GetInstance();
            mMutex.Unlock();
            return socket;
        }
        if (it != mSockets.end()) {
            logger.Write(Log::EVENT, "CSSocketManager::GetSocket Found NULL Socket for %s", name.c_str());
            mSockets.erase(it);
        }
        logger.Write(Log::EVENT, "CSSocketManager::GetSocket Socket not found for %s", name.c_str());
    } else {
        CertificateInfo cert = LoadCertificate(name);
        int err = 0;
        if (!cert.IsValidTavoriaCert(err, true)) {
            logger.Write(Log::ERR, "CSSocketManager::GetSocket: %s Valid cert not found.", name.c_str());
            // An invalid certificate alone does not end the lookup. Only a refused fingerprint
            // revokes the name; otherwise a socket of the same account may still serve it, and
            // failing that, OpenSocket rejects the certificate.
            if (!FingerPrintAccepted(cert)) {
                // Unlocked first, so that the revocation does not run with the tables locked.
                mMutex.Unlock();
                RevokeName(name);
                return nullptr;
            }
        }
        const BasicCrypto::AccountId account = cert.GetAccountId();
        const auto it = mSockets.find(account);
        if (it != mSockets.end() && it->second != nullptr) {
            pCSSocket* socket = it->second;
            // The name joins the account only once the socket is ready. While it is still
            // connecting, the socket is returned without registering the name, and the next call
            // takes this path again.
            if (socket->GetState() == SslSocket::SSL_SOCKET_READY) {
                StartCacheUpdate(name);
                Register(name, account);
            }
            socket->GetInstance();
            mMutex.Unlock();
            return socket;
        }
        if (it != mSockets.end()) mSockets.erase(it);
    }
    mMutex.Unlock();
    return OpenSocket(name) ? GetSocket(name) : nullptr;
}

// Waits for the network, checks the certificate and puts a new socket into the table. True means
// only that a connection was started; IsLoggedIn or IsConnected tell whether the login has gone
// through.
bool CSSocketManager::OpenSocket(const SecureName& name) {
    // Set on the first call, so it measures the time since then. Until it exceeds the window,
    // quick retries are let through without asking the registry.
    static TimeClass _elapsedTime(0);
    // Shared by all threads that open sockets, and therefore used only after mMutex is locked
    // below.
    static std::map<SecureName, TimeClass> priorConnections;
    if (AppState::IsStopping()) return false;
    mMutex.Lock();
    const TimeClass start(0);
    // Needs both a network connection and a valid primary address. mMutex stays locked meanwhile,
    // so other users of the tables wait as well, for up to about kNetworkWaitMs.
    while (!AppState::HasNetworkConnection() || !AppState::mPrimaryIP.IsValid()) {
        if (start.GetElapsedMSecs() > kNetworkWaitMs) {
            logger.Write(Log::EVENT,
                         "CSSocketManager::OpenSocket: failed waiting on Network State, current state: %s "
                         "hasNetworkConnection: %s, primaryIP: %s",
                         AppState::StateToStr().c_str(), TrueFalse(AppState::HasNetworkConnection()),
                         AppState::mPrimaryIP.GetStr().c_str());
            mMutex.Unlock();
            return false;
        }
        if (!AppState::HasNetworkConnection()) {
            AppState::WaitOnStateChange(kNoNetworkPollMs, 0);
            continue;
        }
        const tav::IPAddr actual = NetworkAdapter::GetPrimaryIPAddress(true);
        logger.Write(Log::EVENT, "CSSocketManager::OpenSocket: AppState::mPrimaryIP: %s vs actual: %s",
                     AppState::mPrimaryIP.GetStr().c_str(), actual.GetStr().c_str());
        // If the adapter has nothing newer than the stored address, wait for a state change. If it
        // differs, it is adopted, and the loop condition decides whether it is valid.
        if (actual == AppState::mPrimaryIP)
            AppState::WaitOnStateChange(kNoAddressWaitMs, 0);
        else
            AppState::mPrimaryIP = actual;
    }
    CertificateInfo cert = LoadCertificate(name);
    const auto prior = priorConnections.find(name);
    // Catches a name that keeps coming back. With the 20 s named in the log text, a second try
    // after 5 s, in a process that opened its first socket a minute ago, has its fingerprint
    // checked; a try after 30 s does not.
    if (_elapsedTime.GetElapsedSeconds() > kRepeatWindowSecs && prior != priorConnections.end() &&
        prior->second.GetElapsedSeconds() < kRepeatWindowSecs) {
        logger.Write(Log::EVENT,
                     "CSSocketManager::OpenSocket: Called again for [%s] less than 20s from last try. Calling "
                     "CheckFingerPrint()",
                     name.c_str());
        if (!FingerPrintAccepted(cert)) {
            mMutex.Unlock();
            RevokeName(name);
            return false;
        }
    }
    // Stamped before the certificate is checked, so a try that fails there counts as the last one
    // too. A refused fingerprint returns earlier and leaves the old stamp.
    priorConnections[name] = TimeClass(0);
    int err = 0;
    if (!cert.IsValidTavoriaCert(err, true)) {
        logger.Write(Log::ERR, "CSSocketManager::OpenSocket: %s Valid cert not found.", name.c_str());
        mMutex.Unlock();
        return false;
    }
    pCSSocket* socket = NewSocket(name, cert.GetRegistrar());
    logger.Write(Log::EVENT,
                 "CSSocketManager::OpenSocket: Creating CSSocket, localName: %s connectServer: %s ref: %d ptr: %p",
                 name.c_str(), socket->mServerName.c_str(), static_cast<int>(socket->GetRefCount()),
                 static_cast<void*>(socket));
    const BasicCrypto::AccountId account = cert.GetAccountId();
    // Another socket may already be stored for the account. Its entry is about to be overwritten,
    // so the table's reference to it is given back here.
    if (const auto it = mSockets.find(account); it != mSockets.end() && it->second != nullptr)
        BaseThread::ReleaseInstance(it->second, "");
    // This reference belongs to the table; CloseTaken, the destructor or a later replacement gives
    // it back.
    socket->GetInstance();
    mSockets.insert_or_assign(account, socket);
    Register(name, account);
    mMutex.Unlock();
    return true;
}

// Only looks and never opens anything, unlike GetSocket. A null entry counts as not connected and
// is left in place.
bool CSSocketManager::IsConnected(const SecureName& name) {
    MutexLocker lock(&mMutex);
    const auto reg = mRegisteredNames.find(name);
    if (reg == mRegisteredNames.end()) return false;
    const auto it = mSockets.find(reg->second);
    if (it == mSockets.end() || it->second == nullptr) {
        logger.Write(Log::EVENT, "CSSocketManager::IsConnected Socket not found for %s", name.c_str());
        return false;
    }
    return it->second->IsValid() && it->second->IsAccepted();
}

bool CSSocketManager::IsRegistered(const SecureName& name) {
    MutexLocker lock(&mMutex);
    return mRegisteredNames.count(name) != 0;
}

void CSSocketManager::RegisterName(const SecureName& name) { GetSingleton()->_RegisterName(name); }

void CSSocketManager::_RegisterName(const SecureName& name) {
    MutexLocker lock(&mMutex);
    if (mRegisteredNames.count(name) != 0) return;
    const BasicCrypto::AccountId account = LoadCertificate(name).GetAccountId();
    // The name is attached only if its account already has an entry, and a null one will do.
    // Otherwise nothing happens here, and GetSocket registers the name when it is first needed.
    if (mSockets.count(account) != 0) Register(name, account);
}

// Waits in two stages, for startup and then for the login. localName is an output, set by
// GetIdentityForPeer in between, so the first timeout message shows whatever the caller passed in.
bool CSSocketManager::WaitForStartAndConnect(unsigned int ms, const std::string& peer, SecureName& localName) {
    // One clock for both stages, so ms is the total: of 5000 ms, a startup that takes 3000 leaves
    // 2000 for the connection.
    const TimeClass start(0);
    pClientServices* services = pClientServices::GetSingleton();
    // Either condition ends the wait: the services have finished loading, or the platform service
    // is both running and ready.
    while (services->IsLoading() && !(pPlatformService::bRunning && pPlatformService::gPlatformReady)) {
        if (start.GetElapsedMSecs() > ms) {
            logger.Write(Log::ERR, "pClientServices::WaitForStartAndConnect [%s] Timed out waiting for startup",
                         localName.GetLowerCase().c_str());
            return false;
        }
        BaseThread::ThreadSleep(kWaitPollMs);
    }
    if (!ConnectLinkHost::Get()->GetIdentityForPeer(SecureName(peer).GetFullUserName(), localName)) {
        logger.Write(Log::ERR, "pClientServices::WaitForStartAndConnect [%s] Identity not found", peer.c_str());
        return false;
    }
    // If another thread holds the mutex, for instance inside OpenSocket, the wait for the login is
    // skipped and the method returns true. A true result is therefore no proof of a connection.
    if (mMutex.TryLock()) {
        // IsConnected locks mMutex again on this same thread, so the mutex has to be recursive.
        while (!IsConnected(localName)) {
            if (start.GetElapsedMSecs() > ms) {
                logger.Write(Log::ERR, "pClientServices::WaitForStartAndConnect [%s] Timed out waiting for CSocket",
                             localName.GetLowerCase().c_str());
                mMutex.Unlock();
                return false;
            }
            BaseThread::ThreadSleep(kWaitPollMs);
        }
        mMutex.Unlock();
    }
    logger.Write(Log::INFO, "pClientServices::WaitForStartAndConnect [%s] Okay to connect. Waited [%d]ms",
                 localName.GetLowerCase().c_str(), static_cast<int>(start.GetElapsedMSecs()));
    return true;
}

// Only collects names and removes nothing itself. Entries already in namesToDelete stay, and an
// account that is not registered adds none.
void CSSocketManager::CheckAllowedNames(const BasicCrypto::AccountId& account, const std::set<DomainName>& allowed,
                                        std::set<SecureName>& namesToDelete) {
    MutexLocker lock(&mMutex);
    const auto it = mRegisteredAccounts.find(account);
    if (it == mRegisteredAccounts.end()) return;
    for (const SecureName& name : it->second)
        if (allowed.count(name.GetFullUserName()) == 0) namesToDelete.insert(name);
}

// The check runs on a thread of its own, so the caller waits neither for mMutex nor for sockets to
// close.
void CSSocketManager::CheckForReconnect() {
    (new RunFunctionThread(&CSSocketManager::RunCheckForReconnect, nullptr, "CSSocketManager::RunCheckForReconnect"))
        ->Start(nullptr);
}

void CSSocketManager::RunCheckForReconnect(char*) { GetSingleton()->_CheckForReconnect(); }

// The name is copied to the heap because the thread may start after the caller's object is gone;
// RunOpenSocket takes ownership of the copy and deletes it.
void CSSocketManager::ReconnectSocket(const SecureName& name) {
    (new RunFunctionThread(&CSSocketManager::RunOpenSocket, reinterpret_cast<char*>(new SecureName(name)),
                           "CSSocketManager::RunOpenSocket"))
        ->Start(nullptr);
}

void CSSocketManager::RunOpenSocket(char* arg) {
    if (arg == nullptr) return;
    std::unique_ptr<SecureName> name(reinterpret_cast<SecureName*>(arg));
    GetSingleton()->OpenSocket(*name);
}

// Works in three steps: under the lock, collect a name per account and take out the sockets that
// are no longer usable; then close those without the lock; then reopen each remaining name on its
// own thread. An account with names but no socket stays in the list and is opened as well.
void CSSocketManager::_CheckForReconnect() {
    std::set<std::string> names;
    std::vector<pCSSocket*> taken;
    {
        MutexLocker lock(&mMutex);
        std::map<BasicCrypto::AccountId, std::string> firstNames;
        for (const auto& [account, set] : mRegisteredAccounts) {
            if (set.empty()) continue;
            // One name per account is enough, because the new socket serves the whole account. The
            // name is kept by account too, so that it can be struck off when that account's socket
            // turns out to be fine.
            firstNames.insert_or_assign(account, set.begin()->GetLowerCase());
            names.insert(set.begin()->GetLowerCase());
        }
        logger.Write(Log::DEBUG2, "CSSocketManager::_CheckForReconnect - mSockets.size=%d names_to_reconnect.size=%d",
                     static_cast<int>(mSockets.size()), static_cast<int>(names.size()));
        for (auto& [account, socket] : mSockets) {
            if (socket == nullptr) continue;
            const int state = socket->GetState();
            const bool timedOut = socket->GetSocketConnectTimeout();
            const bool connecting = (state == SslSocket::SSL_CLIENT_DO_HANDSHAKE ||
                                     state == SslSocket::SSL_SOCKET_INIT ||
                                     state == SslSocket::SSL_SOCKET_CONNECTING) &&
                                    !timedOut;
            const bool valid = socket->IsValid();
            const bool accepted = socket->IsAccepted();
            const bool okay = socket->OkayToReconnect();
            // Comes down to three reasons to keep a socket: it is valid and accepted, it is still
            // connecting within its time limit, or it does not allow a reconnect yet. A socket in
            // the handshake is kept even if not valid; once it has timed out, it is replaced if
            // OkayToReconnect agrees.
            const bool keep = (valid && (accepted || connecting)) || (!valid && connecting) || !okay;
            const std::string local = socket->GetLocalName();
            const std::string stateText = SslSocket::GetSocketStateString(state);
            if (keep) {
                const auto first = firstNames.find(account);
                if (first != firstNames.end()) {
                    names.erase(first->second);
                    logger.Write(Log::METRICS,
                                 "CSSocketManager::_CheckForReconnect: No need to reconnect - Socket is connected or "
                                 "connecting - %s Valid: %s accepted: %s state: %s timeout: %s OkayToReconnect: %s",
                                 local.c_str(), TrueFalse(valid), TrueFalse(accepted), stateText.c_str(),
                                 TrueFalse(timedOut), TrueFalse(okay));
                    continue;
                }
                // No name is registered for this account, so the socket serves nobody. It goes on
                // to be taken out below and, having no name in the list, is not reopened.
                logger.Write(Log::ERR, "CSSocketManager::_CheckForReconnect: %s was not found in mRegisteredAccounts",
                             local.c_str());
            } else {
                logger.Write(Log::EVENT,
                             "CSSocketManager::_CheckForReconnect: Need to reconnect [%s]  - Valid: %s accepted: %s "
                             "state: %s timeout: %s OkayToReconnect: %s",
                             local.c_str(), TrueFalse(valid), TrueFalse(accepted), stateText.c_str(),
                             TrueFalse(timedOut), TrueFalse(okay));
            }
            taken.push_back(socket);
            // Set to null rather than erased, since erasing would invalidate the running loop.
            // GetSocket later removes such an entry, or OpenSocket overwrites it.
            socket = nullptr;
        }
    }
    CloseTaken(taken);
    for (const std::string& name : names) {
        logger.Write(Log::EVENT, "CSSocketManager::_CheckForReconnect - calling OpenSocket(%s)", name.c_str());
        ReconnectSocket(SecureName(name));
    }
}

// The registrations stay, so this is not final: the next reconnect check or GetSocket opens
// sockets for these accounts again.
void CSSocketManager::CloseSockets() {
    std::vector<pCSSocket*> taken;
    {
        MutexLocker lock(&mMutex);
        for (auto& [account, socket] : mSockets)
            if (socket != nullptr) taken.push_back(socket);
        mSockets.clear();
    }
    CloseTaken(taken);
}

void CSSocketManager::RemoveSocket(const SecureName& name) {
    std::vector<pCSSocket*> taken;
    {
        MutexLocker lock(&mMutex);
        const auto reg = mRegisteredNames.find(name);
        if (reg == mRegisteredNames.end()) return;
        const BasicCrypto::AccountId account = reg->second;
        const auto names = mRegisteredAccounts.find(account);
        if (names == mRegisteredAccounts.end()) return;
        names->second.erase(name);
        // With two names on an account, removing the first leaves the socket open for the other;
        // removing the second takes it out and closes it.
        if (names->second.empty()) {
            if (const auto it = mSockets.find(account); it != mSockets.end()) {
                if (it->second != nullptr) taken.push_back(it->second);
                mSockets.erase(it);
            }
            mRegisteredAccounts.erase(names);
        }
        mRegisteredNames.erase(reg);
    }
    CloseTaken(taken);
}

// Gives one name per socket, the one it was opened with, and not every name that shares it. Names
// are added to what out already holds.
void CSSocketManager::GetSocketCommonNames(std::set<SecureName>& out) {
    MutexLocker lock(&mMutex);
    for (const auto& [account, socket] : mSockets)
        if (socket != nullptr) out.insert(SecureName(socket->GetLocalName()));
}

// Goes through GetSocket, so asking may open a connection and wait for the network. The answer can
// differ from name when the socket was opened for another name of the account; out is left alone
// on failure.
bool CSSocketManager::GetSocketCommonName(const SecureName& name, SecureName& out) {
    pCSSocket* socket = GetSocket(name);
    if (socket == nullptr) return false;
    out = SecureName(socket->GetLocalName());
    out.CheckDomain();
    // Gives back the reference from GetSocket; the socket itself stays in the table.
    BaseThread::ReleaseInstance(socket, "");
    return true;
}
