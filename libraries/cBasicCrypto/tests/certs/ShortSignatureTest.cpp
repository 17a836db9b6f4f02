// Signatures made here must verify with the openssl CLI and the other way round, for the RSA
// and P-256 keys in use; the packed and hexadecimal forms are checked against hand-written bytes.

#include "Binary.h"
#include "CryptoTestUtil.h"
#include "ShortSignature.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdio>

#include <string>

using cryptotest::Bytes;

namespace {

struct KeyPair {
    std::string priv;
    std::string pub;
};

KeyPair MakeKey(const testsupport::TempDir& dir, const std::string& name, const std::string& genArgs) {
    KeyPair k{dir.Path() + "/" + name + ".key", dir.Path() + "/" + name + ".pub"};
    testsupport::MustShell("openssl genpkey " + genArgs + " -out " + k.priv + " 2>/dev/null");
    testsupport::MustShell("openssl pkey -in " + k.priv + " -pubout -out " + k.pub + " 2>/dev/null");
    return k;
}

void CrossVerify(const std::string& genArgs) {
    testsupport::TempDir dir;
    const KeyPair k = MakeKey(dir, "k", genArgs);
    const std::string msgPath = dir.Path() + "/msg";
    const std::string text = "a message of the signer\nwith a second line";
    cryptotest::WriteText(msgPath, text);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const auto n = static_cast<uint32_t>(text.size());

    // Signed here, verified by openssl.
    ShortSignature ours;
    ASSERT_TRUE(ours.Sign(bytes, n, k.priv));
    ASSERT_GT(ours.GetLength(), 0u);
    const std::string sigPath = dir.Path() + "/ours.sig";
    cryptotest::WriteFile(sigPath, Bytes(ours.GetData(), ours.GetData() + ours.GetLength()));
    EXPECT_NE(testsupport::MustShell("openssl dgst -sha256 -verify " + k.pub + " -signature " + sigPath + " " +
                                     msgPath).find("Verified OK"),
              std::string::npos);
    EXPECT_TRUE(ours.VerifyFromFile(bytes, n, k.pub));

    // Signed by openssl, verified here; a changed byte is refused.
    const std::string theirPath = dir.Path() + "/their.sig";
    testsupport::MustShell("openssl dgst -sha256 -sign " + k.priv + " -out " + theirPath + " " + msgPath);
    const Bytes their = cryptotest::ReadFile(theirPath);
    ShortSignature theirs;
    ASSERT_TRUE(theirs.PutSignature(their.data(), static_cast<uint16_t>(their.size())));
    EXPECT_TRUE(theirs.VerifyFromFile(bytes, n, k.pub));
    std::string changed = text;
    changed[3] ^= 1;
    EXPECT_FALSE(theirs.VerifyFromFile(reinterpret_cast<const unsigned char*>(changed.data()), n, k.pub));

    // The PEM round trip of the public key gives a key that verifies too.
    EVP_PKEY* pub = nullptr;
    ASSERT_TRUE(ShortSignature::ReadEvpKeyFromPEM(cryptotest::ReadText(k.pub), pub));
    std::string pem;
    EXPECT_TRUE(ShortSignature::WriteEvpKeyToPEM(pub, pem));
    EXPECT_EQ(pem, cryptotest::ReadText(k.pub));
    EXPECT_TRUE(theirs.Verify(bytes, n, pub));
    EVP_PKEY_free(pub);
}

} // namespace

TEST(ShortSignature, CrossVerifiesWithOpensslRsa) { CrossVerify("-algorithm RSA -pkeyopt rsa_keygen_bits:2048"); }

