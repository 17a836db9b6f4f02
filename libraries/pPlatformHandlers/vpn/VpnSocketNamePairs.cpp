// One VPN link serves every (local name, remote name) pair of the two devices it joins: a
// further pair is asked for over the live link (NewVpnNamePair) instead of a second link being
// built, and the peer may move its end of the link to another of its names (NewVpnSource).
//
// mNamePairRequests holds the time each pair was asked for by this side (until its answer) or
// granted to the peer (for the link's life); the windows below count whole seconds of the link's
// clock. Callers waiting for an answer sit in mNamePairConditions with this link's reference to
// their condition; the answer, or the link's end, lets them go.

#include "VpnSocket.h"

#include "DomainName.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NewVpnNamePair.h"
#include "NewVpnNamePairReply.h"
#include "NewVpnSource.h"
#include "NewVpnSourceReply.h"
#include "ReleasableCondition.h"
#include "SignedMessage.h"
#include "VpnTunnelTable.h"
#include "pClientServices.h"

namespace {

// CheckCallBack gets this in place of the link's address when the peer refuses a pair or its
// answer comes too late.
tav::IPAddr NoAddress() {
    tav::IPAddr none;
    none.PutIPv4(0, 0, 0, 0);
    return none;
}

}  // namespace

// Only the mSeconds fields are subtracted, so a test of "> n" first passes at n + 1 and a stamp
// exactly n old still counts as within the window.
long long VpnSocket::ElapsedSeconds(const TimeClass& t) { return Now().mSeconds - t.mSeconds; }

// Exactly one signature is accepted: none or two fail, and the size test also keeps front() off an
// empty list. Names are compared as DomainName values rather than as plain strings.
bool VpnSocket::SignedFor(const SignedMessage& message, const SecureName& name) {
    return message.isValidSignature && message.signatures.size() == 1 &&
           DomainName(message.signatures.front().GetSigner()) == DomainName(name);
}

bool VpnSocket::IsAnIdentity(const SecureName& name) { return pClientServices::GetSingleton()->IsAnIdentity(name); }

// RequestNamePairChange passes allowBypass as true for a pair this side asks for; the two handlers
// that decide on the peer's wishes pass false.
bool VpnSocket::ConnectionAllowed(const SecureName& local, const SecureName& remote, bool allowBypass) {
    return pClientServices::GetSingleton()->ConnectionAllowed(local, remote, allowBypass);
}

bool VpnSocket::IsMyPeer(const SecureName& local, const SecureName& remote) {
    return pClientServices::GetSingleton()->IsMyPeer(local, remote);
}

void VpnSocket::UpdateGui() { pClientServices::GetSingleton()->UpdateGui(); }

// UDP may drop a datagram, so the message goes out kNamePairUdpCopies times and the handlers have
// to cope with repeats. Over TCP one copy is enough.
void VpnSocket::SendNamePairMessage(const BaseMessage& message, bool overTcp) {
    if (overTcp) {
        SendMessage(message, TRANSPORT_TCP);
        return;
    }
    for (int i = 0; i < kNamePairUdpCopies; ++i) SendMessage(message, TRANSPORT_UDP);
}

// An empty name leaves that side as it is; HandleNewVpnSource relies on this to change the remote
// name alone. Both copies of the parameters change under one lock so that they agree. The callers
// here already hold mNamePairMutex, so code holding mPeerAddressMutex must not go on to take
// mNamePairMutex.
void VpnSocket::PutNamePairNames(const SecureName& local, const SecureName& remote) {
    MutexLocker lock(&mPeerAddressMutex);
    if (!remote.empty()) {
        mLinkParams.remoteCommonName = remote;
        mVpnLinkParams->remoteCommonName = remote;
    }
    if (!local.empty()) {
        mLinkParams.myCommonName = local;
        mVpnLinkParams->myCommonName = local;
    }
}

