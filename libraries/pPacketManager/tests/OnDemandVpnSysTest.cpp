// The main road of a device and what follows it, on two devices (OnDemandVpnTestSupport.h): a
// program looks up a peer's secure name, the local DNS server asks for a VPN on demand, the
// set-up handshake goes through the connect-server double, the link comes up on the device's
// tunnel, the waiting lookup is answered with the peer's private address, and a ping of that
// address reaches the peer. Then, with the devices still up: all VPNs deleted for reconnection
// and a new login bring the link back with the same addresses, and "<peer>.down" takes it down
// for good. A second run has the peer refuse: at its tunnel limit (the refusal holds 20 s), and
// not allowing the caller while the connect server reports a system error (no refusal).

#include <atomic>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Binary.h"
#include "OnDemandVpnTestSupport.h"
#include "UUID.h"
#include "VpnConnectionError.h"
#include "mtype.h"

namespace {

using namespace ondemand;

// --- The main road, a reconnection after all VPNs were deleted, and a down request ---

// Alice looks bob up, pings him, deletes all VPNs for reconnection, logs in anew, pings him at the
// same addresses, and takes the link down with "<bob>.down".
int AliceLinkLife(Node& n) {
    const Device& d = n.d;
    const SecureName me(d.me);
    const SecureNamePair names(me, SecureName(d.peer));

    // The lookup waits while the VPN is set up. Two repeats follow during the set-up: while the
    // queue's thread sends the first request the second waits in the queue, and the third finds
    // it there ("Already working on"); a repeat that reaches the thread later meets the
    // handshake's pending request instead, and one made after the link is up is answered from
    // the tunnel table without the queue. Either way the connect server gets one request.
    const std::string digOut = d.dir + "/dig.out";
    const auto added = [&] { return n.log.Count("ConnectionStartThread::_AddConnection:"); };
    const auto addedOrUp = [&](int count) {
        return WaitFor([&] { return added() >= count || Exists(digOut + ".end"); }, kWaitMs);
    };
    SIDE_CHECK(n.DigLater("+time=30 +short " + d.peer + " A", digOut));
    SIDE_CHECK(WaitFor([&] { return added() >= 1; }, kWaitMs));
    SIDE_CHECK(n.DigLater("+time=2 +short " + d.peer + " A", d.dir + "/dig2.out"));
    SIDE_CHECK(addedOrUp(2));
    SIDE_CHECK(n.DigLater("+time=2 +short " + d.peer + " A", d.dir + "/dig3.out"));
    SIDE_CHECK(addedOrUp(3));
    SIDE_CHECK(WaitFor([&] { return Exists(digOut + ".end"); }, kWaitMs));
    std::string address = Trimmed(testsupport::ReadFile(digOut));
    std::fprintf(stderr, "alice: the lookup answered: [%s]\n", address.c_str());
    int requests = 0;
    int adds = 0;
    for (const auto& line : n.log.Lines()) {
        if (Has(line.text, "ConnectionStartThread::ThreadIterate: Requesting")) ++requests;
        if (!Has(line.text, "ConnectionStartThread::_AddConnection:") || ++adds < 3) continue;
        if (requests == 1) {
            SIDE_CHECK(Has(line.text, "Already working on " + d.me + " -> " + d.peer));
        } else {
            std::fprintf(stderr, "alice: the queue had sent the second request before the third came: %s\n",
                         line.text.c_str());
            SIDE_CHECK(n.log.Count("Has Active Request") >= 1);
        }
        break;
    }
    // The peer's private address: drawn from the shared candidate block, not one of ours. A
    // set-up slower than a waiting query's life (20.5 s) drops its answer; a new lookup is then
    // answered from the tunnel table at once.
    if (address.rfind("100.72.", 0) != 0) {
        std::fprintf(stderr, "alice: the first lookup ended before the link was up; asking again\n");
        SIDE_CHECK(WaitFor([&] { return PeerKnown(d.peer); }, kWaitMs));
        WaitFor(
            [&] {
                address = Trimmed(n.Dig("+time=10 +short " + d.peer + " A"));
                return address.rfind("100.72.", 0) == 0;
            },
            kWaitMs);
    }
    SIDE_CHECK(address.rfind("100.72.", 0) == 0);
    SIDE_CHECK(!PrivateAddressManager::GetSingleton()->HasPrivateAddress(vpntest::Ip(address.c_str())));
    SIDE_CHECK(n.Requests() == 1);
    // Echo requests reach bob through the tunnel and the link and his replies come back (the
    // link may still be settling its UDP path when the lookup is answered).
    const auto pings = [&](const std::string& to) {
        testsupport::CmdResult ping;
        const bool reached = WaitFor(
            [&] {
                ping = Shell("ping -c 1 -W 3 " + to);
                return ping.status == 0;
            },
            kWaitMs);
        if (!reached) std::fprintf(stderr, "alice: %s\n", ping.output.c_str());
        return reached;
    };
    SIDE_CHECK(pings(address));
    tav::IPAddrPair first;
    SIDE_CHECK(LinkAddresses(d.me, d.peer, first));
    SIDE_CHECK(first.second.GetStr() == address);
    n.Say("pinged");
    SIDE_CHECK(n.Await("saw-link"));

    // All VPNs deleted for reconnection (as for a network change): the link goes, leaves no
    // quiescent tunnel, and its names and addresses are kept for the next login.
    BasePacketIntercept::DeleteAllVpns(true);
    SIDE_CHECK(!PeerKnown(d.peer));
    SIDE_CHECK(!BasePacketIntercept::HasQuiescentTunnel(first.second));
    tav::IPAddrPair saved;
    SIDE_CHECK(BasePacketIntercept::GetReconnectVpn(names, saved));
    SIDE_CHECK(saved.first == first.first && saved.second == first.second);
    n.Say("deleted");
    SIDE_CHECK(n.Await("saw-deleted"));

    // A new login: the double drops the connection, the manager's reconnect check (the status
    // thread's) opens a new one, and its login asks for the saved link again, with its addresses.
    SIDE_CHECK(d.server->Command("close", d.me) == "ok");
    SIDE_CHECK(WaitFor([&] { return !n.manager->IsConnected(me); }, kWaitMs));
    SIDE_CHECK(WaitFor(
        [&] {
            n.manager->CheckForReconnect();
            return WaitFor([&] { return n.manager->IsConnected(me); }, 3000);
        },
        kWaitMs));
    // The new tunnel consumes the saved entry (the last step of adding it).
    const std::string success =
        "BasePacketIntercept::ReconnectVpnSuccess - VPN [" + d.me + "] -> [" + d.peer + "] reconnected successfully after";
    SIDE_CHECK(WaitFor([&] { return n.log.Count(success) == 1; }, kWaitMs));
    SIDE_CHECK(PeerKnown(d.peer));
    SIDE_CHECK(n.log.Count("Found a reconnect VPN, use the saved IP Address pair " + d.me + " -> " + d.peer) >= 1);
    SIDE_CHECK(!BasePacketIntercept::GetReconnectVpn(names, saved));
    tav::IPAddrPair again;
    SIDE_CHECK(LinkAddresses(d.me, d.peer, again));
    std::fprintf(stderr, "alice: before %s, after %s\n", PairText(first).c_str(), PairText(again).c_str());
    SIDE_CHECK(again.first == first.first && again.second == first.second);
    SIDE_CHECK(pings(address));
    // Answered from the tunnel table (the server may be busy a while with a forwarded query).
    std::string answer;
    WaitFor(
        [&] {
            answer = Trimmed(n.Dig("+time=10 +short " + d.peer + " A"));
            return answer == address;
        },
        kWaitMs);
    std::fprintf(stderr, "alice: the lookup after the login answered: [%s]\n", answer.c_str());
    SIDE_CHECK(answer == address);
    SIDE_CHECK(n.Requests() == 2);
    n.Say("back");
    SIDE_CHECK(n.Await("saw-back"));

    // "<bob>.down": an empty answer, the link taken down, no reconnect entry and no new request.
    const std::string down = n.Dig("+time=20 " + d.peer + ".down A");
    SIDE_CHECK(Has(down, "status: NOERROR") && Has(down, "ANSWER: 0"));
    SIDE_CHECK(n.log.Count("Has a down request " + d.peer) == 1);
    SIDE_CHECK(WaitFor([&] { return !PeerKnown(d.peer); }, kWaitMs));
    SIDE_CHECK(!BasePacketIntercept::GetReconnectVpn(names, saved));
    n.Say("down");
    SIDE_CHECK(n.Await("saw-down"));
    SIDE_CHECK(!BasePacketIntercept::GetReconnectVpn(names, saved));
    SIDE_CHECK(n.Requests() == 2);
    return 0;
}

// Bob answers; at each of alice's steps his end of the link is as hers: there with the same
// addresses, gone, back with them, gone.
int BobLinkLife(Node& n) {
    const Device& d = n.d;
    SIDE_CHECK(n.Await("pinged", 3 * kWaitMs));
    tav::IPAddrPair first;
    SIDE_CHECK(PeerKnown(d.peer));
    SIDE_CHECK(LinkAddresses(d.me, d.peer, first));
    n.Say("saw-link");
    SIDE_CHECK(n.Await("deleted"));
    SIDE_CHECK(WaitFor([&] { return !PeerKnown(d.peer); }, kWaitMs));
    n.Say("saw-deleted");
    SIDE_CHECK(n.Await("back", 3 * kWaitMs));
    tav::IPAddrPair again;
    SIDE_CHECK(LinkAddresses(d.me, d.peer, again));
    std::fprintf(stderr, "bob: before %s, after %s\n", PairText(first).c_str(), PairText(again).c_str());
    SIDE_CHECK(again.first == first.first && again.second == first.second);
    n.Say("saw-back");
    SIDE_CHECK(n.Await("down"));
    SIDE_CHECK(WaitFor([&] { return !PeerKnown(d.peer); }, kWaitMs));
    n.Say("saw-down");
    SIDE_CHECK(WaitFor([&] { return Exists(d.dir + "/" + d.peer + ".done"); }, kWaitMs));
    return 0;
}

class SysOnDemandVpn : public TwoDevices {};

TEST_F(SysOnDemandVpn, ALookupBringsTheVpnUpALoginAfterDeleteAllBringsItBackAndDownEndsIt) {
    Run(AliceLinkLife, BobLinkLife);
}

// --- Refusals ---

// The DNS server's clock on alice: stands still but for the steps the test makes.
const long long gStart = static_cast<long long>(std::time(nullptr));
std::atomic<long long> gShift{0};
long long ShiftedNow() { return gStart + gShift.load(); }

bool EmptyAnswer(const std::string& out) { return Has(out, "status: NOERROR") && Has(out, "ANSWER: 0"); }

int AliceRefused(Node& n) {
    const Device& d = n.d;
    DnsCap::SetClock(&ShiftedNow);
    DnsCap& cap = *n.cap;
    const SecureName peer(d.peer);
    const auto queued = [&] { return n.log.Count("ConnectionStartThread::_AddConnection:"); };

    // Bob at his tunnel limit answers the request with code 6: the waiting lookup is answered
    // empty and bob is refused.
    std::string out = n.Dig("+time=30 " + d.peer + " A");
    SIDE_CHECK(EmptyAnswer(out));
    SIDE_CHECK(n.Requests() == 1);
    SIDE_CHECK(n.log.Count("VPN failed, VPN refused? erroCode: 6") == 1);
    SIDE_CHECK(cap.CheckRefused(peer));
    // For 20 s a lookup is answered empty at once and asks for nothing.
    gShift += 20;
    const int before = queued();
    out = n.Dig("+time=20 " + d.peer + " A");
    SIDE_CHECK(EmptyAnswer(out));
    SIDE_CHECK(Has(n.Dig("+time=20 " + d.peer + " AAAA"), "status: NXDOMAIN"));
    SIDE_CHECK(cap.NumParked(d.peer) == 0);
    SIDE_CHECK(queued() == before);
    // At 21 s the lookup asks again, and bob, still at his limit, refuses again.
    gShift += 1;
    out = n.Dig("+time=30 " + d.peer + " A");
    SIDE_CHECK(EmptyAnswer(out));
    SIDE_CHECK(queued() == before + 1);
    SIDE_CHECK(n.Requests() == 2);
    SIDE_CHECK(n.log.Count("VPN failed, VPN refused? erroCode: 6") == 2);
    n.Say("limit-done");
    SIDE_CHECK(n.Await("not-allowing"));

    // Bob no longer allows alice and drops her request without a word; the connect server
    // reports a system error (code 4): the lookup is answered empty, bob is not refused, and the
    // next lookup waits for him again.
    gShift += 21;
    const std::string waiting = d.dir + "/dig4.out";
    SIDE_CHECK(n.DigLater("+time=30 " + d.peer + " A", waiting));
    SIDE_CHECK(WaitFor([&] { return n.Requests() == 3; }, kWaitMs));
    n.Say("asked");
    SIDE_CHECK(n.Await("dropped"));
    SIDE_CHECK(cap.NumParked(d.peer) == 1);
    Binary b;
    VpnConnectionError(tav::UUID(), testbedpki::kConnectName, d.me, d.peer, VpnConnectionError::SystemError).Pack(b);
    SIDE_CHECK(d.server->Push(std::vector<unsigned char>(b.GetData() + Binary::kHeaderSize,
                                                         b.GetData() + b.GetTotalSize()),
                              "VpnConnectionError", d.me) == "ok");
    SIDE_CHECK(WaitFor([&] { return Exists(waiting + ".end"); }, kWaitMs));
    SIDE_CHECK(EmptyAnswer(testsupport::ReadFile(waiting)));
    SIDE_CHECK(cap.NumParked(d.peer) == 0);
    SIDE_CHECK(!cap.CheckRefused(peer));
    SIDE_CHECK(n.log.Count("VPN failed, VPN refused? erroCode: 4") == 0);
    SIDE_CHECK(n.DigLater("+time=3 " + d.peer + " A", d.dir + "/dig5.out"));
    SIDE_CHECK(WaitFor([&] { return cap.NumParked(d.peer) == 1; }, kWaitMs));
    n.Say("checked");
    return 0;
}

int BobRefusing(Node& n) {
    const Device& d = n.d;
    SIDE_CHECK(n.Await("limit-done", 3 * kWaitMs));
    SIDE_CHECK(n.log.Count("BasePacketIntercept::TunnelLimitReached: Export limit reached.") >= 2);
    SIDE_CHECK(!PeerKnown(d.peer));
    BasePacketIntercept::mChannelLimit = 1024;
    {
        // Alice's user leaves bob's peers (as a cache update from the connect server would have it).
        pIdentityInfo::IdentityDeleteLocker locker;
        pIdentityInfo* identity = n.services->GetLockedIdentity(SecureName(d.me), locker);
        SIDE_CHECK(identity != nullptr);
        MutexLocker lock(&identity->mAccountMutex);
        identity->mAccountInfo.mPeerSecurity.MyPeers.clear();
    }
    SIDE_CHECK(!n.services->ConnectionAllowed(SecureName(d.me), SecureName(d.peer), true));
    n.Say("not-allowing");
    // The request reaches bob's connect link, which drops it: no answer, no set-up.
    SIDE_CHECK(n.Await("asked"));
    const auto forwarded = [&] {
        int count = 0;
        std::istringstream records(d.server->Messages());
        for (std::string line; std::getline(records, line);)
            if (Has(line, "\"what\": \"ForwardInitiateConnection\"") && Has(line, "\"peer\": \"" + d.me + "\""))
                ++count;
        return count;
    };
    SIDE_CHECK(WaitFor([&] { return forwarded() == 3; }, kWaitMs));
    n.Say("dropped");
    SIDE_CHECK(n.Await("checked"));
    SIDE_CHECK(!PeerKnown(d.peer));
    return 0;
}

TEST_F(SysOnDemandVpn, APeerAtItsTunnelLimitIsRefusedFor20sAndASystemErrorRefusesNothing) {
    // Bob's one connect-server link fills a limit of one: every request to him is refused.
    Run(AliceRefused, BobRefusing, [] { BasePacketIntercept::mChannelLimit = 1; });
}

}  // namespace
