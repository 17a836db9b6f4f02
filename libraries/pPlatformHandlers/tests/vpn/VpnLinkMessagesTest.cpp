// The link set-up and relay messages built from a VPN link record, and the checks the
// accepting side runs with its own record: each message reads the link's fields the right way
// round.

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "InitiateOK.h"
#include "InitiateReply.h"
#include "OpenUdpRelay.h"
#include "RequestConnect.h"
#include "RequestRelay.h"
#include "VpnLinkParams.h"
#include "VpnTestSupport.h"
#include "WillRequestConnection.h"
#include "WillRequestConnectionAck.h"

namespace {

using vpntest::Block;
using vpntest::Ip;

const char* const kAlice = "desk.alice.acme.tav";
const char* const kBob = "laptop.bob.acme.tav";

// Alice's record of her link to Bob.
VpnLinkParams AliceLink() {
    // The two ends differ in name, cookie and block, so a message that reads a field from the
    // wrong end fails its comparison. The uuid bytes count up from 0xC0 (0xC0, 0xC1 and so on),
    // which makes a shifted or partly copied uuid visible too.
    VpnLinkParams link;
    link.myCommonName = kAlice;
    link.remoteCommonName = kBob;
    link.myCookie = 0x0A0A0A01;
    link.remoteCookie = 0x0B0B0B02;
    link.myPrivateAddress = Block("100.72.5.7", "255.255.0.0");
    link.remotePrivateAddress = Block("100.73.9.9", "255.255.0.0");
    for (unsigned i = 0; i < tav::UUID::kSize; ++i) link.uuid.mBytes[i] = static_cast<unsigned char>(0xC0 + i);
    link.uuidValid = true;
    link.usingRelay = true;
    link.useWireguard = true;
    link.peerVersion = 9;
    return link;
}

// Bob's record of the same link: every pair turned round.
VpnLinkParams BobLink() {
    // Built from AliceLink() so that the two records cannot drift apart when a value changes. The
    // uuid, relay flag, WireGuard flag and version are not copied and keep their defaults; a check
    // that accepts this record therefore does not depend on them matching Alice's.
    const VpnLinkParams alice = AliceLink();
    VpnLinkParams link;
    link.myCommonName = alice.remoteCommonName;
    link.remoteCommonName = alice.myCommonName;
    link.myCookie = alice.remoteCookie;
    link.remoteCookie = alice.myCookie;
    link.myPrivateAddress = alice.remotePrivateAddress;
    link.remotePrivateAddress = alice.myPrivateAddress;
    return link;
}

bool SameBlock(const AddressBlock& a, const AddressBlock& b) {
    return a.mAddress == b.mAddress && a.mNetmask == b.mNetmask;
}

// One named edit to a link record. The name goes into the trace, so a failure tells which field
// was changed.
struct Change {
    const char* name;
    std::function<void(VpnLinkParams&)> apply;
};

TEST(VpnLinkMessages, RequestConnectCarriesTheDiallersViewOfTheLink) {
    const VpnLinkParams alice = AliceLink();
    const RequestConnect request(alice);
    EXPECT_EQ(request.GetType(), mtype::RequestConnect);
    EXPECT_EQ(request.myCommonName, kAlice);
    EXPECT_EQ(request.yourCommonName, kBob);
    EXPECT_EQ(request.myCookie, 0x0A0A0A01u);
    EXPECT_EQ(request.yourCookie, 0x0B0B0B02u);
    EXPECT_TRUE(SameBlock(request.myPrivateAddress, alice.myPrivateAddress));
    EXPECT_TRUE(SameBlock(request.yourPrivateAddress, alice.remotePrivateAddress));
    // The hash algorithm and the UDP size are not set in the link record; these are the values the
    // message has when it is built from a link alone.
    EXPECT_EQ(request.mHashAlgorithm, CryptoEngine::HashSha256);
    EXPECT_EQ(request.mMaxUdpSize, 0u);
}

// The receiver checks the request against its own record with the ends exchanged: the request's
// "my" fields must equal the receiver's remote fields and its "your" fields the receiver's own.
// For example, myCookie 0x0A0A0A01 has to match Bob's remoteCookie.
TEST(VpnLinkMessages, RequestConnectValidatesOnlyAgainstTheMirroredLink) {
    const RequestConnect request(AliceLink());
    EXPECT_TRUE(request.Validate(BobLink()));
    // Alice's own record is not Bob's view of the link.
    EXPECT_FALSE(request.Validate(AliceLink()));

    const Change changes[] = {
        {"own name", [](VpnLinkParams& l) { l.myCommonName = "phone.bob.acme.tav"; }},
        {"own name in other letter case", [](VpnLinkParams& l) { l.myCommonName = "Laptop.bob.acme.tav"; }},
        {"remote name", [](VpnLinkParams& l) { l.remoteCommonName = "desk.carol.acme.tav"; }},
        {"own cookie", [](VpnLinkParams& l) { l.myCookie ^= 1; }},
        {"remote cookie", [](VpnLinkParams& l) { l.remoteCookie ^= 1; }},
        {"own block address", [](VpnLinkParams& l) { l.myPrivateAddress.mAddress = Ip("100.73.9.10"); }},
        {"own block mask", [](VpnLinkParams& l) { l.myPrivateAddress.mNetmask = Ip("255.255.255.0"); }},
        {"remote block address", [](VpnLinkParams& l) { l.remotePrivateAddress.mAddress = Ip("100.72.5.8"); }},
        {"remote block mask", [](VpnLinkParams& l) { l.remotePrivateAddress.mNetmask = Ip("255.254.0.0"); }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        // Starts from an unchanged record in each round, so a refusal is caused by this row's edit
        // and not by one left over from an earlier row.
        VpnLinkParams bob = BobLink();
        c.apply(bob);
        EXPECT_FALSE(request.Validate(bob));
    }

    // Fields the request does not carry play no part.
    VpnLinkParams bob = BobLink();
    bob.usingRelay = true;
    bob.peerVersion = 7;
    bob.uuidValid = true;
    EXPECT_TRUE(request.Validate(bob));
}

// The two messages name the far end differently: RequestRelay has remoteCommonName and
// remoteCookie, OpenUdpRelay has yourCommonName and yourCookie. Both take them from the link's
// remote fields.
TEST(VpnLinkMessages, RelayMessagesNameBothEndsOfTheLink) {
    const VpnLinkParams alice = AliceLink();
    const RequestRelay relay(alice);
    EXPECT_EQ(relay.GetType(), mtype::RequestRelay);
    EXPECT_EQ(relay.myCommonName, kAlice);
    EXPECT_EQ(relay.myCookie, 0x0A0A0A01u);
    EXPECT_EQ(relay.remoteCommonName, kBob);
    EXPECT_EQ(relay.remoteCookie, 0x0B0B0B02u);

    const OpenUdpRelay open(alice);
    EXPECT_EQ(open.GetType(), mtype::OpenUdpRelay);
    EXPECT_EQ(open.myCommonName, kAlice);
    EXPECT_EQ(open.myCookie, 0x0A0A0A01u);
    EXPECT_EQ(open.yourCommonName, kBob);
    EXPECT_EQ(open.yourCookie, 0x0B0B0B02u);
    // The link record holds no send size, so the message uses its own default constant.
    EXPECT_EQ(open.mMaxUdpSendSize, OpenUdpRelay::kDefaultMaxUdpSendSize);
    EXPECT_TRUE(open.mWillAckUdpRelayReady);
}

// The reply is written from the point of view of the link's owner, with no exchange of ends. The
// side that receives it has to turn the fields round, as the last test of this file shows.
TEST(VpnLinkMessages, InitiateReplyTakesTheLinksOwnFieldsAsItsMyFields) {
    const VpnLinkParams alice = AliceLink();
    const InitiateReply reply(alice);
    EXPECT_EQ(reply.GetType(), mtype::InitiateReply);
    EXPECT_EQ(reply.myCommonName, kAlice);
    EXPECT_EQ(reply.yourCommonName, kBob);
    EXPECT_EQ(reply.myCookie, 0x0A0A0A01u);
    EXPECT_EQ(reply.yourCookie, 0x0B0B0B02u);
    EXPECT_TRUE(SameBlock(reply.myPrivateAddress, alice.myPrivateAddress));
    EXPECT_TRUE(SameBlock(reply.yourPrivateAddress, alice.remotePrivateAddress));
    EXPECT_EQ(reply.uuid.ToString(), alice.uuid.ToString());
    EXPECT_TRUE(reply.uuidSupported);
    EXPECT_TRUE(reply.useWireguard);

    // A peer that does not read the uuid gets none.
    VpnLinkParams old = AliceLink();
    // uuidValid in the link becomes uuidSupported in the reply. The uuid bytes are still set in
    // this record, so it is the flag and not the content that decides.
    old.uuidValid = false;
    old.useWireguard = false;
    const InitiateReply oldReply(old);
    EXPECT_FALSE(oldReply.uuidSupported);
    EXPECT_FALSE(oldReply.useWireguard);
}

TEST(VpnLinkMessages, InitiateOKFromALinkIsWrittenInThePeersVersion) {
    const VpnLinkParams alice = AliceLink();
    // The arguments are the TCP address and port followed by the UDP address and port. The
    // addresses end in .20 and .21 and the ports differ as well, so a mix-up between the two
    // endpoints would show below.
    const InitiateOK ok(alice, Ip("198.18.0.20"), 4433, Ip("198.18.0.21"), 4500);
    EXPECT_EQ(ok.GetType(), mtype::InitiateOK);
    // The version is taken from the link's peerVersion: 9 here and 11 for the direct link further
    // down. A fixed version would fail one of the two checks.
    EXPECT_EQ(ok.GetPeerVersion(), 9);
    EXPECT_TRUE(ok.usingRelay);
    EXPECT_EQ(ok.connectAtTcpAddress.GetStr(), "198.18.0.20");
    EXPECT_EQ(ok.connectAtTcpPort, 4433);
    EXPECT_EQ(ok.connectAtUdpAddress.GetStr(), "198.18.0.21");
    EXPECT_EQ(ok.connectAtUdpPort, 4500);
    // The reply part is the link's.
    EXPECT_EQ(ok.myCommonName, kAlice);
    EXPECT_EQ(ok.yourCommonName, kBob);
    EXPECT_EQ(ok.myCookie, 0x0A0A0A01u);
    EXPECT_EQ(ok.yourCookie, 0x0B0B0B02u);
    EXPECT_EQ(ok.uuid.ToString(), alice.uuid.ToString());
    // The other fields keep their defaults.
    EXPECT_EQ(ok.mNatTraversalMode, 0u);
    EXPECT_EQ(ok.mMaxUdpSize, 0u);
    EXPECT_FALSE(ok.mSupportNewUdpRelaySocket);

    VpnLinkParams direct = AliceLink();
    direct.usingRelay = false;
    direct.peerVersion = 11;
    const InitiateOK directOk(direct, Ip("198.18.0.20"), 4433, Ip("198.18.0.20"), 4433);
    EXPECT_FALSE(directOk.usingRelay);
    EXPECT_EQ(directOk.GetPeerVersion(), 11);
}

TEST(VpnLinkMessages, WillRequestConnectionAckValidatesBlocksAndCookiesNotNames) {
    // Bob offers to dial Alice; his offer describes the link from his side.
    const VpnLinkParams bob = BobLink();
    // Filled in by hand from Bob's record, his own fields as "my" and Alice's as "your", the way
    // an offer written at his end looks.
    WillRequestConnection offer;
    offer.myCommonName = bob.myCommonName;
    offer.yourCommonName = bob.remoteCommonName;
    offer.myCookie = bob.myCookie;
    offer.yourCookie = bob.remoteCookie;
    offer.myPrivateAddress = bob.myPrivateAddress;
    offer.yourPrivateAddress = bob.remotePrivateAddress;
    // Alice's answer turns it round; Bob checks it against his pending link.
    const WillRequestConnectionAck ack(offer);
    EXPECT_TRUE(ack.Validate(bob));
    // Alice's record has the cookies and blocks at the opposite ends, so an answer addressed to
    // Bob does not match it.
    EXPECT_FALSE(ack.Validate(AliceLink()));

    struct Case {
        const char* name;
        std::function<void(VpnLinkParams&)> apply;
        bool valid;
    };
    // The third column is the expected result. Changed names, relay flag or version still pass,
    // while one changed bit in a cookie or a different block address or mask fails. This is looser
    // than RequestConnect, whose check also refuses changed names.
    const Case cases[] = {
        {"own name", [](VpnLinkParams& l) { l.myCommonName = "phone.bob.acme.tav"; }, true},
        {"remote name", [](VpnLinkParams& l) { l.remoteCommonName = "desk.carol.acme.tav"; }, true},
        {"relay flag and version", [](VpnLinkParams& l) { l.usingRelay = true; l.peerVersion = 7; }, true},
        {"own cookie", [](VpnLinkParams& l) { l.myCookie ^= 1; }, false},
        {"remote cookie", [](VpnLinkParams& l) { l.remoteCookie ^= 1; }, false},
        {"own block address", [](VpnLinkParams& l) { l.myPrivateAddress.mAddress = Ip("100.73.9.10"); }, false},
        {"own block mask", [](VpnLinkParams& l) { l.myPrivateAddress.mNetmask = Ip("255.255.255.0"); }, false},
        {"remote block address", [](VpnLinkParams& l) { l.remotePrivateAddress.mAddress = Ip("100.72.5.8"); },
         false},
        {"remote block mask", [](VpnLinkParams& l) { l.remotePrivateAddress.mNetmask = Ip("255.254.0.0"); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VpnLinkParams changed = BobLink();
        c.apply(changed);
        EXPECT_EQ(ack.Validate(changed), c.valid);
    }
}

TEST(VpnLinkMessages, TheLinkConvertsToItsMessageFields) {
    VpnLinkParams alice = AliceLink();
    // Relies on the implicit conversion from the link record to the message fields. The link's
    // uuidValid arrives as uuidSupported.
    const VpnLinkFields fields = alice;
    EXPECT_EQ(fields.ownCommonName, kAlice);
    EXPECT_EQ(fields.remoteCommonName, kBob);
    EXPECT_EQ(fields.peerVersion, 9);
    EXPECT_TRUE(fields.usingRelay);
    EXPECT_TRUE(fields.uuidSupported);
    EXPECT_TRUE(fields.useWireguard);
    // An empty record gives empty fields in this system's version.
    const VpnLinkFields empty = VpnLinkParams();
    EXPECT_TRUE(empty.ownCommonName.empty());
    EXPECT_EQ(empty.ownCookie, 0u);
    EXPECT_FALSE(empty.uuidSupported);
    EXPECT_EQ(empty.peerVersion, VpnLinkParams::kDefaultPeerVersion);
}

}  // namespace

// A link record made from a set-up reply, read both ways round: the peer's reply names the peer
// in its "my" fields, one of this device's own names this device.
TEST(VpnLinkMessages, ALinkFromAReplyReadsItFromTheWritersSide) {
    InitiateReply reply(AliceLink());  // written by Alice
    // Differs from the 9 in Alice's record, so the 10 expected below shows that the version is
    // read from the reply.
    reply.SetPeerVersion(10);
    // Overwritten to prove that this field is not used: Bob's name in the resulting record must
    // come from the constructor's first argument.
    reply.yourCommonName = "ignored.name.acme.tav";

    // At Bob's end the reply came from the peer.
    const VpnLinkParams atBob(kBob, reply, true, true);
    const VpnLinkParams bob = BobLink();
    EXPECT_EQ(atBob.myCommonName, kBob);
    EXPECT_EQ(atBob.remoteCommonName, kAlice);
    // The ends are exchanged for a reply that came from the peer: its "your" cookie, 0x0B0B0B02,
    // becomes Bob's own, and its "my" cookie, 0x0A0A0A01, becomes the remote one. The blocks
    // change places in the same way.
    EXPECT_EQ(atBob.myCookie, bob.myCookie);
    EXPECT_EQ(atBob.remoteCookie, bob.remoteCookie);
    EXPECT_TRUE(SameBlock(atBob.myPrivateAddress, bob.myPrivateAddress));
    EXPECT_TRUE(SameBlock(atBob.remotePrivateAddress, bob.remotePrivateAddress));
    EXPECT_EQ(atBob.uuid.ToString(), AliceLink().uuid.ToString());
    EXPECT_TRUE(atBob.uuidValid);
    EXPECT_EQ(atBob.peerVersion, 10);
    EXPECT_TRUE(atBob.usingRelay);
    // The reply does carry useWireguard as true, since it was built from Alice's link, yet the
    // record keeps false. Code that needs the flag has to set it separately.
    EXPECT_FALSE(atBob.useWireguard);  // not read from the reply
    EXPECT_EQ(atBob.myCertId, 0u);

    // At Alice's end the same reply is her own: the record is hers again.
    const VpnLinkParams atAlice(kBob, reply, false, false);
    const VpnLinkParams alice = AliceLink();
    // The first argument is the name of the end that did not write the reply. It was our own name
    // in the case above and is the remote name here, while the writer's name is read from the
    // reply's myCommonName.
    EXPECT_EQ(atAlice.myCommonName, kAlice);
    EXPECT_EQ(atAlice.remoteCommonName, kBob);
    EXPECT_EQ(atAlice.myCookie, alice.myCookie);
    EXPECT_EQ(atAlice.remoteCookie, alice.remoteCookie);
    EXPECT_TRUE(SameBlock(atAlice.myPrivateAddress, alice.myPrivateAddress));
    EXPECT_TRUE(SameBlock(atAlice.remotePrivateAddress, alice.remotePrivateAddress));
    EXPECT_FALSE(atAlice.usingRelay);
}