void VpnSocket::RequestNamePairChange(const SecureName& local, const SecureName& remote,
                                      ReleasableCondition* condition) {
    // When this test ends the request, nothing is sent, so the caller is let go at once instead of
    // waiting for an answer that cannot come.
    if (CheckTimeout(true)) {
        if (condition != nullptr) condition->Signal(kNamePairAnsweredBit);
        return;
    }
    logger.Write(Log::ERR, "RequestNamePairChange: %s -> %s", local.c_str(), remote.c_str());
    const SecureNamePair pair(local, remote);
    bool waits = false;
    {
        MutexLocker lock(&mNamePairMutex);
        const auto it = mNamePairRequests.find(pair);
        // A pair is due when it has no record or its record is older than
        // kNamePairResendAfterSecs. A due pair that fails the identity or permission test below
        // enters neither branch and is signalled at the end.
        const bool due = it == mNamePairRequests.end() || ElapsedSeconds(it->second) > kNamePairResendAfterSecs;
        if (due && IsAnIdentity(local) && ConnectionAllowed(local, remote, true)) {
            if (condition != nullptr) {
                MutexLocker conditions(&mNamePairConditionsMutex);
                // The waiter is entered before the request is sent, so the answer cannot miss it.
                // The reference taken here is given back in CheckNewNamePairConditions. The locks
                // nest as mNamePairMutex, then mNamePairConditionsMutex, the same order as in the
                // reply handler.
                mNamePairConditions.emplace(pair, condition->GetInstance());
                waits = true;
            }
            const NewVpnNamePair request(local, remote);
            // HandleNewVpnNamePairReply ignores an answer without this record and measures its age
            // from this stamp. A repeated request overwrites the stamp and so starts both windows
            // again.
            mNamePairRequests[pair] = Now();
            // Until the UDP side is ready the request takes the TCP connection.
            SendNamePairMessage(request, mUdpState.load() != UdpReady);
        } else if (!due && condition != nullptr) {
            // The pair was asked for a moment ago: a caller already waiting for its answer is
            // joined, so that both are let go by the same answer.
            MutexLocker conditions(&mNamePairConditionsMutex);
            // With no waiter present, the recent record may be a pair granted to the peer, for
            // which no answer is due; joining could then mean waiting for nothing, so the caller
            // is signalled below.
            if (mNamePairConditions.count(pair) != 0) {
                mNamePairConditions.emplace(pair, condition->GetInstance());
                waits = true;
            }
        }
    }
    if (!waits && condition != nullptr) condition->Signal(kNamePairAnsweredBit);
}

// The request is worded from the sender's side: its new source is the peer's name and its new
// destination is ours.
void VpnSocket::HandleNewVpnNamePair(NewVpnNamePair* request, bool overTcp) {
    if (request == nullptr) return;
    const SecureName theirs = request->mNewSource;
    const SecureName ours = request->mNewDestination;
    // Only the holder of the new source's key may move the peer's end of the link to it.
    if (!SignedFor(*request, theirs)) {
        logger.Write(Log::ERR, "NewVpnNamePair:HandleNewVpnNamePair %s->%s not signed by %s, ignored", ours.c_str(),
                     theirs.c_str(), theirs.c_str());
        return;
    }
    // A request for a name this device does not hold gets no reply at all, not even a refusal.
    if (!IsAnIdentity(ours)) return;
    const SecureNamePair pair(ours, theirs);
    bool accepted = true;
    {
        MutexLocker lock(&mNamePairMutex);
        // A pair already on record is accepted again without repeating the table work, which is
        // what the further UDP copies of one request meet. A refused pair is not recorded, so each
        // copy of it is judged anew.
        if (mNamePairRequests.count(pair) == 0) {
            const bool allowed = ConnectionAllowed(ours, theirs, false);
            if (allowed) {
                mNamePairRequests[pair] = Now();
                VpnTunnelTable* table = VpnTunnelTable::Get();
                PutNamePairNames(ours, theirs);
                if (table != nullptr) table->AddPeer(theirs);
                logger.Write(Log::INFO, "NewVpnNamePair:HandleNewVpnNamePair accepting %s->%s", ours.c_str(),
                             theirs.c_str());
                if (table != nullptr) {
                    table->AddNamePairToVpnLists(pair, this);
                    table->UpdateServices();
                }
                UpdateVpnPortAccess(ours, theirs);
                // The link keeps its private address when it takes on a pair, so lookups waiting
                // for the new name are answered with the address already in use.
                if (table != nullptr) table->CheckCallBack(theirs, mVpnLinkParams->remotePrivateAddress.mAddress, 0);
                UpdateGui();
            } else {
                // This branch is reached only when the pair has no record, so there is no elapsed
                // time to show and -1 is logged.
                logger.Write(Log::ERR,
                             "NewVpnNamePair:HandleNewVpnNamePair rejecting %s->%s elapsed: %d >? %d secs, "
                             "allowed: %s",
                             ours.c_str(), theirs.c_str(), -1, static_cast<int>(kNamePairReplySecs),
                             allowed ? "true" : "false");
                accepted = false;
            }
        }
    }
    // The names are swapped back to the requester's view: its own name comes first, which its
    // reply handler reads as mNewSource. The reply leaves after mNamePairMutex is released.
    const NewVpnNamePairReply reply(theirs, ours, accepted);
    SendNamePairMessage(reply, overTcp);
}

