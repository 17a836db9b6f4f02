// The cache-update exchange of the connect-server link: the request with the time stamps of what
// the device holds, and the answer that writes the account caches and decides which local names
// the account still has.

#include <memory>
#include <sstream>

#include "BaseThread.h"
#include "CSSocketManager.h"
#include "CertificateInfo.h"
#include "ClientServicesHost.h"
#include "ConnectLinkHost.h"
#include "Log.h"
#include "MutexLocker.h"
#include "RegistryRequest.h"
#include "UpdateClientCache.h"
#include "UpdateClientCacheAck.h"
#include "pCSSocket.h"
#include "pClientServices.h"

namespace {

// Whether text begins with "signer." (the first occurrence at position 0).
bool BeginsWithSigner(const std::string& text) { return text.find(CertificateInfo::kSignerPrefix) == 0; }

}  // namespace

void pCSSocket::SendUpdateClientCache(const SecureName& name, bool full) {
    UpdateClientCache request(name);
    // An account with an empty cache has nothing to date, so it gets a full request even when the
    // caller asked for a partial one.
    if (full || pClientServices::GetAccountCacheIsEmpty(name)) {
        request.mInit = true;
    } else {
        AccountInfo::TimeStamps stamps;
        pClientServices::GetSingleton()->GetAccountTimeStamps(name, stamps);
        request.mInit = false;
        request.mItems[UpdateClientCache::PeerSecurity] = stamps.peerSecurityTime;
        request.mItems[UpdateClientCache::DomainInfo] = stamps.domainInfoTime;
        request.mMissing = true;
        request.mPeerInfoTimeStamps = stamps.peerUserTimes;
        request.mDomainGroups = stamps.groupDates;
    }
    SslSocket::SendMessage(request, TRANSPORT_TCP);
}

void pCSSocket::RequestCacheUpdate(char* arg) {
    // Shared by the requests of all accounts and never deleted, so a task still running at process
    // exit does not meet a destroyed mutex.
    static Mutex* requestMutex = new Mutex();
    // Ownership is taken before anything can return, so the string is freed on every path.
    std::unique_ptr<std::string> name(reinterpret_cast<std::string*>(arg));
    if (!name) return;
    MutexLocker lock(requestMutex);
    // The pause runs with the lock held, which spaces the requests as well as delaying them: three
    // tasks started together send after roughly 110, 220 and 330 ms.
    BaseThread::ThreadSleep(kCacheRequestPauseMs);
    const SecureName secure(*name);
    // The socket is looked up only after the wait, because the link may have been replaced
    // meanwhile. With no socket the request is dropped; otherwise the reference obtained here must
    // be given back through ReleaseInstance.
    if (pCSSocket* socket = CSSocketManager::GetSingleton()->GetSocket(secure)) {
        socket->SendUpdateClientCache(secure, false);
        BaseThread::ReleaseInstance(socket, "");
    }
}

// The two names can differ: the given name is revoked, but the full request goes out for the
// link's own local name. The answer arrives later in HandleUpdateClientCacheAck.
void pCSSocket::RevokeAndRequestCacheUpdate(const std::string& name) {
    logger.Write(Log::EVENT,
                 "RevokeAndRequestCacheUpdate - Revoking [%s]. Requesting Cache update to see if it needs to be "
                 "activated again.",
                 name.c_str());
    ConnectLinkHost::Get()->ProcessRevokeSecureNames({SecureName(name)});
    SendUpdateClientCache(SecureName(GetLocalName()), true);
}

void pCSSocket::HandleUpdateClientCacheAck(UpdateClientCacheAck* ack) {
    if (ack == nullptr) return;
    // An answer that names no identity is taken to be for the link's own name.
    const SecureName name(ack->mCacheIdentity.empty() ? GetLocalName() : ack->mCacheIdentity);
    logger.Write(Log::INFO, "pCSSocket::HandleUpdateClientCacheAck called for [%s]", name.c_str());
    pClientServices* services = pClientServices::GetSingleton();
    ConnectLinkHost* host = ConnectLinkHost::Get();
    services->UpdateAccountItems(name, ack->mItems);
    services->UpdateUserPeerInfos(name, ack->mPeerInfos, ack->mRemovedPeerInfos);
    services->UpdateDomainGroups(name, ack->mDomainGroups, ack->mRemovedDomainGroups);
    services->ResetLastCacheUpdate(name);
    host->CheckAvailableIdentities(name, ack->mAccounts);

    CertificateInfo own = GetLocalCertInfo();
    std::set<SecureName> namesToDelete;
    CSSocketManager::GetSingleton()->CheckAllowedNames(own.GetAccountId(), ack->mAccounts, namesToDelete);
    // An answer without accounts revokes nothing, whatever CheckAllowedNames marked. If two local
    // names were marked and mAccounts was empty, both would stay in service.
    if (!namesToDelete.empty() && !ack->mAccounts.empty()) {
        std::ostringstream record;
        record << "pCSSocket::HandleUpdateClientCacheAck RevokingSecureNames: " << "\n";
        ack->DebugPrint(record, "");
        record << "namesToDelete: " << "\n";
        for (const SecureName& n : namesToDelete) record << static_cast<const std::string&>(n) << "\n";
        logger.WriteStr(Log::EVENT, record.str());
        // The host pointer may be null. The loop below does not depend on it and still ends the
        // VPNs and sockets of the marked names.
        if (ClientServicesHost* revoker = ClientServicesHost::Get()) revoker->RevokeSecureNames(namesToDelete);
        for (const SecureName& n : namesToDelete) {
            host->DisconnectIdentityVpns(n);
            CSSocketManager::GetSingleton()->RemoveSocket(n);
        }
    }

    CertificateInfo server;
    if (!GetRemoteCertificate(server)) return;
    // Applies only when the server's issuer starts with the prefix and our own does not. A prefix
    // further along does not count: in "a.signer.b" it is found at position 2, not 0.
    if (BeginsWithSigner(server.GetIssuerCommonName()) && !BeginsWithSigner(own.GetIssuerCommonName())) {
        const std::string ownName = own.GetCommonName();
        host->ReactivateName(SecureName(ownName));
        // Only a result of 0 revokes our own name. ReactivateName's outcome is not read here, so
        // the fingerprint check alone decides.
        if (RegistryRequest::CheckFingerPrint(own, RegistryRequest::IgnoreCache) == 0) {
            logger.Write(Log::EVENT,
                         "pCSSocket::HandleUpdateClientCacheAck - reactivate name %s failed and CheckFingerPrint "
                         "failed, so revoking name",
                         ownName.c_str());
            host->ProcessRevokeSecureNames({SecureName(ownName)});
        }
    }
}
