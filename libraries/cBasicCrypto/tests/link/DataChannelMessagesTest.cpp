// The data-channel and UDP connect messages: packed forms written by hand, the shorter forms of
// older senders, hostile lengths, the probe padding, and signing with real certificates of the
// test PKI (RSA, so that signed sizes are exact).

#include "LinkTestSupport.h"

#include "SessionSecret.h"
#include "SessionSecretAck.h"
#include "UdpAck.h"
#include "UdpConfirmation.h"
#include "UdpConnect.h"
#include "UdpConnectAck.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using linktest::LinkLogCapture;

namespace {

using Bytes = std::vector<unsigned char>;

// Pieces of a hand-written block: bytes, or a text written with its NUL.
struct Piece {
    // The three constructors are left implicit so that one braced list given to Join can mix raw
    // bytes, a ready block such as kKey and a text.
    Piece(std::initializer_list<unsigned char> raw) : bytes(raw) {}
    Piece(const Bytes& raw) : bytes(raw) {}
    // The + 1 copies the terminating NUL too: the 18 characters of "srv.user2.reg.tcom" become 19
    // bytes, which is the 19 that the offsets kConnectAfterCookie and kAckAfterCookie count for
    // each name.
    Piece(const char* text) : bytes(text, text + std::char_traits<char>::length(text) + 1) {}
    Bytes bytes;
};
// Appends the pieces in order with nothing between them, so a table written with it has exactly
// the layout of the bytes on the wire.
Bytes Join(std::initializer_list<Piece> pieces) {
    Bytes out;
    for (const Piece& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

// Drops the 8-byte header that a Binary keeps before its data, since the tables start at the
// message type. A block with no data gives an empty vector, so a failed pack shows up as a
// mismatch and not as a read past the end.
Bytes Payload(const Binary& b) {
    return b.GetTotalSize() <= Binary::kHeaderSize ? Bytes() : Bytes(b.GetData() + 8, b.GetData() + b.GetTotalSize());
}
// The whole message as Pack makes it. For the signed messages this includes the envelope, so it is
// longer than the hand-written table.
Bytes Packed(const BaseMessage& m) {
    Binary b;
    m.Pack(b);
    return Payload(b);
}
// The message's own fields from PackMessage, starting at its type and version but without the
// signed envelope; this is the form to compare with a table.
Bytes PackedFields(const BaseMessage& m) {
    Binary b;
    m.PackMessage(b);
    return Payload(b);
}
// The first n bytes, as a sender that stops early would write them. n must not exceed the size of
// b, because the end iterator is not checked.
Bytes Cut(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }
// The last n bytes. A block shorter than n gives an empty vector, so the comparison fails instead
// of reading before the start.
Bytes Tail(const Bytes& b, size_t n) { return n <= b.size() ? Bytes(b.end() - static_cast<long>(n), b.end()) : Bytes(); }

template <class T>
std::unique_ptr<T> Decode(const Bytes& payload) {
    // Reads a payload the way a receiver does and hands the message to the caller. Null stands for
    // two outcomes: the block was refused, or it decoded to a type other than T. In the second
    // case m is not released, so the message is freed here.
    Binary b(payload.data(), static_cast<unsigned int>(payload.size()));
    std::unique_ptr<BaseMessage> m(BaseMessage::CreateAndUnPack(b));
    auto* t = dynamic_cast<T*>(m.get());
    // Ownership moves to the returned pointer only after the cast has succeeded; without the
    // release both pointers would delete the same message.
    if (t != nullptr) m.release();
    return std::unique_ptr<T>(t);
}

const std::string kD = "dev.user1.reg.tcom";
const std::string kA = "srv.user2.reg.tcom";
// User identities have certificate id 0; an older sender's message without the id names 0 too.
constexpr uint32_t kDCert = 0;
constexpr uint32_t kACert = 0;

// ---------------------------------------------------------------------------------------------
// SessionSecret, SessionSecretAck, UdpConfirmation

const Bytes kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Numbers are little-endian: 0x80 0x00 is 128 and 0x10 0x00 is 16. With the key the secret takes 2
// + 2 + 16 = 20 bytes, the 0x14 written as secretLength in kSessionSecret.
const Bytes kSecret = Join({
    {0x80, 0x00},  // key size 128 bits
    {0x10, 0x00},  // key length 16 bytes
    kKey,          // the key
});

const Bytes kSessionSecret = Join({
    {0x24, 0x00, 0x01, 0x0b},  // type 36, version 1.11
    {0x02, 0x00},              // cypherIndex 2
    {0x14, 0x00},              // secretLength 20
    kSecret,                   // the secret
    {0x01},                    // InsertIVAtFront
    {0x01},                    // SendAck
});
// Offset just past the secret, 28. Cutting there drops both flags, cutting at 29 keeps
// InsertIVAtFront alone, and cutting at 27 leaves the secret one byte short.
constexpr size_t kSecretEnd = 4 + 2 + 2 + 20;

const Bytes kSessionSecretAck = {
    0x28, 0x00, 0x01, 0x0b,  // type 40, version 1.11
    0x01, 0x00,              // cypherIndex 1
};

const Bytes kUdpConfirmation = {0x18, 0x00, 0x01, 0x0b};  // type 24, version 1.11

class DataChannelMessagesTest : public ::testing::Test {
protected:
    // Decode hands over bare bytes and gets back an object of the right class, so the link's
    // message types are registered before a test decodes.
    void SetUp() override { linktest::RegisterLinkMessages(); }
};

// Goes both ways: packing must give the table, reading the table must give the fields, and packing
// what was read must give the table again, so a field lost in reading cannot hide.
TEST_F(DataChannelMessagesTest, SessionSecretPacksAndReadsItsTable) {
    const SessionSecret s(kSecret, 2);
    EXPECT_EQ(Packed(s), kSessionSecret);
    auto m = Decode<SessionSecret>(kSessionSecret);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->cypherIndex, 2);
    EXPECT_EQ(m->secretLength, 20);
    EXPECT_EQ(m->GetSecret(), kSecret);
    EXPECT_TRUE(m->InsertIVAtFront);
    EXPECT_TRUE(m->SendAck);
    EXPECT_EQ(Packed(*m), kSessionSecret);
}

TEST_F(DataChannelMessagesTest, SessionSecretOfAnOlderSenderHasNeitherFlag) {
    // Stops after the secret: no random front, no acknowledgement; one flag: no acknowledgement.
    const struct {
        size_t size;
        bool front;
        bool ack;
    } cases[] = {{kSecretEnd, false, false}, {kSecretEnd + 1, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto m = Decode<SessionSecret>(Cut(kSessionSecret, c.size));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->GetSecret(), kSecret);
        EXPECT_EQ(m->InsertIVAtFront, c.front);
        EXPECT_EQ(m->SendAck, c.ack);
    }
}

TEST_F(DataChannelMessagesTest, SessionSecretShorterThanItsLengthIsRefused) {
    LinkLogCapture log;
    // The cuts fall inside cypherIndex (5), inside secretLength (7), right after a length of 20
    // with no secret (8), and one byte before the secret ends (27).
    for (size_t n : {size_t{5}, size_t{7}, size_t{8}, kSecretEnd - 1}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Decode<SessionSecret>(Cut(kSessionSecret, n)), nullptr);
    }
    // A length of 65535 over a few bytes: refused without reading or making room for it.
    Bytes hostile = Cut(kSessionSecret, 8);
    // Bytes 6 and 7 are the low and high byte of secretLength, after the 4 bytes of type and
    // version and the 2 of cypherIndex. Three bytes follow where 65535 are announced.
    hostile[6] = 0xff;
    hostile[7] = 0xff;
    hostile.insert(hostile.end(), {1, 2, 3});
    EXPECT_EQ(Decode<SessionSecret>(hostile), nullptr);
    EXPECT_GE(log.Count(Log::ERR, "SessionSecret::UnPackMessage binary exception"), 1);
}

TEST_F(DataChannelMessagesTest, SessionSecretNeverPrintsTheKey) {
    const SessionSecret s(kSecret, 1);
    std::ostringstream os;
    s.DebugPrint(os, "");
    EXPECT_NE(os.str().find("cypherIndex =      1"), std::string::npos);
    EXPECT_NE(os.str().find("secretLength =     20"), std::string::npos);
    EXPECT_NE(os.str().find("SendAck =          true"), std::string::npos);
    // 0x11 and 0xff are the second and the last byte of kKey. The index 1 and the length 20
    // printed above cannot be taken for them.
    EXPECT_EQ(os.str().find("0x11"), std::string::npos);
    EXPECT_EQ(os.str().find("0xff"), std::string::npos);
}

TEST_F(DataChannelMessagesTest, SessionSecretAckAndUdpConfirmation) {
    EXPECT_EQ(Packed(SessionSecretAck(1)), kSessionSecretAck);
    auto a = Decode<SessionSecretAck>(kSessionSecretAck);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->cypherIndex, 1);
    LinkLogCapture log;
    // Five bytes leave half of the two-byte cypherIndex.
    EXPECT_EQ(Decode<SessionSecretAck>(Cut(kSessionSecretAck, 5)), nullptr);
    EXPECT_EQ(log.Count(Log::ERR, "Caught Binary Exception in SessionSecretAck::UnPackMessage"), 1);

