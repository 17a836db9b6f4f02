// The relay directory messages: their signed messages written by hand, signing with the names
// and certificate ids each one names, the optional trailing fields, the relay-service usage of a
// relay's registration, and hostile lengths.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "DropRelayMsg.h"
#include "FindRelayMsg.h"
#include "IPAddr.h"
#include "IpDestination.h"
#include "RegisterRelayMsg.h"
#include "RelayListMsg.h"
#include "SignedProtocolFixture.h"
#include "StunServicesReply.h"
#include "StunServicesRequest.h"

namespace {

using prototest::Bytes;
using prototest::Cut;
using prototest::Decode;
using prototest::Join;
using prototest::kNameA;
using prototest::kNameB;
using prototest::LogCapture;
using prototest::Packed;

// The connect server signs with a certificate of its own id; a relay with its own too.
const std::string kConnectName = "connect.ops.reg.tcom";
// The id closes kRelayList as 2f 00 00 00 and SetUp gives the connect certificate the same value.
// The two must agree, since a list naming another id than its signer's is refused.
constexpr uint32_t kConnectCertId = 0x2f;
const std::string kRelayName = "relay1.ops.reg.tcom";
const std::string kPlainRelayName = "relay2.ops.reg.tcom";
// Shared by the relay and the plain certificate, so that those two differ only in name and usage
// and the refusal of the plain one comes down to its usage.
constexpr uint32_t kRelayCertId = 0x31;

tav::IPAddr V4(int a, int b, int c, int d) {
    tav::IPAddr x;
    x.PutIPv4(a, b, c, d);
    return x;
}

IpDestination Relay(int last, uint16_t port, const std::string& host) {
    return IpDestination(V4(198, 18, 0, last), port, IpDestination::kProtocolTcp, host);
}

// Numbers are written low byte first, so 3e 00 is 62. A string takes its characters plus one
// closing byte, so the 18 characters of dev.user1.reg.tcom take 19. An address is a family byte, 2
// for IPv4, and its four octets. That makes 8 + 19 + 5 = 32 bytes here; the offsets and cuts used
// by the tests rest on the same arithmetic.
const Bytes kFind = Join({
    {0x3e, 0x00, 0x01, 0x0b},        // type 62, version 1.11
    {0x00, 0x00, 0x00, 0x00},        // reserved
    "dev.user1.reg.tcom",            // myCommonName
    {0x02, 0x00, 0x00, 0x00, 0x00},  // myAddress: IPv4 0.0.0.0
});

// Three relays, two port pairs, certificate id 0x2f.
const Bytes kRelayList = Join({
    {0x3f, 0x00, 0x01, 0x0b},        // type 63, version 1.11
    {0x00, 0x00, 0x00, 0x00},        // reserved
    "connect.ops.reg.tcom",          // myCommonName
    {0x03, 0x00},                    // 3 relays
    {0x02, 0xc6, 0x12, 0x00, 0x14},  // 198.18.0.20
    {0xbb, 0x01},                    //   port 443
    {0x06},                          //   TCP
    "r1.relay.tcom",                 //   host name
    {0x02, 0xc6, 0x12, 0x00, 0x15},  // 198.18.0.21
    {0x6d, 0x1e},                    //   port 7789
    {0x06},                          //   TCP
    "r2.relay.tcom",                 //
    {0x02, 0xc6, 0x12, 0x00, 0x16},  // 198.18.0.22
    {0xbb, 0x01},                    //   port 443
    {0x11},                          //   UDP
    "",                              //   no host name
    {0x02, 0x00},                    // 2 port pairs
    {0x96, 0x0d, 0x97, 0x0d},        //   3478, 3479
    {0x98, 0x0d, 0x99, 0x0d},        //   3480, 3481
    {0x2f, 0x00, 0x00, 0x00},        // myCertId 0x2f
});
// Where the relays end in kRelayList.
const std::size_t kListAfterRelays = 8 + 21 + 2 + (5 + 2 + 1 + 14) * 2 + (5 + 2 + 1 + 1);

// The count of names starts at offset 8 + 19 = 27, which the test below overwrites, and each relay
// name takes 13 + 1 = 14 bytes. A change of myCommonName here moves that offset.
const Bytes kDrop = Join({
    {0x3d, 0x00, 0x01, 0x0b},  // type 61, version 1.11
    {0x00, 0x00, 0x00, 0x00},  // reserved
    "dev.user1.reg.tcom",      // myCommonName
    {0x02, 0x00},              // 2 names
    "r1.relay.tcom",           //
    "r2.relay.tcom",           //
});

// A relay's registration: 198.18.0.30 port 7789, availability 7, STUN 3478/3479, id 0x31.
const Bytes kRegister = Join({
    {0x3c, 0x00, 0x01, 0x0b},        // type 60, version 1.11
    {0x00, 0x00, 0x00, 0x00},        // reserved
    {0x02, 0xc6, 0x12, 0x00, 0x1e},  // destination 198.18.0.30
    {0x6d, 0x1e},                    //   port 7789
    {0x06},                          //   TCP
    "relay1.ops.reg.tcom",           //   host name: the signing name
    {0x07, 0x00},                    // availability 7
    {0x96, 0x0d},                    // primaryStunPort 3478
    {0x97, 0x0d},                    // secondarySstunPort 3479
    {0x31, 0x00, 0x00, 0x00},        // certId 0x31
});
// Header 8, address 5, port 2, protocol 1, host name 20 and availability 2 make 38. The two STUN
// ports then fill offsets 38 to 41 and the certificate id 42 to 45, so adding 0 to 4 to this value
// chooses a cut at or inside the ports, or just after them.
const std::size_t kRegisterAfterAvailability = 8 + 5 + 2 + 1 + 20 + 2;

// The type needs both of its bytes: 3a 04 is 0x043a, or 1082. Two names are carried, and the
// signature has to come from the first of them, mFromName.
const Bytes kStunRequest = Join({
    {0x3a, 0x04, 0x01, 0x0b},        // type 1082, version 1.11
    {0x00, 0x00, 0x00, 0x00},        // reserved
    "dev.user1.reg.tcom",            // mFromName
    "relay1.ops.reg.tcom",           // mToName
    {0x02, 0xc6, 0x12, 0x00, 0x03},  // mTestAddress 198.18.0.3
    {0x5a, 0x1e},                    // mTestPort 7770
});
// The end of mToName, offset 47, where the short form stops. The test address would follow at 47
// to 51 and its port at 52 and 53.
const std::size_t kStunRequestAfterTo = 8 + 19 + 20;

// The port access is a 16-bit word, unlike the one-byte protocol of a relay entry, so a cut can
// fall in its middle; the test of the short forms relies on that.
const Bytes kStunReply = Join({
    {0x3b, 0x04, 0x01, 0x0b},        // type 1083, version 1.11
    {0x00, 0x00, 0x00, 0x00},        // reserved
    "relay1.ops.reg.tcom",           // mFromName
    "dev.user1.reg.tcom",            // mToName
    {0x02, 0xc6, 0x12, 0x00, 0x03},  // mIpAddress 198.18.0.3
    {0x96, 0x0d},                    // mPortA 3478
    {0x97, 0x0d},                    // mPortB 3479
    {0x02, 0x00},                    // mPortAccessible IS_ACCESSIBLE
    {0x31, 0x00, 0x00, 0x00},        // mCertId 0x31
});
// Header 8, names 20 and 19, address 5 and two ports of 2 each make 56. The access word sits at 56
// and 57 and the certificate id at 58 to 61.
const std::size_t kStunReplyAfterPorts = 8 + 20 + 19 + 5 + 4;

// Adds to the base fixture the identities that the directory messages are signed with. SetUp makes
// the certificates and installs them, and Sealed then signs hand-written bytes with one chosen by
// name and certificate id, so that a test can pair a message with a signer it does or does not
// name.
class RelayDirectoryTest : public prototest::SignedProtocolTest {
protected:
    // The base SetUp runs first, and each certificate is made before it is installed, because
    // Install loads the certificate and key from the files of that name.
    void SetUp() override {
        SignedProtocolTest::SetUp();
        tp.Make("connect", kConnectName, CertificateInfo::kConnectionService, kConnectCertId, "signer", false);
        tp.Make("relay", kRelayName, CertificateInfo::kRelayService, kRelayCertId, "signer", false);
        // The relay's name a second time, with certificate id 0. A registration or STUN reply cut
        // before its id field decodes with id 0, so the tests of short forms need a signer of the
        // same name with that id.
        tp.Make("relay0", kRelayName, CertificateInfo::kRelayService, 0, "signer", false);
        // A valid end-entity certificate without the relay-service usage.
        tp.Make("plain", kPlainRelayName, CertificateInfo::kUserAuthentication, kRelayCertId, "signer", false);
        Install("connect", kConnectName, kConnectCertId);
        Install("relay", kRelayName, kRelayCertId);
        Install("relay0", kRelayName, 0);
        Install("plain", kPlainRelayName, kRelayCertId);
    }
    // Returns void because the gtest ASSERT macros need it. A failed ASSERT ends only this method,
    // not SetUp, so the remaining identities are still installed and the failure is reported at
    // the end.
    void Install(const std::string& file, const std::string& name, uint32_t certId) {
        X509* x = keytest::Pki::LoadCert(tp.Pem(file));
        ASSERT_TRUE(CertStore::SaveCertToStore(CertStore::kMyStore, x));
        // The certificate goes into both stores: Sealed names the My store as the source of its
        // signer, while the peers store holds the certificates of other parties. One process plays
        // both sides here.
        ASSERT_TRUE(CertStore::SaveCertToStore(CertStore::kPeersStore, x));
        X509_free(x);
        EVP_PKEY* k = keytest::Pki::LoadKey(tp.KeyPath(file));
        // The key is filed under name and certificate id together. That keeps relay and relay0
        // apart, which share a name and differ only in the id, 0x31 against 0.
        ASSERT_TRUE(CertStore::SavePrivateKey(k, name, certId, false, nullptr, nullptr));
        EVP_PKEY_free(k);
    }
    // Hand-written signed bytes in an envelope signed by name with certificate certId.
    static Bytes Sealed(const SignedMessage& m, const Bytes& inner, const std::string& name, uint32_t certId) {
        // The block goes into Sign holding the bare inner bytes and comes out as the envelope, so
        // the payload is taken only afterwards. The fields of m do not reach the result, which is
        // why callers can pass a default-constructed message of the right type.
        Binary b = prototest::BlockOf(inner);
        const std::list<CertificateInfo> certs{CertificateInfo(name, certId, CertStore::kMyStore)};
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value. After a failed signing the bytes are still returned and the caller's own checks
        // run too.
        EXPECT_TRUE(m.Sign(b, certs));
        return prototest::PayloadOf(b);
    }
};

// The object form of kRelayList, field for field; change one and the other must follow. The third
// relay differs on purpose: it uses UDP, has no host name and has no port pair, which gives the
// tests a relay whose ports must come out as 0, 0.
RelayListMsg ThreeRelays() {
    return RelayListMsg(kConnectName, kConnectCertId,
                        {Relay(20, 443, "r1.relay.tcom"), Relay(21, 7789, "r2.relay.tcom"),
                         IpDestination(V4(198, 18, 0, 22), 443, IpDestination::kProtocolUdp, "")},
                        {{3478, 3479}, {3480, 3481}});
}

// Packed output is compared by its tail because the signed message is the last part of the
// envelope, and the signature before it can change from run to run. The hand-written bytes signed
// by kNameB are refused although they are well formed, since myCommonName names kNameA.
TEST_F(RelayDirectoryTest, FindRelayMsgPacksToItsFieldTableAndIsSignedByTheAsker) {
    const FindRelayMsg m(kNameA, tav::IPAddr());
    const Bytes packed = Packed(m);
    EXPECT_EQ(Tail(packed, kFind.size()), kFind);
    auto d = Decode<FindRelayMsg>(packed);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->myCommonName, kNameA);
    EXPECT_EQ(d->myAddress.GetStr(), "0.0.0.0");
    EXPECT_EQ(Decode<FindRelayMsg>(SignInner(m, kFind, kNameB)), nullptr);

