// The DNS server's answers for secure names: own identities, peers with a VPN up, peers whose
// VPN is started on demand while the query waits, refused peers, and reverse lookups.

#include <arpa/inet.h>

#include <list>

#include "AddressBlock.h"
#include "AddressInfo.h"
#include "BasePacketIntercept.h"
#include "CSSocketManager.h"
#include "ConnectionStartThread.h"
#include "DnsCap.h"
#include "IPAddrPair.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "PrivateAddressManager.h"
#include "VpnHandshakeHandler.h"
#include "methodName.h"
#include "pClientServices.h"

namespace {

// The packet holds the query type in network byte order, so it is converted before being compared
// with the host-order kType constants.
unsigned short QType(const DNSPacket& packet) { return ntohs(packet.mAskedForName.qType); }

// Drops everything up to and including the first "." of a name that begins with "_".
void DropServiceLabel(std::string& name) {
    if (name.empty() || name.front() != '_') return;
    // "_sip._tcp.example.com" becomes "_tcp.example.com", so a second call is needed to reach the
    // host name. A lone "_sip" without a dot becomes empty, which callers must allow for.
    const size_t dot = name.find('.');
    name = dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// Keys are the two service labels joined by a dot, exactly as HandleSrvRequest joins them. The
// match is case-sensitive, and a service missing here gets no SRV answer.
const std::map<std::string, unsigned short>& DefaultPorts() {
    static const std::map<std::string, unsigned short> _defaultPorts = {
        {"_sip._tcp", 5060},      {"_sip._udp", 5060},      {"_sips._tcp", 5060},
        {"_sips._udp", 5060},     {"_sip-tls._tcp", 5061},  {"_sip-tls._udp", 5061},
        {"_xmpp-client._tcp", 5222}, {"_xmpp-server._tcp", 5269},
    };
    return _defaultPorts;
}

}  // namespace

// --- Routing ---

bool DnsCap::HandleRequest(const DNSPacket& packetIn) {
    // Route needs a list node it may give away, so the caller's packet is copied into a list of
    // one and stays unchanged.
    std::list<DNSPacket> holder{packetIn};
    return Route(holder);
}

bool DnsCap::Route(std::list<DNSPacket>& holder) {
    DNSPacket& packet = holder.front();
    std::string name = packet.mAskedForName.qName;
    const unsigned short type = QType(packet);
    // CNAMEs are stored for hosts, not services, so an SRV name loses its two service labels
    // first: "_sip._tcp.example.com" is looked up as "example.com". A name with nothing left skips
    // the lookup.
    if (type == DNSPacket::kTypeSRV) {
        DropServiceLabel(name);
        DropServiceLabel(name);
    }
    DomainName target;
    if (!name.empty() && _HasCName(DomainName(name), target)) {
        name = target;
        // From here on mCName tells the handlers which name to resolve, while mAskedForName stays
        // what the client asked for.
        packet.mCName = target;
    }
    // The packet keeps the answer for its own name (the statistics ask again when it is answered).
    const bool secure = name == (packet.mCName.empty() ? packet.mAskedForName.qName : packet.mCName)
                            ? !packet.IsLegacy()
                            : SecureName::HasValidTopLevelName(DomainName(name));
    // A down request goes to the handlers even when its name is not secure, so that it is never
    // forwarded upstream from here. A type without a handler returns false, neither answered nor
    // forwarded.
    if (secure || packet.mIsDownReq) {
        switch (type) {
            case DNSPacket::kTypeA: return HandleARequest(packet);
            case DNSPacket::kTypeMX: HandleMxRequest(packet); return true;
            case DNSPacket::kTypeAAAA: HandleAAAARequest(packet); return true;
            case DNSPacket::kTypeSRV: return HandleSrvRequest(packet);
            default: return false;
        }
    }
    // This must stay the last use of the packet: forwarding may move its node out of holder.
    ForwardHeld(holder);
    return true;
}

// --- A ---

bool DnsCap::HandleARequest(const DNSPacket& packet) {
    const std::string method = methodName(__PRETTY_FUNCTION__);
    pClientServices* services = pClientServices::GetSingleton();
    // With a CNAME its target is the one candidate. Otherwise the question names are tried in
    // order, and the loop ends at the first that is an own identity, a known peer or a peer that
    // may be connected.
    std::vector<std::string> names;
    if (!packet.mCName.empty()) names.push_back(packet.mCName);
    else
        for (const DNSPacket::QueryName& q : packet.mQryNames) names.push_back(q.qName);

    std::string peer;
    bool found = false;
    for (const std::string& n : names) {
        const SecureName s = SecureName::MakeSecureName(DomainName(n));
        {
            // SendRespPacket is handed mDnsStats, so the statistics lock must be held until the
            // answer is sent.
            MutexLocker lock(&mStatsMutex);
            if (services->IsAnIdentity(s)) {
                std::list<AddressInfo> addresses;
                NetworkAdapter::GetVpnIPAddresses(addresses);
                // An own identity always gets an answer: without a VPN address it resolves to
                // 127.0.0.1.
                if (addresses.empty()) {
                    tav::IPAddr loopback;
                    loopback.PutIPv4(127, 0, 0, 1);
                    addresses.emplace_back(AddressBlock(loopback, 32));
                }
                packet.SendRespPacket(packet.mAskedForName.qName, addresses, mDnsSocket, mDnsStats);
                return true;
            }
        }
        // A peer found here skips the refusal and ConnectionAllowed checks below, which guard only
        // the start of a new VPN.
        if (BasePacketIntercept::PeerExists(s, peer)) {
            found = true;
            break;
        }
        // Refusal acts differently on the two kinds of name. A refused name asked for directly
        // passes this test and is answered as not found just below. A refused CNAME target fails
        // it, no candidate is left, and the query ends at ForwardToLegacy. Down requests are kept
        // out, so they never start a VPN.
        if (SecureName::IsValidFormat(s) && !packet.mIsDownReq && services->ConnectionAllowed(s, true) &&
            (packet.mCName.empty() || !CheckRefused(s))) {
            peer = s;
            const SecureName asked = packet.mCName.empty() ? s : SecureName(packet.mCName);
            if (CheckRefused(asked)) {
                logger.Write(Log::ERR, "DnsCap::HandleARequest: foundName: %s %s", peer.c_str(),
                             CheckRefused(s) ? "CONNECTION REFUSED" : "CONNECTION OKAY");
                packet.SendNotFoundPacket(mDnsSocket, true, false);
                return true;
            }
            found = true;
            break;
        }
    }

    // The client is answered before the VPN is deleted. A down request can only have found its
    // peer through PeerExists, so with no such peer there is nothing to delete.
    if (packet.mIsDownReq) {
        packet.SendNotFoundPacket(mDnsSocket, true, false);
        const std::string p = found ? peer : std::string();
        logger.Write(Log::EVENT, "%s Has a down request %s\n", method.c_str(), p.c_str());
        if (!p.empty()) BasePacketIntercept::DeleteVpn(p, true, true);
        return true;
    }

    if (found) {
        std::set<SecureName> localNames;
        tav::IPAddr address;
        std::uint32_t ms = 0;
        if (BasePacketIntercept::GetConnectedAddrByName(localNames, peer, address, ms)) {
            // Through a CNAME the answer must carry the name the client asked for, not the
            // target's, or the client could not match it to its question.
            const std::string answerName = packet.mCName.empty() ? std::string(SecureName(peer)) : packet.mAskedForName.qName;
            MutexLocker lock(&mStatsMutex);
            packet.SendRespPacket(answerName, address, mDnsSocket, mDnsStats);
            return true;
        }
        // The query is parked before the connection is requested. In the other order a quick
        // result could reach CheckCallBack while nothing was waiting, and the client would get no
        // answer.
        AddCallBack(peer, packet);
        // The identity that has the peer user; the connect-server side then only checks its link
        // (a host of its own may still choose another).
        SecureName local;
        pClientServices::GetSingleton()->GetIdentityForPeer(SecureName(peer).GetFullUserName(), local, true);
        if (!CSSocketManager::GetSingleton()->WaitForStartAndConnect(kCSWaitMs, peer, local)) {
            logger.Write(Log::ERR,
                         "DnsCap::HandleARequest for %s returning NOERROR packet.  Make sure CSSocket is connected.",
                         local.c_str());
            packet.SendNotFoundPacket(mDnsSocket, true, false);
            return true;
        }
        // True here means the answer is pending: CheckCallBack sends it once the VPN is up or has
        // failed.
        ConnectionStartThread::AddConnection({SecureNamePair(local, SecureName(peer)), tav::IPAddrPair()});
        return true;
    }

    const std::string& q = packet.mAskedForName.qName;
    // A secure name that is refused or not allowed is answered here, so it does not go to the
    // upstream server.
    if (SecureName::HasValidTopLevelName(DomainName(q)) && packet.mCName.empty()) {
        const SecureName s(q);
        if (CheckRefused(s) || !services->ConnectionAllowed(s, true)) {
            logger.Write(Log::INFO, "%s is a blocked securename, deleting it.\n", q.c_str());
            packet.SendNotFoundPacket(mDnsSocket, true, false);
            return true;
        }
    }
    logger.Write(Log::INFO, "%s is not a securename lets forward it\n", q.c_str());
    ForwardToLegacy(packet);
    // False says that the name was not handled as a secure one; the query has already been
    // forwarded, so a caller must not forward it again.
    return false;
}

// --- AAAA, MX, SRV ---

bool DnsCap::HandleAAAARequest(const DNSPacket& packet) {
    const std::string& q = packet.mAskedForName.qName;
    logger.Write(Log::INFO, "DnsCap::HandleAAAARequest: %s", q.c_str());
    const SecureName s = SecureName::MakeSecureName(DomainName(q));
    // No IPv6 address is ever given. Both branches send a not-found packet and differ only in its
    // second argument, which is false for a refused name that is not an own identity.
    if (pClientServices::GetSingleton()->IsAnIdentity(s) || !CheckRefused(s))
        packet.SendNotFoundPacket(mDnsSocket, true, false);
    else
        packet.SendNotFoundPacket(mDnsSocket, false, false);
    return true;
}

bool DnsCap::HandleMxRequest(const DNSPacket& packet) {
    const std::string& q = packet.mAskedForName.qName;
    const SecureName s = SecureName::MakeSecureName(DomainName(q));
    const std::string host = "mail.www." + std::string(s.GetDomain());
    // One locker takes both mutexes, packets before statistics. Taking them the other way round
    // elsewhere could deadlock with this method.
    MutexLocker lock(&mPktsMutex);
    lock.Lock(&mStatsMutex);
    packet.SendRespPacket(q, host, mDnsSocket, mDnsStats);
    return true;
}

bool DnsCap::HandleSrvRequest(const DNSPacket& packet) {
    const std::string method = methodName(__PRETTY_FUNCTION__);
    const std::string& q = packet.mAskedForName.qName;
    std::vector<DomainName> labels;
    DomainName(q).SplitName(labels);
    // SplitName gives the top-level label first: the service labels are the last two.
    const std::string first = labels.size() >= 1 ? std::string(labels.back()) : std::string();
    const std::string second = labels.size() >= 2 ? std::string(labels[labels.size() - 2]) : std::string();
    if (labels.size() <= 2 || first.empty() || first.front() != '_' || second.empty() || second.front() != '_') {
        logger.Write(Log::ERR, "%s Illegal SRV request: %s %d %s %s", method.c_str(), q.c_str(),
                     static_cast<int>(labels.size()), first.c_str(), second.c_str());
        return false;
    }
    const std::string service = first + "." + second;
    const auto& ports = DefaultPorts();
    auto it = ports.find(service);
    if (it == ports.end()) {
        logger.Write(Log::ERR, "%s SRV request port not found: %s", method.c_str(), service.c_str());
        return false;
    }
    // SRV is answered only for names that Route resolved through a CNAME; a secure name asked for
    // directly ends here with false.
    if (packet.mCName.empty()) {
        logger.Write(Log::ERR, "%s No cName found for SRV request: %s", method.c_str(), q.c_str());
        return false;
    }
    packet.SendResponse({packet.CreateSrvAnswer(3600, 5, 10, it->second)}, mDnsSocket);
    return true;
}

// --- Reverse lookups ---

bool DnsCap::HandleRevLookup(const DNSPacket& packet) {
    w_in_addr v4{};
    // The order matters: GetIPv4 has to fill v4 before IsPrivateAddress reads it. IPv6 and public
    // addresses go upstream.
    if (packet.mRevIpV6 || !packet.mRevLookupIp.GetIPv4(v4) || !IsPrivateAddress(v4)) {
        ForwardToLegacy(packet);
        return true;
    }
    std::set<SecureName> names;
    if (BasePacketIntercept::GetDestinationsForIp(packet.mRevLookupIp, names) && !names.empty()) {
        // A peer's address: the peer's names.
    } else if (PrivateAddressManager::GetSingleton()->HasPrivateAddress(packet.mRevLookupIp)) {
        names.clear();
        pClientServices::GetSingleton()->GetIdentityNames(names);
    }
    // A private address that belongs neither to a peer nor to this host may still be known to the
    // upstream server.
    if (names.empty()) {
        ForwardToLegacy(packet);
        return true;
    }
    std::vector<std::string> others;
    // names is not empty here, so std::next is valid. The first name in set order becomes the main
    // answer and the rest go along as extras.
    for (auto it = std::next(names.begin()); it != names.end(); ++it) others.push_back(*it);
    packet.SendRevLookupPacket(*names.begin(), others, mDnsSocket);
    return true;
}

// --- Parked queries ---

bool DnsCap::AddCallBack(const std::string& peer, const DNSPacket& packet) {
    MutexLocker lock(&mCallBackMutex);
    std::vector<DNSPacket>& parked = mCallBacks[DomainName(peer)];
    // Bounded: a client that asks again and again while the VPN is set up keeps its newest few
    // queries waiting; one that waited past any resolver's patience is dropped.
    const auto now = DNSPacket::Clock::now();
    // Age counts from the packet's creation, not from when it was parked. Stale queries go first,
    // then the longest parked: with four fresh ones waiting, one is dropped and the new one makes
    // four again.
    std::erase_if(parked, [&](const DNSPacket& p) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - p.mCreateTime).count() > kParkedMaxAgeMs;
    });
    while (parked.size() >= kMaxParkedPerPeer) parked.erase(parked.begin());
    parked.push_back(packet);
    logger.Write(Log::INFO, "DnsCap::AddCallBack: Added DNSPacket: %s", peer.c_str());
    return true;
}

