// What an identity puts into the local web API's replies: its own and its peers' devices, its
// peers and groups, the state of a link to a peer device, the state of its servers, and its
// domain's record, CNAMEs and gateways. Each fill takes the identity's locks only while it
// copies from the record.

#include <cinttypes>
#include <cstdio>
#include <list>
#include <vector>

#include "CNameReply.h"
#include "ClientServicesHost.h"
#include "DeviceStatusReply.h"
#include "DevicesReply.h"
#include "DomainPoliciesReply.h"
#include "GatewaysReply.h"
#include "MutexLocker.h"
#include "PeerDevicesReply.h"
#include "PeersReply.h"
#include "SystemStatusReply.h"
#include "WebMessage.h"
#include "pIdentityInfo.h"

namespace {

// Returns a copy, so the text outlives the name it came from and can be kept as a map key in a
// reply.
std::string Text(const DomainName& name) { return static_cast<const std::string&>(name); }

// A number outside the three known types still yields a text, so the reply's field is not left
// blank.
std::string VpnTypeText(uint32_t type) {
    switch (type) {
        case BasePeerInfo::VPN_NONE: return "No VPN";
        case BasePeerInfo::VPN_PLATFORM: return "TV-1 VPN";
        case BasePeerInfo::VPN_WIREGUARD: return "Wireguard VPN";
        default: return "Unknown";
    }
}

// Reads the map by reference, so the caller must hold mDomainMutex until it returns. A CNAME with
// an empty target list still gets its entry, because copy[cname] creates it before the assign.
CNameReply::CNames CopyCNames(const std::map<DomainName, std::list<SecureName>>& cnames) {
    CNameReply::CNames copy;
    for (const auto& [cname, targets] : cnames) copy[cname].assign(targets.begin(), targets.end());
    return copy;
}

}  // namespace

// Picks the fill by the reply's type number, then checks with dynamic_cast that the object really
// is of that class. The cast also selects the overload for the concrete class; passing the plain
// WebMessage on would call this method again without end. An unhandled type or a class that
// doesn't match its number gives false and leaves the reply untouched.
bool pIdentityInfo::FillInMessage(WebMessage& reply) const {
    switch (static_cast<int>(reply.GetType())) {
        case mtype::DevicesReply:
            if (auto* devices = dynamic_cast<DevicesReply*>(&reply)) return FillInMessage(*devices);
            return false;
        case mtype::PeersReply:
            if (auto* peers = dynamic_cast<PeersReply*>(&reply)) return FillInMessage(*peers);
            return false;
        case mtype::DeviceStatusReply:
            if (auto* status = dynamic_cast<DeviceStatusReply*>(&reply)) return FillInMessage(*status);
            return false;
        case mtype::PeerDevicesReply:
            if (auto* devices = dynamic_cast<PeerDevicesReply*>(&reply)) return FillInMessage(*devices);
            return false;
        case mtype::SystemStatusReply:
            if (auto* status = dynamic_cast<SystemStatusReply*>(&reply)) return FillInMessage(*status);
            return false;
        case mtype::DomainPoliciesReply:
            if (auto* policies = dynamic_cast<DomainPoliciesReply*>(&reply)) {
                MutexLocker lock(&mDomainMutex);
                policies->domainInfo = mDomainInfo;
                return true;
            }
            return false;
        case CNameReply::kType:
            if (auto* cnames = dynamic_cast<CNameReply*>(&reply)) return FillInMessage(*cnames);
            return false;
        case GatewaysReply::kType:
            if (auto* gateways = dynamic_cast<GatewaysReply*>(&reply)) return FillInMessage(*gateways);
            return false;
        default:
            return false;
    }
}