    EXPECT_EQ(Packed(UdpConfirmation()), kUdpConfirmation);
    EXPECT_NE(Decode<UdpConfirmation>(kUdpConfirmation), nullptr);
    // This message is nothing but its type and version, so the cut goes through that header
    // itself.
    EXPECT_EQ(Decode<UdpConfirmation>(Cut(kUdpConfirmation, 3)), nullptr);
    std::ostringstream os;
    UdpConfirmation().DebugPrint(os, "");
    EXPECT_NE(os.str().find("<< class UdpConfirmation >>"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The signed UDP connect messages

// A UdpConnect of D to A whose size leaves no room for a pad.
const Bytes kUdpConnect = Join({
    {0x22, 0x00, 0x01, 0x0b},  // type 34, version 1.11
    {0x00, 0x00, 0x00, 0x00},  // reserved
    "srv.user2.reg.tcom",      // yourCommonName
    {0x02, 0x00, 0x00, 0xa0},  // yourCookie 0xa0000002
    "dev.user1.reg.tcom",      // myCommonName
    {0x01, 0x00, 0x00, 0xd0},  // myCookie 0xd0000001
    {0x01},                    // requestAck
    {0x00, 0x00, 0x00, 0x00},  // pad length 0
    {0x64, 0x00, 0x00, 0x00},  // mMaxUdpSendSize 100
    {0x00, 0x00, 0x00, 0x00},  // myCertId 0
});
// Offset just past myCookie: type, version and reserved 8, a name 19, a cookie 4, a name 19, a
// cookie 4, together 54. In a UdpConnect byte 54 is requestAck and bytes 55 to 58 are the pad
// length.
constexpr size_t kConnectAfterCookie = 8 + 19 + 4 + 19 + 4;

// A's answer with explicit fields: requestAck after the pad.
const Bytes kUdpConnectAck = Join({
    {0x1a, 0x00, 0x01, 0x0b},  // type 26, version 1.11
    {0x00, 0x00, 0x00, 0x00},  // reserved
    "dev.user1.reg.tcom",      // yourCommonName
    {0x01, 0x00, 0x00, 0xd0},  // yourCookie
    "srv.user2.reg.tcom",      // myCommonName
    {0x02, 0x00, 0x00, 0xa0},  // myCookie
    {0x00, 0x00, 0x00, 0x00},  // pad length 0
    {0x00},                    // requestAck false
    {0xe2, 0x04, 0x00, 0x00},  // mMaxUdpSendSize 1250
    {0x00, 0x00, 0x00, 0x00},  // myCertId 0
});
// Also 54, but here the pad length comes first, at bytes 54 to 57, and requestAck follows at 58.
// Tests that alter the pad length must use the offset of the right message.
constexpr size_t kAckAfterCookie = 8 + 19 + 4 + 19 + 4;

const Bytes kUdpAck = Join({
    {0x39, 0x00, 0x01, 0x0b},  // type 57, version 1.11
    {0x00, 0x00, 0x00, 0x00},  // reserved
    "srv.user2.reg.tcom",      // myCommonName
    {0xb9, 0x0b},              // myInternalPort 3001
    {0x00, 0x00, 0x00, 0x00},  // myCertId 0
});

class UdpConnectMessagesTest : public trusttest::TrustTest {
protected:
    void SetUp() override {
        // The base set-up comes first, then both certificates are made, and Install comes last
        // because it loads the files that Make has written.
        TrustTest::SetUp();
        linktest::RegisterLinkMessages();
        tp.Make("rd", kD, 1, kDCert, "signer", false, -3600, 30 * 86400, true);
        tp.Make("ra", kA, 1, kACert, "signer", false, -3600, 30 * 86400, true);
        Install("rd", kD, kDCert);
        Install("ra", kA, kACert);
    }
    // Own identity and peer certificate at once: either end can sign and check.
    void Install(const std::string& file, const std::string& name, uint32_t certId) {
        // An ASSERT that fails here leaves Install but not SetUp; the fatal failure is still
        // recorded, and gtest then skips the test body.
        X509* x = keytest::Pki::LoadCert(tp.Pem(file));
        ASSERT_TRUE(CertStore::SaveCertToStore(CertStore::kMyStore, x));
        ASSERT_TRUE(CertStore::SaveCertToStore(CertStore::kPeersStore, x));
        X509_free(x);
        EVP_PKEY* k = keytest::Pki::LoadKey(tp.KeyPath(file));
        ASSERT_TRUE(CertStore::SavePrivateKey(k, name, certId, false, nullptr, nullptr));
        EVP_PKEY_free(k);
    }
    // Hand-written fields in an envelope of m's type, signed by the named certificate.
    static Bytes SignInner(const SignedMessage& m, const Bytes& inner, const std::string& signer, uint32_t certId) {
        // Sign works on b in place: the bare fields go in and the signed block comes out. The
        // field values of m do not reach the result, so a test can sign cut or altered fields, and
        // a refusal then comes from reading them and not from a broken signature.
        Binary b(inner.data(), static_cast<unsigned int>(inner.size()));
        const std::list<CertificateInfo> certs{CertificateInfo(signer, certId, CertStore::kMyStore)};
        EXPECT_TRUE(m.Sign(b, certs));
        return Payload(b);
    }
};

TEST_F(UdpConnectMessagesTest, UdpConnectPacksItsTableAndIsSignedByItsSender) {
    // A size of 100 is below what the signed message needs by itself, so no pad is made and the
    // fields can equal the table exactly.
    const UdpConnect c(kD, 0xd0000001, kDCert, kA, 0xa0000002, 100);
    EXPECT_TRUE(c.mPadBytes.empty());
    EXPECT_FALSE(c.includeCert);
    EXPECT_EQ(PackedFields(c), kUdpConnect);
    const Bytes packed = Packed(c);
    // The envelope comes before the fields and leaves them unchanged at the end of the block.
    EXPECT_EQ(Tail(packed, kUdpConnect.size()), kUdpConnect);
    auto m = Decode<UdpConnect>(packed);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->yourCommonName, kA);
    EXPECT_EQ(m->yourCookie, 0xa0000002u);
    EXPECT_EQ(m->myCommonName, kD);
    EXPECT_EQ(m->myCookie, 0xd0000001u);
    EXPECT_TRUE(m->requestAck);
    EXPECT_EQ(m->mMaxUdpSendSize, 100u);
    EXPECT_EQ(m->myCertId, kDCert);

    // The same fields signed by the identity they name are accepted, so the refusal that follows
    // can come from the change of signer alone.
    EXPECT_NE(Decode<UdpConnect>(SignInner(c, kUdpConnect, kD, kDCert)), nullptr);
    // Signed by another identity than the one it names: refused.
    EXPECT_EQ(Decode<UdpConnect>(SignInner(c, kUdpConnect, kA, kACert)), nullptr);
}

TEST_F(UdpConnectMessagesTest, UdpConnectOfAnOlderSenderTakesTheDefaults) {
    // Lends its type to the envelope only; its cookies 1 and 2 do not appear in the signed bytes.
    const UdpConnect c(kD, 1, kDCert, kA, 2, 100);
    // Stops after myCookie: no acknowledgement asked, no pad, 1450, certificate id 0.
    auto m = Decode<UdpConnect>(SignInner(c, Cut(kUdpConnect, kConnectAfterCookie), kD, 0));
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->requestAck);
    EXPECT_TRUE(m->mPadBytes.empty());
    EXPECT_EQ(m->mMaxUdpSendSize, 1450u);
    EXPECT_EQ(m->myCertId, 0u);
    // Stops after the size: certificate id 0.
    auto n = Decode<UdpConnect>(SignInner(c, Cut(kUdpConnect, kUdpConnect.size() - 4), kD, 0));
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->requestAck);
    EXPECT_EQ(n->mMaxUdpSendSize, 100u);
    EXPECT_EQ(n->myCertId, 0u);
}