    LogCapture log;
    // The signature covers the shortened bytes, so it is the unpacking that has to fail: the first
    // cut loses the last octet of the address, the second ends four characters into the name.
    EXPECT_EQ(Decode<FindRelayMsg>(SignInner(m, Cut(kFind, kFind.size() - 1), kNameA)), nullptr);
    EXPECT_EQ(Decode<FindRelayMsg>(SignInner(m, Cut(kFind, 12), kNameA)), nullptr);
    EXPECT_TRUE(log.Has(Log::ERR, "FindRelayMsg::UnPackMessage Binary exception"));
}

// Checks the whole form in both directions, then the two ways in which the signer can disagree
// with the message: by name and by certificate id.
TEST_F(RelayDirectoryTest, ARelayListSignedWithTheConnectServersCertificateDecodes) {
    const RelayListMsg m = ThreeRelays();
    const Bytes packed = Packed(m);
    EXPECT_EQ(Tail(packed, kRelayList.size()), kRelayList);
    auto d = Decode<RelayListMsg>(packed);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->isValidSignature);
    EXPECT_EQ(d->myCommonName, kConnectName);
    EXPECT_EQ(d->myCertId, kConnectCertId);
    ASSERT_EQ(d->relays.size(), 3u);
    EXPECT_EQ(d->relays[1].mHostName, "r2.relay.tcom");
    EXPECT_EQ(d->relays[1].mPort, 7789);
    EXPECT_EQ(d->relays[2].mProtocol, IpDestination::kProtocolUdp);
    EXPECT_EQ(d->stunPorts, (std::vector<RelayListMsg::PortPair>{{3478, 3479}, {3480, 3481}}));

    // The same list signed by another name, or naming another certificate id, is refused.
    EXPECT_EQ(Decode<RelayListMsg>(SignInner(m, kRelayList, kNameB)), nullptr);
    Bytes otherId = kRelayList;
    // The id is the last four bytes, low byte first, so this turns 0x2f into 0x30. The signer is
    // still the connect certificate with id 0x2f, so only the id disagrees.
    otherId[otherId.size() - 4] = 0x30;
    EXPECT_EQ(Decode<RelayListMsg>(Sealed(m, otherId, kConnectName, kConnectCertId)), nullptr);
}