// A reply that arrives with a name asks about that user and is filled through the PeerDevicesReply
// overload; an empty name asks for this identity's own user and devices. In the first case
// localDevice is whatever a new PeerDevicesReply holds, as that overload doesn't set it.
bool pIdentityInfo::FillInMessage(DevicesReply& reply) const {
    if (!reply.name.empty()) {
        PeerDevicesReply peer(reply.name);
        FillInMessage(peer);
        reply.name = peer.name;
        reply.firstName = peer.firstName;
        reply.lastName = peer.lastName;
        reply.email = peer.email;
        reply.iconUrl = peer.iconUrl;
        reply.localDevice = peer.localDevice;
        reply.devices = peer.devices;
        return true;
    }
    // Held until the return because the device loop reads mAccountInfo. mPeerUserInfosMutex is
    // taken inside it; code that needs both must keep this order, or two threads could block each
    // other.
    MutexLocker account(&mAccountMutex);
    const DomainName user = mLocalName.GetFullUserName();
    reply.name = Text(user);
    reply.iconUrl = GetUserImageLoc(user);
    {
        MutexLocker cards(&mPeerUserInfosMutex);
        // Looks the card up without inserting one. With no card, the first name, last name and
        // email stay as they came in.
        const auto it = mPeerUserInfos.find(user);
        if (it != mPeerUserInfos.end()) {
            reply.firstName = it->second.mFirstName;
            reply.lastName = it->second.mLastName;
            reply.email = it->second.mEmail;
            reply.iconUrl = GetUserImageLoc(user);
        }
    }
    const DomainName ownDevice = mLocalName.GetDevice();
    // The own device goes into localDevice and is left out of the devices map. With laptop and
    // phone on the account and laptop as own device, localDevice is laptop and devices holds just
    // phone.
    for (const auto& [label, device] : mAccountInfo.mPeerSecurity.MyDevices) {
        const tav::DeviceInfoWeb entry(Text(label), device.GetPolicy() == DeviceInfo::HIDDEN);
        if (label == ownDevice)
            reply.localDevice = entry;
        else
            reply.devices[Text(label)] = entry;
    }
    return true;
}

// The name is both input and output: it is read into `user` first, then written back in
// DomainName's form. The card lookup's outcome isn't checked, so the method returns true even for
// a user without a card.
bool pIdentityInfo::FillInMessage(PeerDevicesReply& reply) const {
    const DomainName user(reply.name);
    PeerUserInfo card;
    GetPeerUserInfo(user, card);
    reply.name = Text(user);
    reply.firstName = card.mFirstName;
    reply.lastName = card.mLastName;
    reply.email = card.mEmail;
    reply.iconUrl = GetUserImageLoc(user);
    for (const DomainName& device : card.mDeviceNames) reply.devices[Text(device)] = tav::DeviceInfoWeb(Text(device), false);
    return true;
}

bool pIdentityInfo::FillInMessage(PeersReply& reply) const {
    std::set<SecureName> accountPeers;
    std::set<SecureName> domainPeers;
    {
        // The account lock is taken before the domain lock. Both sets are copied out here, so the
        // conversion to user names below runs with neither lock held.
        MutexLocker account(&mAccountMutex);
        accountPeers = mAccountInfo.mPeerSecurity.MyPeers;
        {
            // A cache reload replaces the domain record under its own lock.
            MutexLocker domain(&mDomainMutex);
            domainPeers = mDomainInfo.domainPeers;
        }
        // Both group lists come from the account record, the domain's groups too, so they are read
        // under the account lock.
        reply.accountGroups = mAccountInfo.mPeerSecurity.MyGroups;
        reply.domainGroups = mAccountInfo.mDomainGroups;
    }
    for (const SecureName& peer : accountPeers) reply.accountPeers.insert(peer.GetFullUserName());
    for (const SecureName& peer : domainPeers) reply.domainPeers.insert(peer.GetFullUserName());
    return true;
}

bool pIdentityInfo::FillInMessage(DeviceStatusReply& reply) const {
    // Refreshes the status before the read lock is taken, so the figures copied below are the
    // updated ones. The cast lets this const method make the call.
    const_cast<pIdentityInfo*>(this)->UpdatePeerStatus(true);
    const SecureName device(reply.name);
    RWMutex& list = mConnectedPeers.listMutex;
    // Locked by hand, so every return after this point must unlock. `it` and `record` point into
    // the list and may not be used after the unlock.
    list.ReadLock();
    SecureNameList<BasePeerInfo>::DeviceMap::const_iterator it;
    // The iterator is looked at only if the device was found. A record without a local private
    // address counts as no link, and the reply is left unfilled.
    if (!mConnectedPeers.FindDevice(device, it) || it->second.localPrivateAddress.empty()) {
        list.ReadUnlock();
        return false;
    }
    const BasePeerInfo& record = it->second;
    reply.presence = record.status;
    reply.services = record.peerServices;
    reply.vpnType = VpnTypeText(record.mVpnType);
    reply.isProxyVpn = record.mIsProxyVpn;
    reply.connection = record.localPrivateAddress + " -> " + record.remotePrivateAddress;
    // A value the caller already put in is kept. Otherwise the names are joined in set order with
    // ", " between them; without a host the field stays empty.
    if (reply.connectedAs.empty()) {
        std::set<SecureName> names;
        ClientServicesHost* host = ClientServicesHost::Get();
        if (host != nullptr) host->GetVpnSourceNames(device, names);
        for (const SecureName& name : names) {
            if (!reply.connectedAs.empty()) reply.connectedAs += ", ";
            reply.connectedAs += Text(name);
        }
    }
    reply.udpDirect = record.mUdpDirect;
    reply.udpAddress = record.mUdpAddress;
    reply.relay = record.mUsingRelay;
    reply.address = record.remotePublicAddress;
    reply.tcpOnly = !record.mUdpValid;
    reply.uptime = DurationText(record.mUptime);
    reply.lastDataXfer = DurationText(record.mLastDataXferTime.GetElapsedSeconds());
    reply.roundtrip = RoundTripText(record.mRTT);
    reply.PutTcpSent(record.mTcpBytesWritten);
    reply.PutTcpReceived(record.mTcpBytesRead);
    reply.PutUdpSent(record.mUdpBytesWritten);
    reply.PutUdpReceived(record.mUdpBytesRead);
    reply.keyLength = std::to_string(record.mSymmetricKeyLength) + " bits";
    list.ReadUnlock();
    return true;
}

