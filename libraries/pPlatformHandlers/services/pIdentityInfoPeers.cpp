// Which names are peers of an identity, the changes of the account's peers that the identity
// asks of its connect server, the account updates it applies, and the live records of its peer
// devices.

#include <vector>

#include "ClientServicesHost.h"
#include "IdentityConnectHost.h"
#include "Log.h"
#include "MutexLocker.h"
#include "RWMutex.h"
#include "UpdateImage.h"
#include "UpdateMessage.h"
#include "UpdatePeerPolicy.h"
#include "mtype.h"
#include "pIdentityInfo.h"

namespace {

const char* TrueFalse(bool b) { return b ? "true" : "false"; }

// A wildcard name, checked for its form (a malformed one is logged and still used).
SecureName Wildcard(const std::string& text) {
    SecureName name(text);
    name.CheckDomain();
    return name;
}

size_t LabelCount(const std::string& name) {
    size_t labels = 1;
    for (char c : name)
        if (c == '.') ++labels;
    return labels;
}

}  // namespace

bool pIdentityInfo::IsMyPeer(const SecureName& peer) const {
    // The identity's own devices are always its peers.
    if (peer.GetFullUserName() == mLocalName.GetFullUserName()) return true;

    const std::string domain = peer.GetDomain();
    const std::string user = peer.GetFullUserName();
    const SecureName wildcards[3] = {
        SecureName("*.*." + domain),
        Wildcard("*." + user),
        Wildcard("*.*.*." + peer.GetTopLevel()),
    };
    // The domain record is replaced under its own mutex when the caches are read again, so it is
    // read under that one too (after the account's, the order everywhere).
    MutexLocker accountLock(&mAccountMutex);
    MutexLocker domainLock(&mDomainMutex);
    for (const SecureName& wildcard : wildcards) {
        if (mDomainInfo.domainPeers.count(wildcard) != 0) return true;
        if (mAccountInfo.mPeerSecurity.MyPeers.count(wildcard) != 0) return true;
    }
    return false;
}

bool pIdentityInfo::ConnectionAllowed(const SecureName& peer) const {
    const bool hasPeer = IsMyPeer(peer);
    const bool allowed = hasPeer || peer.GetFullUserName() == mLocalName.GetFullUserName();
    logger.Write(Log::DEBUG2, "ConnectionAllowed: localName: %s peerName: %s hasPeer: %s _rtrn  %s",
                 static_cast<const std::string&>(mLocalName).c_str(), static_cast<const std::string&>(peer).c_str(),
                 TrueFalse(hasPeer), TrueFalse(allowed));
    return allowed;
}

bool pIdentityInfo::AddPeer(const DomainName& peer) {
    const std::string& text = peer;
    std::string name;
    switch (LabelCount(text)) {
        case 2: name = "*.*." + text; break;  // a domain: any device of any of its users
        case 3: name = "*." + text; break;    // a user: any of its devices
        case 4: name = text; break;           // one device
        default: return false;
    }
    const SecureName wildcard = Wildcard(name);
    // Sent or not, the peer is recorded: the next cache update brings the server's word.
    SendMessage(UpdatePeerPolicy(mLocalName, wildcard, UpdateMessage::ADD));
    MutexLocker lock(&mAccountMutex);
    mAccountInfo.mPeerSecurity.MyPeers.insert(wildcard);
    return true;
}

void pIdentityInfo::SendRemoveUser(const DomainName& user) {
    const SecureName name(user.GetFullWildcarded(4));
    if (IsMyPeer(name)) SendMessage(UpdatePeerPolicy(mLocalName, name, UpdateMessage::REMOVE));
}

void pIdentityInfo::RemovePeersLocally(const std::set<SecureName>& peers) {
    ClientServicesHost* host = ClientServicesHost::Get();
    for (const SecureName& peer : peers)
        if (host != nullptr) host->DisconnectVpn(peer);
    ReadCache(kCacheAll);
}

