/*
 * Runs the initiator's side of setting up a VPN link and keeps the state a set-up needs: requests
 * by peer name, audit records by peer name and link parameters by cookie. SendInitiateConnection
 * checks readiness and duplicates, puts a placeholder in the request table, builds and sends the
 * message, then stores the message and its mapped socket in the entry. GetVpnRequestInfo later
 * hands these out against the cookie, and ProcessVpnRequestInfo works off the name pairs that
 * waited on the request. Each table has its own mutex, which must be re-entrant because locked
 * methods call each other. The methods towards the end mostly forward to the address manager,
 * client services and network adapter.
 */
#include "VpnHandshakeHandler.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "Audit.h"
#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "CSSocketManager.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "ConnectLinkHost.h"
#include "GenericTcp.h"
#include "InitiateConnection.h"
#include "KeptRegistryULong.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "OsUtils.h"
#include "PendingRoutes.h"
#include "PrivateAddressManager.h"
#include "SIEM_Connection_Exception.h"
#include "SIEM_Connection_Request.h"
#include "SIEMlog.h"
#include "SslSocket.h"
#include "VpnNatResults.h"
#include "VpnSocket.h"
#include "VpnTunnelTable.h"
#include "pCSSocket.h"
#include "pClientServices.h"
#include "pIdentityInfo.h"

namespace {

TimeClass SystemNow() { return TimeClass(0); }
// Every age and stamp here goes through this pointer, so replacing it moves all time limits
// together. It is atomic because any thread may read it while SetClock stores another.
std::atomic<VpnHandshakeHandler::Clock> gClock{&SystemNow};

Mutex& MethodMutex() {
    // Allocated once and never deleted, so the mutex still exists for threads that run while
    // static objects are being destroyed at exit.
    static Mutex* m = new Mutex();
    return *m;
}

const char* TF(bool b) { return b ? "true" : "false"; }

// The two parts are released independently: fd -1 means no socket and port 0 means no port taken.
// A default mapping or an emptied entry therefore passes through without effect. The socket is
// closed before its port is given back.
void CloseMappedSocket(int fd, std::uint16_t port) {
    if (fd != -1) ::close(fd);
    if (port != 0) Socket::ReleasePort(port);
}

// The statics of the public-address probe.
Mutex& PublicAddressMutex() {
    // Held for the whole of a probe in GetMyPublicAddress, so callers that arrive meanwhile wait
    // and then find the stored result instead of starting a second probe. Like MethodMutex it is
    // never destroyed.
    static Mutex* m = new Mutex();
    return *m;
}
// The primary address at the time of the last probe. A different primary address makes
// GetMyPublicAddress probe again; both variables are used only under PublicAddressMutex.
tav::IPAddr gProbePrimaryIP;
tav::IPAddr gProbePublicIP;

}  // namespace

VpnHandshakeHandler* VpnHandshakeHandler::gSingleton = nullptr;

// ---------------------------------------------------------------------------------------------
// VpnRequestInfo

VpnHandshakeHandler::VpnRequestInfo::VpnRequestInfo() : sTime(Now()) {}

// Stores the socket and message as plain values, so copies of an entry refer to the same ones.
// Ownership is by convention: whoever holds the entry that counts must release them, and anyone
// who takes them over must clear them in the entry left behind.
VpnHandshakeHandler::VpnRequestInfo::VpnRequestInfo(std::uint16_t localPort, int socket,
                                                    const SecureName& requesterName, const SecureName& requestedName,
                                                    InitiateConnection* message, bool initiator)
    : sInitiator(initiator),
      sLocalPort(localPort),
      sSocket(socket),
      sInitiateConnMsg(message),
      sTime(Now()),
      sRequesterName(requesterName),
      sRequestedName(requestedName) {}

// ---------------------------------------------------------------------------------------------
// The handler

VpnHandshakeHandler* VpnHandshakeHandler::GetSingleton() {
    if (gSingleton != nullptr) return gSingleton;
    MutexLocker lock(&MethodMutex());
    if (gSingleton == nullptr) {
        gSingleton = new VpnHandshakeHandler();
        // Registered only once the object is fully built, since other code can reach it through
        // VpnHandshakeLinks from here on.
        VpnHandshakeLinks::Set(gSingleton);
    }
    return gSingleton;
}

VpnHandshakeHandler::VpnHandshakeHandler() { LoadProxyServers(); }

VpnHandshakeHandler::~VpnHandshakeHandler() {
    // The registration is withdrawn only if it still points to this object; another one registered
    // since then stays.
    if (VpnHandshakeLinks::Get() == this) VpnHandshakeLinks::Set(nullptr);
    for (auto& [peer, entry] : mVpnRequests) ReleaseEntry(entry);
    mVpnRequests.clear();
}

TimeClass VpnHandshakeHandler::Now() { return gClock.load()(); }

// Null brings back the system clock, so the stored pointer is never null and Now needs no check.
void VpnHandshakeHandler::SetClock(Clock clock) { gClock.store(clock != nullptr ? clock : &SystemNow); }

// Whole milliseconds since t, never negative: a stamp ahead of the clock counts as age 0 and so as
// fresh. For t = 9 s 900000 us and now = 10 s 200000 us, the sum is 1000000 - 700000 = 300000 us,
// which gives 300 ms.
long long VpnHandshakeHandler::AgeMs(const TimeClass& t) {
    const TimeClass now = Now();
    const long long us = (now.mSeconds - t.mSeconds) * 1000000LL + (now.mMicroseconds - t.mMicroseconds);
    return us <= 0 ? 0 : us / 1000;
}

// Frees what the entry owns but leaves the entry in the table; the caller erases it. The fields
// are reset so that releasing the same entry twice does nothing the second time. Call it under
// mRequestsMutex for an entry of the table.
void VpnHandshakeHandler::ReleaseEntry(VpnRequestInfo& entry) {
    delete entry.sInitiateConnMsg;
    entry.sInitiateConnMsg = nullptr;
    CloseMappedSocket(entry.sSocket, entry.sLocalPort);
    entry.sSocket = -1;
    entry.sLocalPort = 0;
}