TEST_F(RelayDirectoryTest, ARelayListWithoutPortsGivesOneZeroPairPerRelay) {
    // Signed by a name of certificate id 0, as a list without its id must be.
    Bytes inner = Cut(kRelayList, kListAfterRelays);
    // Swaps the 21-byte connect name for the 20-byte kNameB. The cut at kListAfterRelays has to
    // come first, since the swap moves all that follows the name by one byte.
    inner.erase(inner.begin() + 8, inner.begin() + 8 + 21);
    const Bytes name = Join({"peer.user2.reg.tcom"});
    inner.insert(inner.begin() + 8, name.begin(), name.end());
    // A single byte left over is too short for the 16-bit pair count. The list is then read as one
    // without ports, not refused, and each of the three relays still gets a pair 0, 0.
    for (std::size_t extra : {0, 1}) {
        SCOPED_TRACE(extra);
        Bytes withExtra = inner;
        withExtra.insert(withExtra.end(), extra, 0x7f);
        auto d = Decode<RelayListMsg>(Sealed(RelayListMsg(), withExtra, kNameB, 0));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->relays.size(), 3u);
        EXPECT_EQ(d->stunPorts, (std::vector<RelayListMsg::PortPair>(3, {0, 0})));
        EXPECT_EQ(d->myCertId, 0u);
    }
}