TEST(ShortSignature, CrossVerifiesWithOpensslP256) {
    CrossVerify("-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
}

TEST(ShortSignature, OnlySha256SignsOrVerifies) {
    testsupport::TempDir dir;
    const KeyPair k = MakeKey(dir, "k", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    const unsigned char msg[] = {1, 2, 3};
    ShortSignature sha1("sha1");
    EXPECT_FALSE(sha1.Sign(msg, 3, k.priv));
    ShortSignature good;
    ASSERT_TRUE(good.Sign(msg, 3, k.priv));
    ShortSignature relabelled("sha1");
    ASSERT_TRUE(relabelled.PutSignature(good.GetData(), good.GetLength()));
    EXPECT_FALSE(relabelled.VerifyFromFile(msg, 3, k.pub));
    EXPECT_FALSE(ShortSignature().VerifyFromFile(msg, 3, k.pub));  // no bytes
}

TEST(ShortSignature, HexText) {
    ShortSignature s;
    ASSERT_TRUE(s.PutSignature(std::string("0a1B")));
    ASSERT_EQ(s.GetLength(), 2u);
    EXPECT_EQ(s.GetData()[0], 0x0a);
    EXPECT_EQ(s.GetData()[1], 0x1b);
    EXPECT_EQ(s.GetSignature(), "0a1b");
    EXPECT_FALSE(s.PutSignature(std::string("abc")));
    EXPECT_EQ(s.GetSignature(), "0a1b");  // unchanged
    EXPECT_FALSE(s.PutSignature(std::string("zz")));
    EXPECT_EQ(s.GetSignature(), "0a1b");
}

TEST(ShortSignature, PackedFormVersion11) {
    ShortSignature s;
    const unsigned char sig[] = {0xde, 0xad};
    ASSERT_TRUE(s.PutSignature(sig, 2));
    Binary b;
    s.Pack(b);
    // u16 length 2, the two bytes, "sha256" and its NUL.
    const Bytes want = cryptotest::FromHex("0200" "dead" "73686132353600");
    ASSERT_EQ(b.GetDataSize(), want.size());
    EXPECT_EQ(cryptotest::Hex(b.GetData() + 8, want.size()), cryptotest::Hex(want));

    Binary in(want);
    ShortSignature r("x");
    EXPECT_FALSE(r.UnPack(in));
    EXPECT_TRUE(r == s);
    EXPECT_EQ(r.GetHashAlgorithm(), "sha256");
}

TEST(ShortSignature, UnPackLengthBounds) {
    for (unsigned len : {1u, 8191u}) {
        Bytes raw = {static_cast<unsigned char>(len & 0xff), static_cast<unsigned char>(len >> 8)};
        raw.resize(2 + len, 0x55);
        raw.push_back(0);  // empty algorithm name
        Binary in(raw);
        ShortSignature r;
        EXPECT_FALSE(r.UnPack(in)) << len;
        EXPECT_EQ(r.GetLength(), len);
    }
    for (unsigned len : {0u, 8192u}) {
        Bytes raw = {static_cast<unsigned char>(len & 0xff), static_cast<unsigned char>(len >> 8)};
        raw.resize(2 + 9000, 0x55);
        Binary in(raw);
        ShortSignature r;
        EXPECT_THROW(r.UnPack(in), Binary::Exception) << len;
        EXPECT_EQ(r.GetLength(), 0u);
    }
    // Truncated: the length promises more than there is.
    Binary shortIn(cryptotest::FromHex("0400" "0102"));
    ShortSignature r;
    EXPECT_THROW(r.UnPack(shortIn), Binary::Exception);
    EXPECT_EQ(r.GetLength(), 0u);
    Binary oneByte(cryptotest::FromHex("04"));
    EXPECT_THROW(r.UnPack(oneByte), Binary::Exception);
}

TEST(ShortSignature, OldBlocksCarryNoAlgorithm) {
    Binary in(cryptotest::FromHex("0100" "aa"));
    in.SetVersion(6);
    ShortSignature r;
    EXPECT_FALSE(r.UnPack(in));
    EXPECT_EQ(r.GetHashAlgorithm(), "sha1");
}

// One key object signs and verifies many times (the contexts made ready for it are kept with it):
// every signature is one of that key, as openssl sees it, and verifies as with a key read afresh;
// a signature of another key, or over other bytes, is refused each time, and a key object made
// for another key at the same address after the first is freed signs with its own key.
TEST(ShortSignature, AKeyObjectUsedAgainSignsAndVerifiesAsAFreshOne) {
    for (const char* gen : {"-algorithm EC -pkeyopt ec_paramgen_curve:P-256",
                            "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"}) {
        SCOPED_TRACE(gen);
        testsupport::TempDir dir;
        const KeyPair a = MakeKey(dir, "a", gen);
        const KeyPair b = MakeKey(dir, "b", gen);
        auto readPriv = [](const std::string& path) {
            FILE* f = std::fopen(path.c_str(), "r");
            EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
            if (f) std::fclose(f);
            return k;
        };
        EVP_PKEY* priv = readPriv(a.priv);
        EVP_PKEY* pubA = nullptr;
        EVP_PKEY* pubB = nullptr;
        ASSERT_TRUE(ShortSignature::ReadEvpKeyFromPEM(cryptotest::ReadText(a.pub), pubA));
        ASSERT_TRUE(ShortSignature::ReadEvpKeyFromPEM(cryptotest::ReadText(b.pub), pubB));
        const std::string msgPath = dir.Path() + "/msg";
        for (int i = 0; i < 3; ++i) {
            const std::string text = "message " + std::to_string(i);
            cryptotest::WriteText(msgPath, text);
            const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
            const auto n = static_cast<uint32_t>(text.size());
            ShortSignature s;
            ASSERT_TRUE(s.Sign(bytes, n, priv));
            const std::string sigPath = dir.Path() + "/s.sig";
            cryptotest::WriteFile(sigPath, Bytes(s.GetData(), s.GetData() + s.GetLength()));
            EXPECT_NE(testsupport::MustShell("openssl dgst -sha256 -verify " + a.pub + " -signature " + sigPath +
                                             " " + msgPath).find("Verified OK"),
                      std::string::npos);
            EXPECT_TRUE(s.Verify(bytes, n, pubA));
            EXPECT_TRUE(s.VerifyFromFile(bytes, n, a.pub));  // a key read afresh
            EXPECT_FALSE(s.Verify(bytes, n, pubB));
            std::string changed = text;
            changed[0] ^= 1;
            EXPECT_FALSE(s.Verify(reinterpret_cast<const unsigned char*>(changed.data()), n, pubA));
        }
        // The key replaced: the old object freed, a new one of the other key made (the allocator
        // may well hand it the same address); it signs with the new key only.
        EVP_PKEY_free(priv);
        EVP_PKEY_free(pubA);
        priv = readPriv(b.priv);
        pubA = nullptr;
        ASSERT_TRUE(ShortSignature::ReadEvpKeyFromPEM(cryptotest::ReadText(a.pub), pubA));
        const unsigned char msg[] = {7, 8, 9};
        ShortSignature s;
        ASSERT_TRUE(s.Sign(msg, 3, priv));
        EXPECT_TRUE(s.Verify(msg, 3, pubB));
        EXPECT_FALSE(s.Verify(msg, 3, pubA));
        EVP_PKEY_free(priv);
        EVP_PKEY_free(pubA);
        EVP_PKEY_free(pubB);
    }
}