// An entry without a reply holds back further requests only up to kNoReplyActiveMs; once
// ReceivedInitialVpnRequestReply has marked it, the limit is kActiveMs. Both bounds are inclusive.
// An inactive entry may remain in the table until a check or a sweep removes it.
bool VpnHandshakeHandler::IsActive(const VpnRequestInfo& entry) {
    const long long age = AgeMs(entry.sTime);
    return (entry.sReplyReceived || age <= kNoReplyActiveMs) && age <= kActiveMs;
}

// ---------------------------------------------------------------------------------------------
// The request table

VpnHandshakeHandler::VpnRequestStatus VpnHandshakeHandler::CheckVpnRequests(const SecureName& myName,
                                                                            const SecureName& peerName,
                                                                            bool peerInitiating) {
    static const char* method = "VpnHandshakeHandler::CheckVpnRequests";
    MutexLocker lock(&mRequestsMutex);
    // Stale entries are swept only when the table has outgrown its limit, so the normal path stays
    // cheap. If live entries alone exceed the limit, the caller is refused. The sweep locks
    // mRequestsMutex again on this thread.
    if (mVpnRequests.size() > kMaxRequests) {
        ClearStaleVpnRequests();
        if (mVpnRequests.size() > kMaxRequests) return RequestQueueFull;
    }
    logger.Write(Log::EVENT, "%s: _myName %s, _peerName %s, _peerInitiating: %s, requests: %d", method,
                 myName.c_str(), peerName.c_str(), TF(peerInitiating), static_cast<int>(mVpnRequests.size()));
    for (auto& [key, entry] : mVpnRequests) {
        // The peer counts as involved if it is the requester, the requested name or the key. The
        // first such entry decides the answer, as every path below returns.
        if (!(entry.sRequesterName == peerName) && !(entry.sRequestedName == peerName) && !(key == peerName))
            continue;
        const long long age = AgeMs(entry.sTime);
        if (!IsActive(entry)) {
            logger.Write(Log::EVENT, "%s: Removing old/duplicate VpnRequest to [%s] submitted [%d] ago.", method,
                         key.c_str(), static_cast<int>(age / 1000));
            // The loop must end here: erasing the entry invalidates key, entry and the iterator
            // behind them. That is also why the log line above comes first.
            DeleteVpnRequestInfo(peerName);
            return NoActiveRequest;
        }
        logger.Write(Log::EVENT, "%s: %s VPN Requests already submitted by %s for %s %d ms ago.", method,
                     peerName.c_str(), entry.sRequesterName.c_str(), entry.sRequestedName.c_str(),
                     static_cast<int>(age));
        // Despite its name, this status is given when the peer is the one that made the request.
        // SendInitiateConnection then settles by name order which side goes on.
        if (entry.sRequesterName == peerName) return ActiveVpnRequestByMe;
        if (entry.sRequesterName == myName && entry.sRequestedName == peerName) return RequestAlreadySubmitted;
        // The entry belongs to another pair with the same peer. The peer's wish to reach this name
        // is parked in sRelatedRequests, and ProcessVpnRequestInfo asks for it over the link once
        // that is there.
        if (peerInitiating) {
            const SecureNamePair pair(peerName, myName);
            if (entry.sRelatedRequests.insert(pair).second)
                logger.Write(Log::EVENT, "%s: Adding %s->%s to %s sRelatedRequests", method, peerName.c_str(),
                             myName.c_str(), key.c_str());
            return ActiveVpnRequestByMe;
        }
        // A second local name wants the same peer. With an entry a->p, a first call for b->p parks
        // the pair and reports RequestAlreadySubmitted, so no second link is started. A repeat
        // while the entry is active finds the pair parked and reports ActiveVpnRequestByMe.
        const SecureNamePair pair(myName, peerName);
        if (entry.sRelatedRequests.count(pair) != 0) return ActiveVpnRequestByMe;
        entry.sRelatedRequests.insert(pair);
        logger.Write(Log::EVENT, "%s: Adding %s->%s to %s sRelatedRequests: %d", method, myName.c_str(),
                     peerName.c_str(), key.c_str(), static_cast<int>(entry.sRelatedRequests.size()));
        return RequestAlreadySubmitted;
    }
    return NoActiveRequest;
}

// Takes over the message and the mapped socket in info; the caller must not release them
// afterwards. A new entry replaces an old one as a whole, time stamp included, except for the
// related pairs.
void VpnHandshakeHandler::PutVpnRequestInfo(const SecureName& peerName, const VpnRequestInfo& info) {
    MutexLocker lock(&mRequestsMutex);
    VpnRequestInfo next = info;
    if (auto it = mVpnRequests.find(peerName); it != mVpnRequests.end()) {
        VpnRequestInfo& old = it->second;
        // The same message may be put back with a changed entry, so it is deleted only if the new
        // entry does not carry it on.
        if (old.sInitiateConnMsg != next.sInitiateConnMsg) delete old.sInitiateConnMsg;
        old.sInitiateConnMsg = nullptr;
        // A mapped socket the new entry does not take over would otherwise leak.
        if (old.sSocket != -1 && old.sSocket != next.sSocket) CloseMappedSocket(old.sSocket, old.sLocalPort);
        // Pairs parked on the old entry are merged in. Without this, names that were told
        // RequestAlreadySubmitted would lose their turn when the placeholder of
        // SendInitiateConnection is replaced.
        next.sRelatedRequests.insert(old.sRelatedRequests.begin(), old.sRelatedRequests.end());
        it->second = next;
    } else {
        mVpnRequests.emplace(peerName, next);
    }
    if (pClientServices* services = pClientServices::GetSingleton()) services->VpnConnectAttempt();
    logger.Write(Log::EVENT, "%s %s: sInitiateConnMsg: %p cookie: 0x%x", "VpnHandshakeHandler::PutVpnRequestInfo",
                 peerName.c_str(), static_cast<void*>(next.sInitiateConnMsg),
                 next.sInitiateConnMsg != nullptr ? next.sInitiateConnMsg->myCookie : 0u);
}