// Covers both overloads of GetRelayMap. The lookups with an empty host name succeed because the
// host name takes no part in the ordering of IpDestination; address and port find the entry.
TEST_F(RelayDirectoryTest, RelayMapsPairRelaysAndPortsByIndex) {
    const RelayListMsg m = ThreeRelays();  // the third relay has no pair
    std::map<IpDestination, RelayListMsg::PortPair> ports;
    // Already in the map under another host name. The call replaces the value 1, 2 with 3478, 3479
    // but std::map keeps the key it has, so the old host name stays visible in the key.
    ports[Relay(20, 443, "old.relay.tcom")] = {1, 2};
    m.GetRelayMap(ports);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports.at(Relay(20, 443, "")), (RelayListMsg::PortPair{3478, 3479}));
    EXPECT_EQ(ports.begin()->first.mHostName, "old.relay.tcom");  // the entry stays
    EXPECT_EQ(ports.at(Relay(21, 7789, "")), (RelayListMsg::PortPair{3480, 3481}));
    EXPECT_EQ(ports.at(IpDestination(V4(198, 18, 0, 22), 443, IpDestination::kProtocolUdp, "")),
              (RelayListMsg::PortPair{0, 0}));

    std::map<IpDestination, RelayData> data;
    RelayData old;
    old.destination = Relay(20, 443, "old.relay.tcom");
    // A value that the call must reset. In this overload the whole RelayData is replaced, so the 9
    // becomes 0 and the destination inside the value takes the new host name.
    old.value = 9;
    data.emplace(old.destination, old);
    m.GetRelayMap(data);
    ASSERT_EQ(data.size(), 3u);
    const RelayData& first = data.at(Relay(20, 443, ""));
    EXPECT_EQ(first.destination.mHostName, "r1.relay.tcom");  // overwritten
    EXPECT_EQ(first.value, 0u);
    EXPECT_EQ(first.stunPorts, (RelayListMsg::PortPair{3478, 3479}));

    // More pairs than relays: the extra pair is kept as sent and pairs with nothing.
    RelayListMsg more(kConnectName, kConnectCertId, {Relay(20, 443, "r1.relay.tcom")}, {{1, 2}, {3, 4}});
    auto d = Decode<RelayListMsg>(Packed(more));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->stunPorts.size(), 2u);
    std::map<IpDestination, RelayListMsg::PortPair> one;
    d->GetRelayMap(one);
    EXPECT_EQ(one.size(), 1u);
}

