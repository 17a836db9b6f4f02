// Which names are peers of an identity, the changes of the account's peers that the identity
// asks of its connect server, the account updates it applies, and the live records of its peer
// devices.

#include <algorithm>
#include <set>
#include <string>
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

// Whether a policy name ("*.bob.acme.tcom", "*.*.acme.tcom", a device's own name) covers a
// device: as many labels, each a "*" or the device's own (names compare in lower case).
bool Covers(const SecureName& pattern, const SecureName& device) {
    const std::string p = DomainName(pattern).GetLowerCase();
    const std::string d = DomainName(device).GetLowerCase();
    if (LabelCount(p) != LabelCount(d)) return false;
    size_t pi = 0;
    size_t di = 0;
    while (pi <= p.size() && di <= d.size()) {
        const size_t pe = std::min(p.find('.', pi), p.size());
        const size_t de = std::min(d.find('.', di), d.size());
        const std::string label = p.substr(pi, pe - pi);
        if (label != "*" && label != d.substr(di, de - di)) return false;
        pi = pe + 1;
        di = de + 1;
    }
    return true;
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
    // A removed name is mostly a user's or a domain's wildcard, which no link is named by: each
    // connected device it covers loses its link as well, or the removed peer's link would live on.
    std::set<SecureName> covered;
    mConnectedPeers.listMutex.ReadLock();
    for (const SecureName& device : mConnectedPeers.GetAllDevices()) {
        if (peers.count(device) != 0) continue;  // named on its own below
        for (const SecureName& peer : peers)
            if (Covers(peer, device)) covered.insert(device);
    }
    mConnectedPeers.listMutex.ReadUnlock();
    ClientServicesHost* host = ClientServicesHost::Get();
    for (const SecureName& peer : peers)
        if (host != nullptr) host->DisconnectVpn(peer);
    for (const SecureName& device : covered)
        if (host != nullptr) host->DisconnectVpn(device);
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