// The relay light turns green only if there is a registrar, a host, a location for that registrar
// and a current relay there; if one is lacking it is red.
bool pIdentityInfo::FillInMessage(SystemStatusReply& reply) const {
    reply.connectServer = IsConnected() ? SystemStatusReply::GREEN : SystemStatusReply::RED;
    std::string registrar;
    {
        MutexLocker lock(&mRegistrarMutex);
        registrar = mRegistrar;
    }
    bool relayValid = false;
    ClientServicesHost* host = ClientServicesHost::Get();
    if (!registrar.empty() && host != nullptr) {
        if (ClientServicesHost::RelayLocation* location = host->GetRelayServiceLocation(registrar)) {
            // The answer is read before Release, as the location may not be used once this
            // reference is given back.
            relayValid = location->HasCurrentRelay();
            location->Release();
        }
    }
    reply.relayServer = relayValid ? SystemStatusReply::GREEN : SystemStatusReply::RED;
    return true;
}

bool pIdentityInfo::FillInMessage(CNameReply& reply) const {
    CNameReply::CNames cnames;
    {
        MutexLocker lock(&mDomainMutex);
        cnames = CopyCNames(mDomainInfo.cNames);
    }
    reply.PutDomainCNames(mLocalName.GetDomain(), cnames);
    return true;
}

bool pIdentityInfo::FillInMessage(GatewaysReply& reply) const {
    std::string gateways;
    {
        MutexLocker lock(&mDomainMutex);
        gateways = mDomainInfo.gateways;
    }
    // Sets the entry of this identity's domain and leaves other domains' entries in the reply
    // alone.
    reply.gateways[mLocalName.GetDomain()] = gateways;
    return true;
}

// Turns the map round, from CNAME to targets into target to CNAMEs: www with targets a and b adds
// www under both a and b. It adds to `out` without clearing it, so results can be gathered over
// several calls.
void pIdentityInfo::AddRegisteredCNames(std::map<SecureName, std::set<DomainName>>& out) const {
    CNameReply::CNames cnames;
    {
        MutexLocker lock(&mDomainMutex);
        cnames = CopyCNames(mDomainInfo.cNames);
    }
    for (const auto& [cname, targets] : cnames)
        for (const SecureName& target : targets) out[target].insert(cname);
}

// Leaves out days, hours and minutes that are zero but always writes the seconds: 93784 gives "1
// days, 2 hrs 3 mins 4 secs", 86405 gives "1 days, 5 secs" and 0 gives "0 secs".
std::string pIdentityInfo::DurationText(long long seconds) {
    std::string text;
    if (seconds >= 86400) {
        text += std::to_string(seconds / 86400) + " days, ";
        seconds %= 86400;
    }
    if (seconds > 3599) {
        text += std::to_string(seconds / 3600) + " hrs ";
        seconds %= 3600;
    }
    if (seconds > 59) {
        text += std::to_string(seconds / 60) + " mins ";
        seconds %= 60;
    }
    return text + std::to_string(seconds) + " secs";
}

// Writes whole seconds as the thousands of a millisecond count: 1 s and 42000 µs give "1,042
// msecs".
std::string pIdentityInfo::RoundTripText(const TimeClass& rtt) {
    std::string text;
    if (rtt.mSeconds > 0) text = std::to_string(rtt.mSeconds) + ",";
    char millis[32];
    // The padding to three digits keeps the number right after the comma; without it 1,042 would
    // read 1,42. It applies below one second too, giving "042 msecs", and the division drops
    // fractions, so 900 µs shows as "000 msecs".
    std::snprintf(millis, sizeof millis, "%03" PRId64, rtt.mMicroseconds / 1000);
    return text + millis + " msecs";
}