// Hands the message, socket and port to the caller, who must release them. An unknown peer, a
// differing cookie or an entry without a message, such as a placeholder or one already taken,
// gives a default info. The cookie ties a reply to the request now in the table rather than to an
// earlier one.
VpnHandshakeHandler::VpnRequestInfo VpnHandshakeHandler::GetVpnRequestInfo(const SecureName& peerName,
                                                                         std::uint32_t cookie) {
    static const char* method = "VpnHandshakeHandler::GetVpnRequestInfo";
    MutexLocker lock(&mRequestsMutex);
    auto it = mVpnRequests.find(peerName);
    if (it == mVpnRequests.end()) {
        logger.Write(Log::EVENT, "%s %s NOT FOUND mVpnRequests: %d", method, peerName.c_str(),
                     static_cast<int>(mVpnRequests.size()));
        return VpnRequestInfo();
    }
    VpnRequestInfo& entry = it->second;
    logger.Write(Log::EVENT, "%s %s FOUND mVpnRequests: sInitiateConnMsg: %p cookies: 0x%x vs 0x%x", method,
                 peerName.c_str(), static_cast<void*>(entry.sInitiateConnMsg),
                 entry.sInitiateConnMsg != nullptr ? entry.sInitiateConnMsg->myCookie : 0u, cookie);
    if (entry.sInitiateConnMsg == nullptr || entry.sInitiateConnMsg->myCookie != cookie) return VpnRequestInfo();
    VpnRequestInfo out = entry;
    // The entry stays so that it goes on blocking duplicates and collecting related pairs, but it
    // gives up what it owned. Otherwise a later ReleaseEntry would delete the message and close
    // the socket under the caller.
    entry.sInitiateConnMsg = nullptr;
    entry.sLocalPort = 0;
    entry.sSocket = -1;
    return out;
}

void VpnHandshakeHandler::DeleteVpnRequestInfo(const SecureName& peerName) {
    MutexLocker lock(&mRequestsMutex);
    auto it = mVpnRequests.find(peerName);
    if (it == mVpnRequests.end()) return;
    ReleaseEntry(it->second);
    mVpnRequests.erase(it);
}

// Restarts the age of the pair's request, whichever way round the names are given: an entry with
// key beta and requester alpha is found for (alpha, beta) and for (beta, alpha). Only the first
// match is touched, and with no match nothing happens.
void VpnHandshakeHandler::UpdateVpnRequest(const std::string& nameA, const std::string& nameB) {
    MutexLocker lock(&mRequestsMutex);
    const SecureName a(nameA), b(nameB);
    for (auto& [key, entry] : mVpnRequests) {
        if ((entry.sRequesterName == a && key == b) || (entry.sRequesterName == b && key == a)) {
            entry.sTime = Now();
            return;
        }
    }
}

void VpnHandshakeHandler::ReceivedInitialVpnRequestReply(const SecureName& peerName) {
    MutexLocker lock(&mRequestsMutex);
    // Moves the entry from the short limit to the long one in IsActive. Its time stamp is left
    // alone, so the age still counts from the request or its last update.
    if (auto it = mVpnRequests.find(peerName); it != mVpnRequests.end()) it->second.sReplyReceived = true;
}

void VpnHandshakeHandler::ClearStaleVpnRequests() {
    {
        MutexLocker lock(&mRequestsMutex);
        for (auto it = mVpnRequests.begin(); it != mVpnRequests.end();) {
            const long long age = AgeMs(it->second.sTime);
            // kStaleMs governs removal from the table, separately from the limits in IsActive that
            // decide whether an entry blocks new requests.
            if (age <= kStaleMs) {
                ++it;
                continue;
            }
            VpnRequestInfo& entry = it->second;
            // The audit record needs our own name: for a request we initiated that is the
            // requester, for one from the peer it is the requested name. The reference points into
            // the entry, so it must be used before the erase below.
            const SecureName& me = entry.sInitiator ? entry.sRequesterName : entry.sRequestedName;
            LogStaleVpnRequestMessages(me, it->first, static_cast<std::uint32_t>(age));
            ReleaseEntry(entry);
            logger.Write(Log::INFO, "ClearStaleVpnRequests: %s", it->first.c_str());
            it = mVpnRequests.erase(it);
        }
    }
    // Link requests have their own mutex, taken here after this function has left the scope of
    // mRequestsMutex. A caller such as CheckVpnRequests may still hold that one, so the order is
    // requests first, then link requests; do not take them the other way round.
    SweepLinkRequests();
}

void VpnHandshakeHandler::ClearAllVpnRequests() {
    MutexLocker lock(&mRequestsMutex);
    for (auto& [key, entry] : mVpnRequests) {
        ReleaseEntry(entry);
        logger.Write(Log::EVENT, "ClearAllVpnRequests: %s", key.c_str());
    }
    mVpnRequests.clear();
}

// Ends the peer's request and first works off the pairs parked on it. With a socket, each pair is
// asked for as a name-pair change on that link; with null, the pairs are dropped and only the
// entry is removed.
void VpnHandshakeHandler::ProcessVpnRequestInfo(const SecureName& peerName, VpnSocket* socket) {
    ClearStaleVpnRequests();
    for (;;) {
        std::set<SecureNamePair> pairs;
        {
            MutexLocker lock(&mRequestsMutex);
            if (auto it = mVpnRequests.find(peerName); it != mVpnRequests.end()) {
                // The set is swapped out under the lock and worked off without it, so
                // RequestNamePairChange never runs while this function holds the table. Pairs
                // parked in the meantime land in the emptied set and are picked up by the next
                // round.
                pairs.swap(it->second.sRelatedRequests);
                logger.Write(Log::STATUS, "ProcessVpnRequestInfo(%s): Requesting NamePairs: %d", peerName.c_str(),
                             static_cast<int>(pairs.size()));
            }
            // The empty check and the deletion share one lock, so no pair can be parked between
            // them and vanish with the entry. A peer without an entry also ends here.
            if (pairs.empty()) {
                DeleteVpnRequestInfo(peerName);
                return;
            }
        }
        if (socket == nullptr) continue;
        for (const SecureNamePair& pair : pairs) {
            logger.Write(Log::EVENT, "ProcessVpnRequestInfo: Requesting remote NamePair change: %s->%s",
                         pair.first.c_str(), pair.second.c_str());
            RequestNamePairChange(socket, pair.first, pair.second);
        }
    }
}

std::size_t VpnHandshakeHandler::VpnRequestCount() {
    MutexLocker lock(&mRequestsMutex);
    return mVpnRequests.size();
}