void pIdentityInfo::CheckDeletedPeers() {
    std::vector<SecureName> gone;
    mConnectedPeers.listMutex.ReadLock();
    for (const SecureName& device : mConnectedPeers.GetAllDevices())
        if (!IsMyPeer(device)) gone.push_back(device);
    mConnectedPeers.listMutex.ReadUnlock();
    for (const SecureName& device : gone) mConnectedPeers.RemoveDevice(device);
}

void pIdentityInfo::ProcessUpdateMessage(const UpdateMessage& message) {
    if (message.error) return;
    if (message.GetType() == mtype::UpdateImage) {
        if (const auto* image = dynamic_cast<const UpdateImage*>(&message)) ProcessUpdateImage(*image);
        return;
    }
    const auto* policy = dynamic_cast<const UpdatePeerPolicy*>(&message);
    if (message.GetType() != mtype::UpdatePeerPolicy || policy == nullptr) {
        MutexLocker lock(&mAccountMutex);
        mAccountInfo.ProcessUpdateMessage(message);
        return;
    }

    if (policy->UpdateType == UpdateMessage::REMOVE) RemovePeersLocally(policy->MyPeers);
    {
        MutexLocker lock(&mAccountMutex);
        mAccountInfo.ProcessUpdateMessage(message);
    }
    if (ClientServicesHost* host = ClientServicesHost::Get()) host->SetPolicyUpdate();
    if (policy->UpdateType == UpdateMessage::ADD) {
        // Asked in any state of the socket; the exchange decides whether it can go now.
        IdentityConnectHost* connect = IdentityConnectHost::Get();
        if (pCSSocket* socket = connect == nullptr ? nullptr : connect->GetSocket(mLocalName)) {
            connect->SendUpdateClientCache(socket, mLocalName, false);
            connect->ReleaseSocket(socket);
        }
    } else if (policy->UpdateType == UpdateMessage::REMOVE) {
        ReadCache(kCacheAll);
        CheckDeletedPeers();
    }
}

bool pIdentityInfo::HasPeerUserInfo(const DomainName& user) const {
    MutexLocker lock(&mPeerUserInfosMutex);
    return mPeerUserInfos.count(user) != 0;
}

bool pIdentityInfo::GetPeerUserInfo(const DomainName& user, PeerUserInfo& out) const {
    MutexLocker lock(&mPeerUserInfosMutex);
    const auto it = mPeerUserInfos.find(user);
    if (it == mPeerUserInfos.end()) return false;
    out = it->second;
    return true;
}

void pIdentityInfo::AddConnectedPeer(const SecureName& device, const BasePeerInfo& record) {
    mConnectedPeers.listMutex.WriteLock();
    SecureNameList<BasePeerInfo>::DeviceMap::iterator it;
    if (!mConnectedPeers.FindDevice(device, it)) mConnectedPeers.AddDevice(device, record);
    mConnectedPeers.listMutex.WriteUnlock();
}

int pIdentityInfo::GetPeerDeviceType(const SecureName& device) const {
    mConnectedPeers.listMutex.ReadLock();
    SecureNameList<BasePeerInfo>::DeviceMap::const_iterator it;
    const int type = mConnectedPeers.FindDevice(device, it) ? static_cast<int>(it->second.peerServices.GetDeviceType())
                                                            : kUnknownDeviceType;
    mConnectedPeers.listMutex.ReadUnlock();
    return type;
}

std::string pIdentityInfo::GetRemotePrivateAddress(const SecureName& device) const {
    mConnectedPeers.listMutex.ReadLock();
    SecureNameList<BasePeerInfo>::DeviceMap::const_iterator it;
    std::string address = mConnectedPeers.FindDevice(device, it) ? it->second.remotePrivateAddress : std::string();
    mConnectedPeers.listMutex.ReadUnlock();
    return address;
}