void VpnSocket::HandleNewVpnNamePairReply(NewVpnNamePairReply* reply, bool) {
    if (reply == nullptr) return;
    const SecureName ours = reply->mNewSource;
    const SecureName theirs = reply->mNewDestination;
    // The answer is the peer's word for the name it takes: signed by that name.
    if (!SignedFor(*reply, theirs)) {
        logger.Write(Log::ERR, "NewVpnNamePair reply %s->%s not signed by %s, ignored", ours.c_str(), theirs.c_str(),
                     theirs.c_str());
        return;
    }
    const SecureNamePair pair(ours, theirs);
    VpnTunnelTable* table = VpnTunnelTable::Get();
    MutexLocker lock(&mNamePairMutex);
    const auto it = mNamePairRequests.find(pair);
    if (it == mNamePairRequests.end()) {
        // Not asked for, or already answered (a request over UDP is answered three times).
        logger.Write(Log::EVENT, "NewVpnNamePair reply %s->%s: no request outstanding, ignored", ours.c_str(),
                     theirs.c_str());
        return;
    }
    // Acceptance counts only within the window, and an answer exactly kNamePairReplySecs old still
    // passes. A later acceptance is handled like a refusal, though only a real refusal is logged
    // as one.
    if (ElapsedSeconds(it->second) <= kNamePairReplySecs && reply->mAcceptedFlg) {
        PutNamePairNames(ours, theirs);
        if (table != nullptr) {
            table->AddPeer(theirs);
            table->AddNamePairToVpnLists(pair, this);
        }
        UpdateVpnPortAccess(ours, theirs);
        // With the record gone, further copies of this answer are ignored and a new request for
        // the pair is due at once.
        mNamePairRequests.erase(it);
        const tav::IPAddr address = mVpnLinkParams->remotePrivateAddress.mAddress;
        logger.Write(Log::ERR, "NewVpnNamePair accepted: requested: %s->%s address:%s", ours.c_str(), theirs.c_str(),
                     address.GetStr().c_str());
        if (table != nullptr) table->CheckCallBack(theirs, address, 0);
    } else {
        if (!reply->mAcceptedFlg)
            logger.Write(Log::ERR, "NewVpnNamePair rejected: requested: %s->%s, rejected by peer.", ours.c_str(),
                         theirs.c_str());
        mNamePairRequests.erase(it);
        if (table != nullptr) table->CheckCallBack(theirs, NoAddress(), 0);
    }
    // Waiters are let go whether the pair was accepted or not, and only after the table has been
    // brought up to date. The signal says that an answer came, not what it was.
    CheckNewNamePairConditions(pair);
    UpdateGui();
}

// Unlike HandleNewVpnNamePair, this always answers a non-null request: a bad signature leaves
// accepted false and the refusal is sent.
void VpnSocket::HandleNewVpnSource(NewVpnSource* request, bool overTcp) {
    if (request == nullptr) return;
    const SecureName theirs = request->mNewSource;
    bool accepted = false;
    if (!SignedFor(*request, theirs)) {
        logger.Write(Log::ERR, "VpnSocket::HandleNewVpnSource %s not signed by that name, refused", theirs.c_str());
    } else {
        const SecureName ours(GetLocalName());
        const SecureNamePair pair(ours, theirs);
        MutexLocker lock(&mNamePairMutex);
        const auto it = mNamePairRequests.find(pair);
        // A record for the pair blocks the move until it is more than kNewSourceBlockSecs old.
        const bool free = it == mNamePairRequests.end() || ElapsedSeconds(it->second) > kNewSourceBlockSecs;
        if (free && ConnectionAllowed(ours, theirs, false)) {
            VpnTunnelTable* table = VpnTunnelTable::Get();
            // Taken before PutNamePairNames replaces the remote name, so that DeletePeer gets the
            // name being left. As AddPeer comes after DeletePeer, a peer that moves to the name it
            // already has stays listed.
            const std::string old = GetRemoteName();
            if (table != nullptr) {
                table->AddNamePairToVpnLists(pair, this);
                table->DeletePeer(old);
            }
            PutNamePairNames(SecureName(), theirs);
            if (table != nullptr) {
                table->AddPeer(theirs);
                table->UpdateServices();
            }
            accepted = true;
        }
    }
    const NewVpnSourceReply reply(theirs, accepted);
    SendNamePairMessage(reply, overTcp);
}

// Pairs match by DomainName, which need not agree with the map's own key comparison, hence the
// scan of the whole map. Each condition is signalled before its reference is released, as it may
// not outlive the release.
void VpnSocket::CheckNewNamePairConditions(const SecureNamePair& pair) {
    MutexLocker lock(&mNamePairConditionsMutex);
    for (auto it = mNamePairConditions.begin(); it != mNamePairConditions.end();) {
        if (DomainName(it->first.first) == DomainName(pair.first) &&
            DomainName(it->first.second) == DomainName(pair.second)) {
            it->second->Signal(kNamePairAnsweredBit);
            ReleasableCondition::ReleaseInstance(it->second);
            it = mNamePairConditions.erase(it);
        } else {
            ++it;
        }
    }
}

// The time is copied out under the lock; when the pair has no record, out is left untouched.
bool VpnSocket::GetNamePairTime(const SecureNamePair& pair, TimeClass& out) const {
    MutexLocker lock(&mNamePairMutex);
    const auto it = mNamePairRequests.find(pair);
    if (it == mNamePairRequests.end()) return false;
    out = it->second;
    return true;
}

std::size_t VpnSocket::NamePairWaiters() const {
    MutexLocker lock(&mNamePairConditionsMutex);
    return mNamePairConditions.size();
}