// Each list is signed after it is damaged, with the name and id it carries, so a refusal cannot be
// put down to a wrong signer. What is tested is the reading of names, relays, counts and pairs.
TEST_F(RelayDirectoryTest, HostileRelayListsAreRefused) {
    LogCapture log;
    const RelayListMsg type;
    // Cut inside the name or any relay, or inside the port pairs.
    for (std::size_t n : {std::size_t{10}, std::size_t{31}, std::size_t{40}, kListAfterRelays - 1,
                          kListAfterRelays + 4, kListAfterRelays + 7}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Decode<RelayListMsg>(Sealed(type, Cut(kRelayList, n), kConnectName, kConnectCertId)), nullptr);
    }
    // Counts far beyond the block.
    Bytes manyRelays = kRelayList;
    // Offsets 29 and 30 hold the relay count, so it becomes 65535 while three relays follow.
    // Reading must stop at the end of the block and give no message.
    manyRelays[8 + 21] = 0xff;
    manyRelays[8 + 22] = 0xff;
    EXPECT_EQ(Decode<RelayListMsg>(Sealed(type, manyRelays, kConnectName, kConnectCertId)), nullptr);
    Bytes manyPairs = kRelayList;
    manyPairs[kListAfterRelays] = 0xff;
    manyPairs[kListAfterRelays + 1] = 0xff;
    EXPECT_EQ(Decode<RelayListMsg>(Sealed(type, manyPairs, kConnectName, kConnectCertId)), nullptr);
}