// Copies the entry without taking anything over: the message pointer and socket in out still
// belong to the table. They must not be released by the caller, and the pointer can go stale as
// soon as another thread replaces or removes the entry.
bool VpnHandshakeHandler::PeekVpnRequestInfo(const SecureName& peerName, VpnRequestInfo& out) {
    MutexLocker lock(&mRequestsMutex);
    auto it = mVpnRequests.find(peerName);
    if (it == mVpnRequests.end()) return false;
    out = it->second;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Connect messages

void VpnHandshakeHandler::AddConnectMessage(const SecureName& peerName, const AuditMessage& message) {
    MutexLocker lock(&mConnectMessagesMutex);
    mConnectMessages[peerName].push_back(message);
}

void VpnHandshakeHandler::AddConnectMessage(const SecureName& myName, const SecureName& peerName,
                                            const std::string& text) {
    // Stamped with the handler's own clock, because CheckConnectMessages measures the age of an
    // attempt from its first record. The peer name is the key, so attempts from several local
    // names to one peer share a list.
    AddConnectMessage(peerName, AuditMessage("VpnConnect", Now(), myName, peerName, text));
}

// Writes the peer's records but keeps them; callers that are finished with them erase them
// afterwards. The mutex is held while writing, so the list cannot change in the middle.
void VpnHandshakeHandler::LogConnectMessages(Log& log, const SecureName& peerName) {
    MutexLocker lock(&mConnectMessagesMutex);
    auto it = mConnectMessages.find(peerName);
    if (it == mConnectMessages.end()) return;
    // One block: the records go out as one write so that no other line interleaves.
    std::string block = "---- Begin ----";
    log.WriteStr(Log::AUDIT, block);
    for (const AuditMessage& record : it->second) record.LogMessage(log);
    log.WriteStr(Log::AUDIT, "----- End -----");
}

void VpnHandshakeHandler::ClearConnectMessages(const SecureName& peerName) {
    MutexLocker lock(&mConnectMessagesMutex);
    mConnectMessages.erase(peerName);
}

// Closes an earlier attempt that left records behind. If the oldest is at least
// kConnectionMessagesMinAgeMs old, a failure line is added, the list is written to the audit log
// and removed, and the result is true. Younger records belong to an attempt that may still succeed
// and are left alone.
bool VpnHandshakeHandler::CheckConnectMessages(const SecureName& myName, const SecureName& peerName) {
    MutexLocker lock(&mConnectMessagesMutex);
    auto it = mConnectMessages.find(peerName);
    if (it == mConnectMessages.end() || it->second.empty()) return false;
    // The list is in order of arrival, so its front marks the start of the attempt.
    const long long age = AgeMs(it->second.front().GetTime());
    if (age < kConnectMessagesMinAgeMs) return false;
    it->second.emplace_back("VpnConnect", Now(), myName, peerName,
                            "CONNECTION FAILED after " + std::to_string(age) + " ms");
    LogConnectMessages(auditLogger, peerName);
    mConnectMessages.erase(peerName);
    return true;
}

void VpnHandshakeHandler::LogStaleVpnRequestMessages(const SecureName& myName, const SecureName& peerName,
                                                     std::uint32_t ms) {
    // Runs with the identity locked, and that lock comes before mConnectMessagesMutex. If the
    // identity cannot be had, nothing is written and the records stay in the table.
    WithIdentity(myName, [&] {
        MutexLocker lock(&mConnectMessagesMutex);
        AddConnectMessage(myName, peerName, "VPN Request failed after " + std::to_string(ms) + " ms");
        LogConnectMessages(auditLogger, peerName);
        mConnectMessages.erase(peerName);
    });
}

std::vector<AuditMessage> VpnHandshakeHandler::GetConnectMessages(const SecureName& peerName) {
    MutexLocker lock(&mConnectMessagesMutex);
    auto it = mConnectMessages.find(peerName);
    return it == mConnectMessages.end() ? std::vector<AuditMessage>() : it->second;
}

// Hands the attempt's records on to the link's parameters, in order, and removes them here. They
// will then not be reported as a failed attempt by CheckConnectMessages.
void VpnHandshakeHandler::MoveConnectMessages(const SecureName& peerName, VpnLinkParams& params) {
    MutexLocker lock(&mConnectMessagesMutex);
    auto it = mConnectMessages.find(peerName);
    if (it == mConnectMessages.end()) return;
    for (const AuditMessage& record : it->second) params.AddConnectMessageInfo(record);
    mConnectMessages.erase(it);
}

// ---------------------------------------------------------------------------------------------
// Link requests

std::uint32_t VpnHandshakeHandler::GenerateCookie() {
    std::uint32_t cookie = 0;
    MutexLocker lock(&mLinkRequestsMutex);
    // Drawn again while a stored link request has the same cookie, because the cookie is the key
    // of that table. The draw itself reserves nothing; the cookie counts as taken only after
    // AddLinkRequest.
    do {
        cookie = DrawCookie();
    } while (mLinkRequests.count(cookie) != 0);
    return cookie;
}

std::uint32_t VpnHandshakeHandler::DrawCookie() {
    std::uint32_t cookie = 0;
    OsUtils::Random(reinterpret_cast<unsigned char*>(&cookie), sizeof(cookie));
    return cookie;
}

void VpnHandshakeHandler::SweepLinkRequests() {
    MutexLocker lock(&mLinkRequestsMutex);
    std::erase_if(mLinkRequests, [](const auto& entry) { return AgeMs(entry.second.sAddedTime) > kStaleMs; });
}

void VpnHandshakeHandler::AddLinkRequest(std::uint32_t cookie, const VpnLinkParams& params) {
    MutexLocker lock(&mLinkRequestsMutex);
    // Replacing the parameters of a known cookie does not grow the table, so room is made only for
    // a new one. Expired requests go first; if that is not enough, the oldest are dropped until
    // one place is free. A new request is thus always accepted.
    if (mLinkRequests.count(cookie) == 0 && mLinkRequests.size() >= kMaxLinkRequests) {
        SweepLinkRequests();
        while (mLinkRequests.size() >= kMaxLinkRequests) {
            auto oldest = std::min_element(mLinkRequests.begin(), mLinkRequests.end(), [](const auto& a, const auto& b) {
                return a.second.sAddedTime < b.second.sAddedTime;
            });
            logger.Write(Log::WARNING, "VpnHandshakeHandler::AddLinkRequest: table full, dropping 0x%x",
                         oldest->first);
            mLinkRequests.erase(oldest);
        }
    }
    LinkRequest& entry = mLinkRequests[cookie];
    entry.sLinkParams = params;
    // Adding the same cookie again renews its time, which puts it last in line for both expiry and
    // eviction.
    entry.sAddedTime = Now();
}

// Returns a copy on the heap that the caller must delete, or null. A copy is needed because the
// stored entry may be evicted or replaced once the mutex is released.
VpnLinkParams* VpnHandshakeHandler::FindLinkRequest(std::uint32_t cookie) {
    MutexLocker lock(&mLinkRequestsMutex);
    auto it = mLinkRequests.find(cookie);
    return it == mLinkRequests.end() ? nullptr : new VpnLinkParams(it->second.sLinkParams);
}

void VpnHandshakeHandler::DeleteLinkRequest(std::uint32_t cookie) {
    MutexLocker lock(&mLinkRequestsMutex);
    mLinkRequests.erase(cookie);
}

// Takes the parameters out: the entry is erased, so a cookie yields its parameters only once. If
// it is unknown, out is left unchanged. FindLinkRequest is the variant that keeps the entry.
bool VpnHandshakeHandler::GetLinkParams(std::uint32_t cookie, VpnLinkParams& out) {
    MutexLocker lock(&mLinkRequestsMutex);
    auto it = mLinkRequests.find(cookie);
    if (it == mLinkRequests.end()) return false;
    out = it->second.sLinkParams;
    mLinkRequests.erase(it);
    return true;
}

std::size_t VpnHandshakeHandler::LinkRequestCount() {
    MutexLocker lock(&mLinkRequestsMutex);
    return mLinkRequests.size();
}

void VpnHandshakeHandler::AdvanceRelay(const std::string& local) { RequestRelayList(SecureName(local)); }

// ---------------------------------------------------------------------------------------------
// Initiator

bool VpnHandshakeHandler::SendMessageOnSocket(const BaseMessage& message, Socket* socket, const SecureName&,
                                              const SecureName&, bool tcpFirst) {
    // Only a connect-server link can carry the message. A null socket fails the cast just as
    // another socket type does, so both end in the same error and false.
    auto* cs = dynamic_cast<pCSSocket*>(socket);
    if (cs == nullptr) {
        logger.Write(Log::ERR, "SendMessageOnSocket: %s not sent, no connect-server link", message.TypeToStr().c_str());
        return false;
    }
    logger.Write(Log::EVENT, "Sending message on CSSocket to %s", cs->GetRemoteName().c_str());
    return cs->SendMessage(message, tcpFirst ? Socket::TRANSPORT_TCP : Socket::TRANSPORT_UDP);
}

bool VpnHandshakeHandler::SendMessageOnSocket(const BaseMessage& message, BaseThread* socket,
                                              const std::string& local, const std::string& remote) {
    // Prefers TCP. A thread that is not a Socket becomes null in the cast and is reported by the
    // overload above.
    return SendMessageOnSocket(message, dynamic_cast<Socket*>(socket), SecureName(local), SecureName(remote), true);
}

void VpnHandshakeHandler::SendInitiateConnection(Socket* socket, const std::string& myNameText,
                                                 const std::string& peerNameText, std::list<AddressBlock> addresses,
                                                 const tav::IPAddr& oldRemoteVpnAddress, bool tcpFirst) {
    static const char* method = "VpnHandshakeHandler::SendInitiateConnection";
    const SecureName myName(myNameText), peerName(peerNameText);
    VpnNatResults* nat = VpnNatResults::Get();

    // 1. Readiness.
    const auto* secure = dynamic_cast<const SslSocket*>(socket);
    // Only an SslSocket has a handshake state to wait for. Any other type, and null too, passes
    // here; SendMessageOnSocket has the final say on whether it can be used.
    const bool socketReady = secure == nullptr || secure->GetState() == SslSocket::SSL_SOCKET_READY;
    const bool natReady = nat->AnalysisComplete();
    if (!socketReady || !natReady) {
        // The count runs over all pairs, and only every kNotReadyLogEvery-th refusal is logged.
        // Nothing has been entered in the request table yet, so a later call starts afresh.
        const std::uint32_t count = ++mNotReadyCount;
        if (count % kNotReadyLogEvery == 0)
            logger.Write(Log::EVENT, "%s: Platform Not Ready: %s%s", method,
                         socketReady ? "" : "Connect Server NOT COnnected, ", natReady ? "" : "Waiting on NatTest");
        return;
    }
    logger.Write(Log::STATUS, "%s: NamePair: %s->%s", method, myName.c_str(), peerName.c_str());

    // 2. An existing tunnel of the pair, the tunnel limit.
    VpnTunnelTable* table = VpnTunnelTable::Get();
    if (table != nullptr && table->HasNamePair(myName, peerName)) {
        logger.Write(Log::EVENT, "%s: NamePair exists: %s->%s", method, myName.c_str(), peerName.c_str());
        return;
    }
    if (table != nullptr && table->TunnelLimitReached()) {
        AuditMessage("VpnConnect", Now(), myName, peerName, "InitiateConnection not sent - Export tunnel limit reached.")
            .LogMessage(auditLogger);
        logger.Write(Log::EVENT, "%s: Tunnel limit reached: %s->%s", method, myName.c_str(), peerName.c_str());
        return;
    }

    // 3. The request table.
    {
        // The check and the placeholder must be one step: with the lock released between them, two
        // threads could both see NoActiveRequest and send twice. The placeholder has no message or
        // socket yet, but it already blocks duplicates and collects related pairs while the
        // message is being built.
        MutexLocker lock(&mRequestsMutex);
        switch (CheckVpnRequests(myName, peerName, false)) {
            case NoActiveRequest:
                PutVpnRequestInfo(peerName, VpnRequestInfo(0, -1, myName, peerName, nullptr, true));
                break;
            case RequestAlreadySubmitted: return;
            // Both devices may have asked at the same moment, and the name order lets just one go
            // on. Between alpha and beta, alpha tests beta < alpha, which is false, and sends;
            // beta tests alpha < beta, which is true, and returns. Both sides must compare the
            // same way, hence the plain string comparison.
            case ActiveVpnRequestByMe:
                // The device whose name sorts first keeps its request; equal names send.
                if (static_cast<const std::string&>(peerName) < static_cast<const std::string&>(myName)) return;
                logger.Write(Log::EVENT, "%s: Status: ActiveVpnRequestByMe, %s < %s ... continuing to send", method,
                             myName.c_str(), peerName.c_str());
                break;
            case RequestQueueFull:
                logger.Write(Log::EVENT, "%s: RequestQueue is full: %s->%s", method, myName.c_str(), peerName.c_str());
                return;
        }
    }

    // Done only after the duplicate checks, so a request that is held back leaves the address
    // alone, and before GetInUseAddresses below, so the message does not list the old address as
    // taken.
    if (oldRemoteVpnAddress.IsValid()) DeleteInUseAddress(oldRemoteVpnAddress);

    // 4. The request.
    auto message = std::make_unique<InitiateConnection>();
    message->myCommonName = myName;
    message->mSymmetricKeyLength = GetSymmetricKeyLength(myName);
    // An empty list means that the caller has no particular address block in mind, and all our
    // private addresses are offered. SendInitiateReconnect passes the block of the former link
    // instead.
    if (addresses.empty()) {
        message->PutMyAddresses(GetMyPrivateAddresses());
    } else {
        message->myAddresses = std::move(addresses);
    }
    message->myPortForwardTcpPort = PortForwardTcpPort();
    message->myPortForwardUdpPort = PortForwardUdpPort();
    message->myPortForwardIP = PortForwardIp();
    message->mGatewayMac = GatewayMac();
    message->inUseAddress = GetInUseAddresses();
    const bool forceRelay = NetworkAdapter::forceRelay;
    const tav::IPAddr primary = PrimaryAddress();
    // Left unset when a relay is forced, so that the peer gets no primary address from us; the
    // mapping below stays empty for the same reason.
    if (!forceRelay) message->myPrimaryIP = primary;
    message->myPrimaryMAC = HardwareAddressId();
    message->requestedPeerName = peerName;
    message->myPort = ListenerTcpPort();
    // The reply is matched to this request by the cookie; see GetVpnRequestInfo.
    message->myCookie = GenerateCookie();
    message->mSupportNewUdpRelaySocket = true;
    message->mMaxUdpSize = nat->GetMaxUdpSize();
    logger.Write(Log::STATUS, "%s: for %s, force relay: %s", method, peerName.c_str(), TF(forceRelay));

    // 5. The NAT mapping.
    VpnNatResults::Mapping mapping;
    const std::uint32_t natStatus = nat->GetNatStatus();
    // A mapping is only asked for when it can be of use: no forced relay, a NAT that keeps one
    // mapping for all destinations, and a local port left to bind. Otherwise the request still
    // goes out, with an empty NAT address and port.
    if (!forceRelay && (natStatus & VpnNatResults::NAT_ENDPOINT_INDEPENDENT) != 0 && Socket::AvailablePorts() != 0) {
        mapping = nat->GetMyMapping(primary, false);
        // Without a usable result the attempt ends, and the placeholder is deleted too, so the
        // next call for this peer is not taken for a duplicate.
        if (!mapping.ok) {
            CloseMappedSocket(mapping.fd, mapping.localPort);
            logger.Write(Log::ERR, "%s: DeleteVpnRequest - No relay found: %s->%s", method, myName.c_str(),
                         peerName.c_str());
            DeleteVpnRequestInfo(peerName);
            return;
        }
        // Called before this attempt adds its first record, so that leftovers of an earlier
        // attempt are written out as failed instead of mixing with the new ones.
        CheckConnectMessages(myName, peerName);
        // A good result without a socket ends this call with nothing sent. The placeholder stays,
        // so repeated calls for the pair are held back until it ages out.
        if (mapping.fd == -1) {
            AddConnectMessage(myName, peerName, "UDP NAT NOT available");
            logger.Write(Log::EVENT, "%s: UDP NAT not available: %s->%s", method, myName.c_str(), peerName.c_str());
            return;
        }
        AddConnectMessage(myName, peerName, "UDP NAT available");
        logger.Write(Log::EVENT, "%s: Check mapping: %s->%s localPort: %d", method, myName.c_str(), peerName.c_str(),
                     mapping.localPort);
    } else {
        AddConnectMessage(myName, peerName, "UDP NAT NOT supported");
        logger.Write(Log::EVENT, "%s: UDP NAT not supported: %s->%s", method, myName.c_str(), peerName.c_str());
        mapping = VpnNatResults::Mapping();
    }
    message->mNatIpAddr = mapping.publicAddress;
    message->mNatUdpPort = mapping.publicPort;
    message->mNatCallerPreferred = (natStatus & VpnNatResults::NAT_CALLER_PREFERRED) != 0;

    AddConnectMessage(myName, peerName, "Sent InitiateConnection");
    logger.Write(Log::EVENT, "%s: Sent InitiateConnection: %s->%s, force relay: %s", method, myName.c_str(),
                 peerName.c_str(), TF(forceRelay));
    // Time and id are copied before the send because the message passes to the table right after
    // it. From then on another thread may take or delete it, while the security record below still
    // needs both.
    const TimeClass now = Now();
    const tav::UUID uuid = message->mUuid;

    // 6. Send; the entry takes the message and the mapped socket.
    if (SendMessageOnSocket(*message, socket, myName, peerName, tcpFirst)) {
        // Replaces the placeholder and restarts the entry's age at the time of sending. The
        // message is released from its unique_ptr only here, so on every other path it is freed
        // automatically.
        MutexLocker lock(&mRequestsMutex);
        PutVpnRequestInfo(peerName,
                          VpnRequestInfo(mapping.localPort, mapping.fd, myName, peerName, message.release(), true));
    } else {
        // The table never learned of this socket, so nobody else would close it or return its
        // port.
        CloseMappedSocket(mapping.fd, mapping.localPort);
    }
    // The request's record (stamped when the request was made ready) is written once the
    // request is on its way: the certificate's description and the public-address probe it
    // needs are not the request's, and would otherwise hold it back.
    LogSecurityEvent(SIEM_Connection_Request(uuid, now, CertDescription(myName), myName, primary.GetStr(),
                                           GetMyPublicAddress(false).GetStr(), peerName));
}

void VpnHandshakeHandler::SendInitiateReconnect(Socket* socket, const std::string& myName,
                                                const std::string& peerName, const tav::IPAddr& localVpnAddress,
                                                const tav::IPAddr& remoteVpnAddress, bool tcpFirst) {
    static const char* method = "VpnHandshakeHandler::SendInitiateReconnect";
    if (socket == nullptr) return;
    logger.Write(Log::STATUS, "%s: %s -> %s", method, myName.c_str(), peerName.c_str());
    const auto* secure = dynamic_cast<const SslSocket*>(socket);
    if (secure != nullptr && secure->GetState() != SslSocket::SSL_SOCKET_READY) {
        logger.Write(Log::ERR, "%s: Socket not ready.", method);
        return;
    }
    // If no block is found for the local address, the list stays empty and SendInitiateConnection
    // offers all private addresses instead.
    std::list<AddressBlock> blocks;
    if (AddressBlock block; FindPrivateAddress(localVpnAddress, block)) blocks.push_back(block);
    // Removed here whatever becomes of the request, whereas SendInitiateConnection removes it only
    // after its own checks have let the request through.
    if (remoteVpnAddress.IsValid()) DeleteInUseAddress(remoteVpnAddress);
    SendInitiateConnection(socket, myName, peerName, std::move(blocks), remoteVpnAddress, tcpFirst);
}

// The stored result is reused as long as the primary address is the same; force or a changed
// primary address starts a new probe. A probe without a socket returns the last known public
// address, which is invalid if no probe has succeeded yet.
tav::IPAddr VpnHandshakeHandler::GetMyPublicAddress(bool force) {
    static const char* method = "VpnHandshakeHandler::GetMyPublicAddress";
    MutexLocker lock(&PublicAddressMutex());
    const tav::IPAddr primary = NetworkAdapter::GetPrimaryIPAddress(false);
    if (!force && gProbePublicIP.IsValid() && primary == gProbePrimaryIP) return gProbePublicIP;
    gProbePrimaryIP = primary;
    VpnNatResults::Mapping mapping = VpnNatResults::Get()->GetMyMapping(primary, true);
    logger.Write(Log::EVENT, "%s: localSrc: %s@%d natSrc: %s@%d", method, primary.GetStr().c_str(), mapping.localPort,
                 mapping.publicAddress.GetStr().c_str(), mapping.publicPort);
    if (mapping.fd == -1) return gProbePublicIP;
    logger.Write(Log::ERR, "%s: %s", method, mapping.publicAddress.GetStr().c_str());
    // Only the address is wanted, so the probe's socket and port are given back at once.
    CloseMappedSocket(mapping.fd, mapping.localPort);
    gProbePublicIP = mapping.publicAddress;
    return gProbePublicIP;
}

// ---------------------------------------------------------------------------------------------
// Neighbours

std::set<AddressBlock> VpnHandshakeHandler::GetMyPrivateAddresses() {
    return PrivateAddressManager::GetSingleton()->GetMyPrivateAddresses();
}

std::set<tav::IPAddr> VpnHandshakeHandler::GetInUseAddresses() {
    PrivateAddressManager* pam = PrivateAddressManager::GetSingleton();
    // Outdated entries are cleaned out first, because the list goes to the peer and each address
    // in it is one less to choose from.
    pam->CleanUpInUseAddresses();
    std::set<tav::IPAddr> out;
    pam->GetInUseAddresses(out);
    return out;
}

void VpnHandshakeHandler::DeleteInUseAddress(const tav::IPAddr& remote) {
    PrivateAddressManager::GetSingleton()->DeleteInUseAddress(remote);
}

void VpnHandshakeHandler::DeleteInUseAddressesWithThisMac(const MacAddress& mac) {
    PrivateAddressManager::GetSingleton()->DeleteInUseAddressesWithThisMac(mac);
}

void VpnHandshakeHandler::AddInUseAddress(const tav::IPAddr& remote, const tav::IPAddr& local, const MacAddress& mac) {
    // The route tool runs on the route queue: this thread goes on to the set-up's next message.
    PrivateAddressManager::GetSingleton()->AddInUseAddressRouteQueued(remote, local, mac);
}

void VpnHandshakeHandler::ReserveInUseAddress(const tav::IPAddr& remote) { PendingRoutes::Shared().Mark(remote); }

void VpnHandshakeHandler::EndInUseReservation(const tav::IPAddr& remote) { PendingRoutes::Shared().Done(remote); }

bool VpnHandshakeHandler::CreateAddress(const std::list<AddressBlock>& peerBlocks,
                                        const std::set<tav::IPAddr>& peerInUse) {
    return PrivateAddressManager::GetSingleton()->CreateAddress(peerBlocks, peerInUse);
}

bool VpnHandshakeHandler::FindPrivateAddress(const tav::IPAddr& address, AddressBlock& out) {
    return PrivateAddressManager::GetSingleton()->FindPrivateAddress(address, out);
}

// Without registered client services the answer is no, as in the yes-or-no queries that follow, so
// no connection is allowed before start-up has finished.
bool VpnHandshakeHandler::ConnectionAllowed(const SecureName& local, const SecureName& peer, bool allowBypass) {
    pClientServices* services = pClientServices::GetSingleton();
    return services != nullptr && services->ConnectionAllowed(local, peer, allowBypass);
}

bool VpnHandshakeHandler::IsMyPeer(const SecureName& local, const SecureName& peer) {
    pClientServices* services = pClientServices::GetSingleton();
    return services != nullptr && services->IsMyPeer(local, peer);
}

bool VpnHandshakeHandler::IsMobileDevice(const SecureName& peer) {
    pClientServices* services = pClientServices::GetSingleton();
    return services != nullptr && services->IsMobileDevice(peer);
}

bool VpnHandshakeHandler::CheckHwAddr(const HwAddrCheck& check, const tav::IPAddr& localAddress,
                                      const tav::IPAddr& remoteAddress, std::uint16_t port,
                                      const MacAddress& expectedMac, const tav::IPAddr& natAddress, bool mobile) {
    pClientServices* services = pClientServices::GetSingleton();
    return services != nullptr &&
           services->CheckHwAddr(check, localAddress, remoteAddress, port, expectedMac, natAddress, mobile);
}

void VpnHandshakeHandler::RequestDisconnect(const SecureName& peer) {
    if (pClientServices* services = pClientServices::GetSingleton()) services->RequestDisconnect(peer);
}

// Runs the function only while the identity is locked. The locker lives until after run returns,
// which keeps the identity from being deleted meanwhile. False means that run was not called,
// because there are no services or no such identity.
bool VpnHandshakeHandler::WithIdentity(const SecureName& name, const std::function<void()>& run) {
    pClientServices* services = pClientServices::GetSingleton();
    if (services == nullptr) return false;
    pIdentityInfo::IdentityDeleteLocker locker;
    if (services->GetLockedIdentity(name, locker) == nullptr) return false;
    run();
    return true;
}

bool VpnHandshakeHandler::IsRegistered(const SecureName& name) {
    return CSSocketManager::GetSingleton()->IsRegistered(name);
}

std::uint16_t VpnHandshakeHandler::GetSymmetricKeyLength(const SecureName& name) {
    pClientServices* services = pClientServices::GetSingleton();
    // The default length stands in when there are no client services, so the message always
    // carries a key length. The port getters below use 0 for the same case.
    return services != nullptr ? services->GetSymmetricKeyLength(name) : InitiateConnection::kDefaultSymmetricKeyLength;
}

std::uint16_t VpnHandshakeHandler::ListenerTcpPort() {
    pClientServices* services = pClientServices::GetSingleton();
    return services != nullptr ? services->mVpnTcpPort : 0;
}

std::uint16_t VpnHandshakeHandler::ListenerUdpPort() {
    pClientServices* services = pClientServices::GetSingleton();
    return services != nullptr ? services->mVpnUdpPort : 0;
}

std::uint16_t VpnHandshakeHandler::PortForwardTcpPort() {
    pClientServices* services = pClientServices::GetSingleton();
    return services != nullptr ? services->mPortForwardTcpPort : 0;
}

std::uint16_t VpnHandshakeHandler::PortForwardUdpPort() {
    pClientServices* services = pClientServices::GetSingleton();
    return services != nullptr ? services->mPortForwardUdpPort : 0;
}

tav::IPAddr VpnHandshakeHandler::PortForwardIp() {
    pClientServices* services = pClientServices::GetSingleton();
    return services != nullptr ? services->mPortForwardIp : tav::IPAddr();
}

bool VpnHandshakeHandler::GetMyRelay(const SecureName& me, IpDestination& out) {
    out = pClientServices::GetSingleton()->GetMyRelay(me, false);
    // A default-constructed destination means that no relay is known; out is overwritten in that
    // case too.
    return !(out == IpDestination());
}

void VpnHandshakeHandler::RequestRelayList(const SecureName& me) { ConnectLinkHost::Get()->RequestRelayList(me); }

unsigned int VpnHandshakeHandler::IgnorePublicAddressSetting() {
    // Asked at every InitiateConnection; reading and parsing the settings file each time was a
    // good part of the responder's work before its first answer.
    static KeptRegistryULong& setting = *new KeptRegistryULong(kConnectionKey, kIgnorePublicAddressValue, 0);
    return setting.Get(BaseOsUtils::GetDefaultHKey());
}

tav::IPAddr VpnHandshakeHandler::PrimaryAddress() { return NetworkAdapter::GetPrimaryIPAddress(true); }

MacAddress VpnHandshakeHandler::HardwareAddressId() { return NetworkAdapter::GetPrimaryHWAddressId(); }

MacAddress VpnHandshakeHandler::GatewayMac() {
    tav::IPAddr gateway;
    MacAddress mac;
    NetworkAdapter::GetDefaultGateway(gateway, mac);
    return mac;
}

bool VpnHandshakeHandler::CheckTcpAccess(const tav::IPAddr& address, std::uint16_t port, std::uint32_t limitMs) {
    return GenericTcp::CheckAccess(address, port, limitMs);
}

void VpnHandshakeHandler::ExcludeRoute(const tav::IPAddr& address) {
    // Excludes exactly one IPv4 host, since a prefix of 32 leaves no free bits. Without a VPN
    // adapter there is no route to exclude and the call does nothing.
    if (NetworkAdapter* vpn = NetworkAdapter::FindVpnAdapter())
        vpn->_AddRouteExclusion(AddressBlock(address, 32u), true);
}

void VpnHandshakeHandler::RequestNamePairChange(VpnSocket* socket, const SecureName& from, const SecureName& to) {
    if (socket == nullptr) return;
    socket->RequestNamePairChange(from, to, nullptr);
}

VpnSocket* VpnHandshakeHandler::NewVpnSocket(const VpnLinkParams& params, int mode, std::uint16_t port, bool tcpOnly,
                                             std::uint32_t natMode) {
    // natMode arrives as a plain number and is cast unchecked, so callers must pass a value of
    // VpnSocket::NatMode.
    return new VpnSocket(false, params, mode, port, tcpOnly, static_cast<VpnSocket::NatMode>(natMode));
}

bool VpnHandshakeHandler::ConnectVpnSocket(VpnSocket* socket, const tav::IPAddr& address, std::uint16_t port) {
    return socket != nullptr && socket->Connect(address, port);
}

bool VpnHandshakeHandler::ConnectVpnSocket(VpnSocket* socket, const IpDestination& relay) {
    return socket != nullptr && socket->Connect(relay);
}

std::string VpnHandshakeHandler::CertDescription(const SecureName& name) {
    CertificateInfo own(name, 0, CertStore::kMyStore);
    // The description is extracted only if the constructor has not already filled in the name; the
    // result may still be empty.
    if (own.mOrgShortName.empty()) own.ExtractDescriptionInfo();
    return own.mOrgShortName;
}

void VpnHandshakeHandler::LogSecurityEvent(const SIEM_Log_Message& record) { SIEMlogger.Log(record); }

void VpnHandshakeHandler::WriteConnectionException(const tav::UUID& uuid, const SecureName& me,
                                                   const SecureName& other, int code, const std::string& text) {
    // One reading of the clock serves both time fields of the record, so they cannot differ. The
    // certificate description looked up is that of our own name, not the peer's.
    const TimeClass now = Now();
    LogSecurityEvent(
        SIEM_Connection_Exception(uuid, now, CertDescription(me), me, "0", other, "0", "0", false, now, code, text));
}