TEST_F(UdpConnectMessagesTest, HostileConnectFieldsAreRefused) {
    const UdpConnect c(kD, 1, kDCert, kA, 2, 100);
    LinkLogCapture log;
    // A pad length beyond the block.
    Bytes longPad = kUdpConnect;
    // One past the offset, because requestAck lies before the pad length. The four bytes read low
    // to high as 0x7fffffff, or 2147483647, in a block of 67 bytes.
    longPad[kConnectAfterCookie + 1] = 0xff;
    longPad[kConnectAfterCookie + 2] = 0xff;
    longPad[kConnectAfterCookie + 3] = 0xff;
    longPad[kConnectAfterCookie + 4] = 0x7f;
    EXPECT_EQ(Decode<UdpConnect>(SignInner(c, longPad, kD, kDCert)), nullptr);
    EXPECT_GE(log.Count(Log::ERR, "UdpConnect::UnPackMessage binary exception"), 1);
    // Cut inside the names and cookies, and a name without its end.
    for (size_t n : {size_t{10}, size_t{30}, kConnectAfterCookie - 1}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Decode<UdpConnect>(SignInner(c, Cut(kUdpConnect, n), kD, kDCert)), nullptr);
    }
    EXPECT_GE(log.Count(Log::ERR, "Caught exception in UdpConnect::UnPackMessage"), 1);

    const UdpConnectAck a(kD, 1, kA, 2, kACert, false, 1250);
    Bytes ackPad = kUdpConnectAck;
    // The highest byte of the pad length, with no step over requestAck as in UdpConnect:
    // 0x40000000, or 1073741824 bytes.
    ackPad[kAckAfterCookie + 3] = 0x40;
    EXPECT_EQ(Decode<UdpConnectAck>(SignInner(a, ackPad, kA, kACert)), nullptr);
    EXPECT_EQ(Decode<UdpConnectAck>(SignInner(a, Cut(kUdpConnectAck, 20), kA, kACert)), nullptr);
    EXPECT_GE(log.Count(Log::ERR, "UdpConnectAck::UnPackMessage binary exception"), 1);
    EXPECT_GE(log.Count(Log::ERR, "Caught Binary Exception in UdpConnectAck::UnPackMessage"), 1);
}