// After the round trip come a name in other letter case, a cut, a raised count and a wrong signer.
TEST_F(RelayDirectoryTest, DropRelayMsgPacksToItsFieldTableAndReadsItsNameAsASecureName) {
    const DropRelayMsg m(SecureName(kNameA), {"r1.relay.tcom", "r2.relay.tcom"});
    const Bytes packed = Packed(m);
    EXPECT_EQ(Tail(packed, kDrop.size()), kDrop);
    auto d = Decode<DropRelayMsg>(packed);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->relayNames, (std::vector<std::string>{"r1.relay.tcom", "r2.relay.tcom"}));

    Bytes upper = kDrop;
    // Offsets 8 and 9 are the first letters of the name, so the message now says
    // DEv.user1.reg.tcom. The signer is still kNameA in lower case, and the message must decode
    // all the same.
    upper[8] = 'D';
    upper[9] = 'E';
    auto u = Decode<DropRelayMsg>(SignInner(m, upper, kNameA));
    ASSERT_NE(u, nullptr);
    EXPECT_TRUE(u->myCommonName == SecureName(kNameA));  // names compare without case

    LogCapture log;
    EXPECT_EQ(Decode<DropRelayMsg>(SignInner(m, Cut(kDrop, kDrop.size() - 3), kNameA)), nullptr);
    Bytes many = kDrop;
    // The low byte of the count, which goes from 2 to 255 with only two names behind it.
    many[8 + 19] = 0xff;
    EXPECT_EQ(Decode<DropRelayMsg>(SignInner(m, many, kNameA)), nullptr);
    EXPECT_EQ(Decode<DropRelayMsg>(SignInner(m, kDrop, kNameB)), nullptr);
}

// The signing name is the host name of the destination, so setting mHostName also chooses the
// identity that Packed signs with. certId must be set as well, because SetUp installs the relay's
// name with two ids.
TEST_F(RelayDirectoryTest, ARelayRegistrationNeedsTheRelayServiceUsage) {
    RegisterRelayMsg m;
    m.destination = IpDestination(V4(198, 18, 0, 30), 7789, IpDestination::kProtocolTcp, kRelayName);
    m.availability = 7;
    m.primaryStunPort = 3478;
    m.secondarySstunPort = 3479;
    m.certId = kRelayCertId;
    const Bytes packed = Packed(m);
    EXPECT_EQ(Tail(packed, kRegister.size()), kRegister);
    auto d = Decode<RegisterRelayMsg>(packed);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->destination.mHostName, kRelayName);
    EXPECT_EQ(d->availability, 7);
    EXPECT_EQ(d->secondarySstunPort, 3479);

    // The same registration from a certificate without usage 0x2 is refused.
    m.destination.mHostName = kPlainRelayName;
    EXPECT_EQ(Decode<RegisterRelayMsg>(Packed(m)), nullptr);
}