size_t DnsCap::NumParked(const std::string& peer) {
    // Queries past kParkedMaxAgeMs are counted too, as nothing is dropped here.
    MutexLocker lock(&mCallBackMutex);
    auto it = mCallBacks.find(DomainName(peer));
    return it == mCallBacks.end() ? 0 : it->second.size();
}

void DnsCap::CheckCallBack(const std::string& peer, const tav::IPAddr& address, int errorCode) {
    MutexLocker lock(&mCallBackMutex);
    auto it = mCallBacks.find(DomainName(peer));
    // With no query parked under the name the result is ignored, so a failure then refuses
    // nothing.
    if (it == mCallBacks.end()) return;
    // The queries are taken out of the map before the loop, because AddCallBack below may add to
    // the same map, even under the same name. The recursive mutex lets it lock again.
    std::vector<DNSPacket> parked = std::move(it->second);
    mCallBacks.erase(it);
    const auto now = DNSPacket::Clock::now();
    w_in_addr v4{};
    const bool up = address.GetIPv4(v4) && v4.s_addr != 0;
    for (DNSPacket& packet : parked) {
        // A query this old is dropped without any answer.
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - packet.mCreateTime).count() > kParkedMaxAgeMs)
            continue;
        const std::string& n = packet.mAskedForName.qName;
        if (up) {
            MutexLocker stats(&mStatsMutex);
            packet.SendRespPacket(n, address, mDnsSocket, mDnsStats);
            continue;
        }
        bool moved = false;
        if (IsCName(DomainName(n)) && (errorCode == 1 || errorCode == 2)) {
            // The mark must come before the next lookup, or the same target could be chosen again.
            // If a CNAME has targets a and b and a fails with code 1, a is marked, _HasCName gives
            // b, and the query is parked again under b. When all targets are offline it gives none
            // and the client gets not found.
            RegisterNameOffline(peer);
            DomainName next;
            if (_HasCName(DomainName(n), next)) {
                SecureName identity;
                const SecureName nextName(next);
                pClientServices* services = pClientServices::GetSingleton();
                // Unlike HandleARequest, this asks only whether the link is connected and does not
                // wait for it, since mCallBackMutex is held and waiting would block other results.
                if (services->GetIdentityForPeer(nextName.GetFullUserName(), identity, true) &&
                    CSSocketManager::GetSingleton()->IsConnected(identity)) {
                    // Requesting before parking works here because mCallBackMutex is held: a
                    // result arriving on another thread waits in CheckCallBack until the query is
                    // parked.
                    ConnectionStartThread::AddConnection({SecureNamePair(identity, nextName), tav::IPAddrPair()});
                    packet.mCName = next;
                    AddCallBack(next, packet);
                    moved = true;
                }
            }
        }
        if (!moved) packet.SendNotFoundPacket(mDnsSocket, true, false);
    }
    // Codes 1, 2 (the name is unknown or offline) and 4 (a failure here) do not refuse the name.
    // A refused name also ends its set-up request, so that the next lookup after the refusal
    // starts a new one instead of meeting the old one in the request table.
    if (!up && (errorCode == 0 || errorCode == 3 || errorCode > 4)) {
        logger.Write(Log::INFO, "DnsCap::CheckCallBack: VPN failed, VPN refused? erroCode: %d", errorCode);
        VpnHandshakeHandler::GetSingleton()->DeleteVpnRequestInfo(SecureName(peer));
        AddToRefused(SecureName(peer));
    }
}