TEST_F(UdpConnectMessagesTest, PaddingFillsTheProbedSize) {
    const struct {
        uint32_t size;
    } cases[] = {{1450}, {1250}, {1050}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The pad is made in the constructor, before anything is signed, so it has to allow for
        // the envelope that Pack adds later. For 1450 the packed block, its Binary header
        // included, is 1450 less the allowance of 25, or 1425 bytes.
        const UdpConnect m(kD, 1, kDCert, kA, 2, c.size);
        EXPECT_FALSE(m.mPadBytes.empty());
        Binary b;
        m.Pack(b);
        EXPECT_EQ(b.GetTotalSize() + UdpConnect::kPadAllowance, c.size);
        // An answer built from a request takes over its size and is padded to it afresh, so the
        // way back is probed with a packet as large as the way out.
        const UdpConnectAck a(m);
        Binary ab;
        a.Pack(ab);
        EXPECT_EQ(ab.GetTotalSize() + UdpConnect::kPadAllowance, c.size);
        auto back = Decode<UdpConnectAck>(Payload(ab));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->mPadBytes.size(), a.mPadBytes.size());
    }
    // Unpadded, the message plus 25 already reaches its size: no pad at all.
    const UdpConnect unpadded(kD, 1, kDCert, kA, 2, 300);
    Binary b;
    unpadded.Pack(b);
    // Must hold for the check below to mean anything: if the signed message were smaller than
    // this, an empty pad would be wrong for 300.
    ASSERT_GE(b.GetTotalSize() + UdpConnect::kPadAllowance, 300u);
    EXPECT_TRUE(unpadded.mPadBytes.empty());
}