TEST_F(RelayDirectoryTest, ARelayRegistrationWithoutItsTrailingFields) {
    const RegisterRelayMsg type;
    // The two STUN ports are read as a pair or not at all. With 2 extra bytes the primary port
    // 3478 is fully there, yet it stays 0, and 3 bytes give the same result.
    for (std::size_t extra : {0, 2, 3}) {
        SCOPED_TRACE(extra);
        const Bytes inner = Cut(kRegister, kRegisterAfterAvailability + extra);
        auto d = Decode<RegisterRelayMsg>(Sealed(type, inner, kRelayName, 0));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->primaryStunPort, 0);
        EXPECT_EQ(d->secondarySstunPort, 0);
        EXPECT_EQ(d->certId, 0u);
    }
    // Ports without the certificate id.
    auto d = Decode<RegisterRelayMsg>(Sealed(type, Cut(kRegister, kRegisterAfterAvailability + 4), kRelayName, 0));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->primaryStunPort, 3478);
    EXPECT_EQ(d->certId, 0u);
    // One byte less leaves half of the availability, which is not optional, so the message is
    // refused.
    EXPECT_EQ(Decode<RegisterRelayMsg>(Sealed(type, Cut(kRegister, kRegisterAfterAvailability - 1), kRelayName, 0)),
              nullptr);
}

// The test address and port may be left off together, giving a default address and port 0. A cut
// three bytes into the address is no short form and is refused.
TEST_F(RelayDirectoryTest, StunServicesRequestWithAndWithoutATestAddress) {
    const StunServicesRequest m(kNameA, kRelayName, V4(198, 18, 0, 3), 7770);
    const Bytes packed = Packed(m);
    EXPECT_EQ(Tail(packed, kStunRequest.size()), kStunRequest);
    auto d = Decode<StunServicesRequest>(packed);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->mTestAddress.GetStr(), "198.18.0.3");
    EXPECT_EQ(d->mTestPort, 7770);

    auto old = Decode<StunServicesRequest>(SignInner(m, Cut(kStunRequest, kStunRequestAfterTo), kNameA));
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->mToName, kRelayName);
    EXPECT_EQ(old->mTestAddress, tav::IPAddr());
    EXPECT_EQ(old->mTestPort, 0);
    EXPECT_EQ(Decode<StunServicesRequest>(SignInner(m, Cut(kStunRequest, kStunRequestAfterTo + 3), kNameA)), nullptr);
    EXPECT_EQ(Decode<StunServicesRequest>(SignInner(m, kStunRequest, kNameB)), nullptr);
}

// The reply may end after its ports, after the access word or after the id; the cuts below try
// each end and a byte beside it.
TEST_F(RelayDirectoryTest, StunServicesReplyWholeAndShortForms) {
    StunServicesReply m;
    m.mFromName = kRelayName;
    m.mToName = kNameA;
    m.mIpAddress = V4(198, 18, 0, 3);
    m.mPortA = 3478;
    m.mPortB = 3479;
    m.mPortAccessible = StunServicesReply::IS_ACCESSIBLE;
    m.mCertId = kRelayCertId;
    const Bytes packed = Packed(m);
    EXPECT_EQ(Tail(packed, kStunReply.size()), kStunReply);
    auto d = Decode<StunServicesReply>(packed);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->mIpAddress.GetStr(), "198.18.0.3");
    EXPECT_EQ(d->mPortB, 3479);
    EXPECT_EQ(d->mPortAccessible, StunServicesReply::IS_ACCESSIBLE);
    EXPECT_EQ(d->mCertId, kRelayCertId);

    const StunServicesReply type;
    // Without the access word (and the id): NOT_TESTED and id 0; a single byte left is no word.
    for (std::size_t extra : {0, 1}) {
        auto old = Decode<StunServicesReply>(Sealed(type, Cut(kStunReply, kStunReplyAfterPorts + extra), kRelayName, 0));
        if (extra == 1) {
            EXPECT_EQ(old, nullptr);
            continue;
        }
        ASSERT_NE(old, nullptr);
        EXPECT_EQ(old->mPortAccessible, StunServicesReply::NOT_TESTED);
        EXPECT_EQ(old->mCertId, 0u);
    }
    auto noId = Decode<StunServicesReply>(Sealed(type, Cut(kStunReply, kStunReplyAfterPorts + 2), kRelayName, 0));
    ASSERT_NE(noId, nullptr);
    EXPECT_EQ(noId->mPortAccessible, StunServicesReply::IS_ACCESSIBLE);
    EXPECT_EQ(noId->mCertId, 0u);
    EXPECT_EQ(Decode<StunServicesReply>(Sealed(type, Cut(kStunReply, kStunReplyAfterPorts - 1), kRelayName, 0)),
              nullptr);
}