// --- Refused names ---

bool DnsCap::CheckRefused(const SecureName& name) {
    MutexLocker lock(&mRefusedMutex);
    auto it = mRefused.find(name);
    if (it == mRefused.end()) return false;
    // A name refused at second 100 is still refused at 120 (20 < 21) and is released at 121.
    // Expired entries are removed by this lookup, not by a timer.
    if (NowSecs() - it->second < kRefusedSecs) {
        logger.Write(Log::EVENT, "DnsCap::CheckRefused: %s has been refused.", name.c_str());
        return true;
    }
    mRefused.erase(it);
    logger.Write(Log::EVENT, "DnsCap::CheckRefused: %s no longer refused.", name.c_str());
    return false;
}

void DnsCap::AddToRefused(const SecureName& name) {
    MutexLocker lock(&mRefusedMutex);
    // A repeated refusal overwrites the time and so starts the 21 seconds anew, whereas
    // RegisterNameOffline keeps the first mark.
    mRefused[name] = NowSecs();
    logger.Write(Log::INFO, "AddToRefused: %s mapsize: %d", name.c_str(), static_cast<int>(mRefused.size()));
}

void DnsCap::ClearRefused() {
    DnsCap* cap = GetSingleton();
    MutexLocker lock(&cap->mRefusedMutex);
    // Offline marks stay; _ClearOfflineAndRefused drops both.
    cap->mRefused.clear();
}

void DnsCap::_ClearOfflineAndRefused() {
    // The two locks are held one after the other, never together, so no order between them has to
    // be kept. The counts are taken before clearing, for the log line.
    size_t refused = 0, offline = 0;
    {
        MutexLocker lock(&mRefusedMutex);
        refused = mRefused.size();
        mRefused.clear();
    }
    {
        MutexLocker lock(&mOfflineMutex);
        offline = mOffline.size();
        mOffline.clear();
    }
    logger.Write(Log::EVENT, "DnsCap::_ClearOfflineAndRefused: Clearing %d offline & %d refused name(s)",
                 static_cast<int>(offline), static_cast<int>(refused));
}