TEST_F(UdpConnectMessagesTest, AckOfARequestSwapsTheEndsAndTakesAnyCertificate) {
    const UdpConnect c(kD, 0xd0000001, kDCert, kA, 0xa0000002, 1250);
    const UdpConnectAck a(c);
    EXPECT_EQ(a.yourCommonName, kD);
    EXPECT_EQ(a.yourCookie, 0xd0000001u);
    EXPECT_EQ(a.myCommonName, kA);
    EXPECT_EQ(a.myCookie, 0xa0000002u);
    // The answer is built from the request alone, which does not say which certificate A has. A's
    // is installed with id 0, yet Packed and Decode succeed below, so 0xFFFFFFFF finds it in
    // signing and in checking.
    EXPECT_EQ(a.myCertId, 0xFFFFFFFFu);
    EXPECT_TRUE(a.requestAck);
    EXPECT_EQ(a.mMaxUdpSendSize, 1250u);
    EXPECT_FALSE(a.includeCert);
    auto m = Decode<UdpConnectAck>(Packed(a));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->myCertId, 0xFFFFFFFFu);
    EXPECT_TRUE(m->requestAck);
}

TEST_F(UdpConnectMessagesTest, FinalAckPacksItsTableWithRequestAckAfterThePad) {
    // Unlike an answer built from a request, this form names its certificate id and requestAck
    // itself, and it sends the certificate along.
    const UdpConnectAck a(kD, 0xd0000001, kA, 0xa0000002, kACert, false, 1250);
    EXPECT_TRUE(a.includeCert);
    // Padded for 1250 bytes; with the pad taken out the fields are the table's.
    UdpConnectAck unpadded(a);
    // PackMessage writes mPadBytes as it stands and does not pad again, so the cleared copy has
    // the pad length 0 of the table.
    unpadded.mPadBytes.clear();
    EXPECT_EQ(PackedFields(unpadded), kUdpConnectAck);
    auto m = Decode<UdpConnectAck>(SignInner(a, kUdpConnectAck, kA, kACert));
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->requestAck);
    EXPECT_EQ(m->mMaxUdpSendSize, 1250u);
    EXPECT_EQ(m->myCertId, kACert);
    // Older senders: stops after the cookies, or after the pad.
    for (size_t n : {kAckAfterCookie, kAckAfterCookie + 4}) {
        SCOPED_TRACE(n);
        auto o = Decode<UdpConnectAck>(SignInner(a, Cut(kUdpConnectAck, n), kA, 0));
        ASSERT_NE(o, nullptr);
        EXPECT_FALSE(o->requestAck);
        EXPECT_EQ(o->mMaxUdpSendSize, 1450u);
        EXPECT_EQ(o->myCertId, 0u);
    }
}