// The value 3 has no name and prints as an empty text. The stream must still work afterwards:
// DebugPrint has to end the line after the bare label.
TEST(StunServicesReply, PortAccessPrintsItsNameAndNothingForOtherValues) {
    struct Case {
        unsigned short value;
        const char* text;
    };
    for (const Case& c : {Case{0, "NOT_TESTED"}, Case{1, "NOT_ACCESSIBLE"}, Case{2, "IS_ACCESSIBLE"}, Case{3, ""}}) {
        std::ostringstream os;
        os << static_cast<StunServicesReply::PortAccess>(c.value);
        EXPECT_EQ(os.str(), c.text);
    }
    StunServicesReply m;
    m.mPortAccessible = static_cast<StunServicesReply::PortAccess>(3);
    std::ostringstream os;
    m.DebugPrint(os, "");
    EXPECT_NE(os.str().find("mPortAccessible:      \n"), std::string::npos);
}

// An entry reads address, port, protocol number and host name, so 6 stands for TCP. The last check
// finds the third relay, which has no pair of its own.
TEST(RelayListMsg, DebugPrintShowsEachRelayWithItsPorts) {
    std::ostringstream os;
    ThreeRelays().DebugPrint(os, "");
    EXPECT_NE(os.str().find("relays.size(): 3\n"), std::string::npos);
    EXPECT_NE(os.str().find("relays[0]:    /198.18.0.20/443/6/r1.relay.tcom stunPorts: 3478, 3479\n"),
              std::string::npos);
    EXPECT_NE(os.str().find(" stunPorts: 0, 0\n"), std::string::npos);
}

}  // namespace

namespace {

// Clones through a base pointer and compares the dynamic types, then packs both. The registration
// and the reply set names and ids first, as packing signs with the identity that the message
// names.
TEST_F(RelayDirectoryTest, EveryRelayDirectoryMessageClonesThroughTheFactory) {
    RegisterRelayMsg registration;
    registration.destination = IpDestination(V4(198, 18, 0, 30), 7789, IpDestination::kProtocolTcp, kRelayName);
    registration.certId = kRelayCertId;
    StunServicesReply reply;
    reply.mFromName = kRelayName;
    reply.mToName = kNameA;
    reply.mCertId = kRelayCertId;
    const FindRelayMsg find(kNameA, tav::IPAddr());
    const RelayListMsg list = ThreeRelays();
    const DropRelayMsg drop(SecureName(kNameA), {"r1.relay.tcom"});
    const StunServicesRequest request(kNameA, kRelayName, V4(198, 18, 0, 3), 7770);
    const std::vector<const SignedMessage*> all = {&find, &list, &drop, &registration, &request, &reply};
    for (const SignedMessage* m : all) {
        SCOPED_TRACE(m->TypeToStr());
        // Clone hands over a new object, which the unique_ptr frees at the end of each round.
        std::unique_ptr<BaseMessage> clone(m->Clone());
        ASSERT_NE(clone, nullptr);
        EXPECT_EQ(typeid(*clone), typeid(*m));
        auto* signedClone = dynamic_cast<SignedMessage*>(clone.get());
        ASSERT_NE(signedClone, nullptr);
        const Bytes a = Packed(*m);
        const Bytes b = Packed(*signedClone);
        // Signatures differ from one signing to the next; the signed messages do not.
        ASSERT_GT(a.size(), 40u);
        EXPECT_EQ(Tail(a, 40), Tail(b, 40));
    }
}

}  // namespace