TEST_F(UdpConnectMessagesTest, UdpAckIsReadWithAndWithoutItsCertificateId) {
    UdpAck u;
    u.myCommonName = kA;
    u.myInternalPort = 3001;
    u.myCertId = kACert;
    EXPECT_EQ(PackedFields(u), kUdpAck);
    auto m = Decode<UdpAck>(SignInner(u, kUdpAck, kA, kACert));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->myCommonName, kA);
    EXPECT_EQ(m->myInternalPort, 3001);
    EXPECT_EQ(m->myCertId, kACert);
    // Without its last 4 bytes the block ends right after the port, at 29 of 33 bytes, which is
    // the older form.
    auto old = Decode<UdpAck>(SignInner(u, Cut(kUdpAck, kUdpAck.size() - 4), kA, 0));
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->myCertId, 0u);
    LinkLogCapture log;
    // One byte less splits the port, which has no default, so the message is refused.
    EXPECT_EQ(Decode<UdpAck>(SignInner(u, Cut(kUdpAck, kUdpAck.size() - 5), kA, kACert)), nullptr);
    // The fields are whole but name A while D signs them, so the signer check refuses them, as it
    // does for UdpConnect.
    EXPECT_EQ(Decode<UdpAck>(SignInner(u, kUdpAck, kD, kDCert)), nullptr);
    EXPECT_GE(log.Count(Log::ERR, "Caught Binary Exception in UdpAck::UnPackMessage"), 1);
    std::ostringstream os;
    m->DebugPrint(os, "");
    // The heading printed for a UdpAck reads RequestAck, and the test holds to that text.
    EXPECT_NE(os.str().find("<< class RequestAck >>"), std::string::npos);
    EXPECT_NE(os.str().find("myInternalPort = 3001"), std::string::npos);
}

}  // namespace
