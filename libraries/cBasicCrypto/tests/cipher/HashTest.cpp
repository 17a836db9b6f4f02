// Digests against python3 and the openssl CLI; the one-at-a-time hash; thumbprints and their
// packed and text forms; random bytes.

#include "CryptoTestUtil.h"
#include "JenkinsHash.h"
#include "BasicHash.h"
#include "Rand.h"
#include "ThumbPrint.h"
#include "Binary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

using namespace cryptotest;
using testsupport::MustShell;
using testsupport::TempDir;

// Compares digests, hash values and thumbprints with fixed constants, hand-built byte blocks or
// the output of command-line tools run on temporary files. The digest calls that return raw bytes
// hand over a buffer and its length, and the tests free the buffer with delete[]; the overloads
// that take a string give lowercase hex. A ThumbPrint is built from an algorithm name and such
// bytes, and goes into and out of a Binary block through Pack and UnPack. UnPack returns true on
// failure, the reverse of the digest calls. The tests share no state, so they can run in any
// order.
TEST(BasicHash, MemoryDigestsAreTheKnownValues)
{
    const std::string abc = "abc";
    const auto* p = reinterpret_cast<const unsigned char*>(abc.data());
    unsigned char* d = nullptr;
    unsigned long n = 0;
    ASSERT_TRUE(BasicHash::SHA256(p, 3, &d, &n));
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(Hex(d, n), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // FIPS 180-2 example
    // The next call stores a new pointer in d, so this buffer has to be freed first or it would
    // leak.
    delete[] d;
    ASSERT_TRUE(BasicHash::SHA1(p, 3, &d, &n));
    EXPECT_EQ(Hex(d, n), "a9993e364706816aba3e25717850c26c9cd0d89d");
    delete[] d;
    std::string hex;
    ASSERT_TRUE(BasicHash::MD5(p, 3, hex));
    EXPECT_EQ(hex, "900150983cd24fb0d6963f7d28e17f72");  // RFC 1321 example
}

TEST(BasicHash, UnknownAlgorithmValueMeansSha1)
{
    unsigned char* d = nullptr;
    unsigned long n = 0;
    const unsigned char x = 'x';
    ASSERT_TRUE(BasicHash::Sha(static_cast<BasicHash::ShaAlg>(5), &x, 1, &d, &n));
    // The length tells the algorithms apart: SHA-1 gives 20 bytes, SHA-256 would give 32.
    EXPECT_EQ(n, 20u);
    delete[] d;
}

TEST(BasicHash, FileDigestsMatchPythonAndOpenssl)
{
    TempDir dir;
    const std::string path = dir.Path() + "/data";
    Bytes data(5000);  // more than four 1024-byte pieces
    // 5000 is 4 * 1024 + 904, so the last piece is a partial one. The values wrap at 256: i = 37
    // gives 262, stored as 6.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    WriteFile(path, data);
    std::string hex;
    ASSERT_TRUE(BasicHash::SHA256(path, hex));
    EXPECT_EQ(hex, PySha256(path));
    EXPECT_TRUE(BasicHash::SHA256Equals(path, hex));
    std::string upper = hex;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_FALSE(BasicHash::SHA256Equals(path, upper));  // case counts
    ASSERT_TRUE(BasicHash::SHA1(path, hex));
    // With -r the digest comes first and the file name after it, so cut keeps the first field.
    EXPECT_EQ(hex, Trim(MustShell("openssl dgst -sha1 -r " + path + " | cut -d' ' -f1")));
    EXPECT_TRUE(BasicHash::SHA1Equals(path, hex));
    ASSERT_TRUE(BasicHash::MD5(path, hex));
    EXPECT_EQ(hex, Trim(MustShell("md5sum " + path + " | cut -d' ' -f1")));
    EXPECT_TRUE(BasicHash::MD5Equals(path, hex));
    // A file that cannot be opened is a failure, not the digest of empty input.
    EXPECT_FALSE(BasicHash::SHA256(dir.Path() + "/missing", hex));
    EXPECT_FALSE(BasicHash::MD5Equals(dir.Path() + "/missing", hex));
}

TEST(BasicHash, Md5OfBinaryCoversTheHeader)
{
    Binary b(false);
    b.WriteString("x", false);
    // Block: 0a 00 00 00 | 00 00 | 0b 00 | 'x' 00
    const Bytes block = {0x0a, 0, 0, 0, 0, 0, 0x0b, 0, 'x', 0};
    std::string expected;
    ASSERT_TRUE(BasicHash::MD5(block.data(), block.size(), expected));
    std::string hex;
    // The digest takes in the 8 header bytes as well as the string and its NUL, ten bytes in all,
    // so the same data under another header hashes differently.
    ASSERT_TRUE(BasicHash::MD5(b, hex));
    EXPECT_EQ(hex, expected);
    EXPECT_TRUE(BasicHash::MD5Equals(b, expected));
}

TEST(JenkinsHash, OneAtATime)
{
    JenkinsHash h;
    // Reference values of the textbook one-at-a-time hash.
    ASSERT_TRUE(h.Compute("a", 1));
    EXPECT_EQ(h.Value, 0xca2e9442u);
    ASSERT_TRUE(h.Compute("abc", 3));
    EXPECT_EQ(h.Value, 0xed131f5bu);
    // The value left by "abc" must not carry over: each Compute starts afresh, and no input gives
    // 0.
    h.Compute("", 0);
    EXPECT_EQ(h.Value, 0u);
    // 0xff is taken as -1, so it differs from the textbook value 0xc7b20f1d.
    const char ff = static_cast<char>(0xff);
    h.Compute(&ff, 1);
    EXPECT_EQ(h.Value, 0xae65a494u);
    std::ostringstream os;
    h.DebugPrint(os, "> ");
    // The prefix goes before both lines, and Value is printed in decimal: 0xae65a494 is
    // 2925896852.
    EXPECT_EQ(os.str(), "> JenkinsHash\n> Value = 2925896852\n");
}

TEST(ThumbPrint, TextFormAndEquality)
{
    const unsigned char b[] = {0x00, 0xab, 0x10};
    ThumbPrint t("sha256", 3, b);
    // Each byte takes two digits, so the leading 0x00 shows as "00".
    EXPECT_EQ(t.GetStr(), "00ab10");
    EXPECT_EQ(ThumbPrint().GetStr(), "");
    EXPECT_FALSE(t == ThumbPrint("SHA256", 3, b));  // names compare exactly
    EXPECT_TRUE(t != ThumbPrint("SHA256", 3, b));
    EXPECT_TRUE(t == ThumbPrint(t));
    ThumbPrint c;
    c = t;
    EXPECT_TRUE(c == t);
    EXPECT_TRUE(ThumbPrint("sha1", 0, nullptr) == ThumbPrint("sha1", 0, nullptr));
    // The first two bytes agree; the lengths alone make these differ.
    EXPECT_FALSE(ThumbPrint("sha1", 2, b) == ThumbPrint("sha1", 3, b));
}

TEST(ThumbPrint, PackedForm)
{
    const unsigned char b[] = {0xde, 0xad};
    Binary out(false);
    ThumbPrint("sha1", 2, b).Pack(out);
    // "sha1" NUL | u32 2 | de ad
    const Bytes expected = {'s', 'h', 'a', '1', 0, 0x02, 0, 0, 0, 0xde, 0xad};
    // The first 8 bytes are the block's own header, so the comparison starts after them.
    EXPECT_EQ(Bytes(out.GetData() + 8, out.GetData() + out.GetTotalSize()), expected);
    ThumbPrint back;
    EXPECT_FALSE(back.UnPack(out));
    EXPECT_TRUE(back == ThumbPrint("sha1", 2, b));
}

TEST(ThumbPrint, UnPackOfBadLengthsOrShortBlocks)
{
    // Each block is a name, its NUL, a u32 length with the low byte first, then the hash bytes. 2c
    // 01 00 00 is therefore 300, and 04 00 00 00 claims four bytes where two follow.
    struct Case {
        const char* name;
        Bytes packed;
    } cases[] = {
        {"length 0", {'s', 0, 0, 0, 0, 0}},
        {"length 300", {'s', 0, 0x2c, 0x01, 0, 0, 1, 2, 3}},
        {"bytes missing", {'s', 0, 0x04, 0, 0, 0, 1, 2}},
        {"name without NUL", {'s', 'h', 'a'}},
        {"length cut", {'s', 0, 0x04, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a valid hash shows that a failed UnPack clears the old one instead of
        // keeping it.
        const unsigned char old[] = {1, 2, 3};
        ThumbPrint t("sha1", 3, old);
        Binary in(c.packed.data(), static_cast<unsigned>(c.packed.size()));
        EXPECT_TRUE(t.UnPack(in));
        EXPECT_EQ(t.hashLength, 0u);
        EXPECT_EQ(t.hash, nullptr);
    }
}

TEST(ThumbPrint, TextDumps)
{
    // Twelve bytes overflow one row in both dumps: DebugPrint puts ten in a row, operator<< eight.
    // The "0011" that opens DebugPrint's second row is the position of its first byte, counted
    // from 1.
    Bytes b(12);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<unsigned char>(i);
    ThumbPrint t("sha1", 12, b.data());
    std::ostringstream d;
    t.DebugPrint(d);
    EXPECT_EQ(d.str(),
              "ThumbPrint:\nhashAlgorithm = sha1\nhashLength = 12\n"
              "hash = 0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 \n"
              "0011   0x0a 0x0b \n");
    std::ostringstream o;
    o << t;
    EXPECT_EQ(o.str(),
              "ThumbPrint:\n  Hash Algorithm: sha1\n  Hash Length:    12\n"
              "  Hash:           0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07 \n"
              "                  0x08 0x09 0x0a 0x0b \n");
}

// A certificate's SHA-256 thumbprint (the digest of its DER bytes) is what openssl prints as
// its fingerprint.
TEST(ThumbPrint, Sha256OfCertificateEqualsOpensslFingerprint)
{
    TempDir dir;
    const std::string d = dir.Path();
    MustShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
              "/k.pem -out " + d + "/c.pem -subj /CN=dev.user1.acme.tcom -days 2 2>&1");
    // The PEM file is base64 text, while the fingerprint covers the DER bytes, so those are what
    // must be hashed.
    MustShell("openssl x509 -in " + d + "/c.pem -outform DER -out " + d + "/c.der");
    Bytes der = ReadFile(d + "/c.der");
    unsigned char* md = nullptr;
    unsigned long n = 0;
    ASSERT_TRUE(BasicHash::SHA256(der.data(), der.size(), &md, &n));
    ThumbPrint t("sha256", static_cast<unsigned>(n), md);
    // The thumbprint is read after this, so it has to hold its own copy of the bytes.
    delete[] md;
    // "sha256 Fingerprint=AB:CD:..." -> "abcd..."
    std::string fp = Trim(MustShell("openssl x509 -in " + d + "/c.pem -noout -fingerprint -sha256"));
    // Without an '=' find gives npos, and npos + 1 is 0, so the whole text stays and the
    // comparison below fails.
    fp = fp.substr(fp.find('=') + 1);
    fp.erase(std::remove(fp.begin(), fp.end(), ':'), fp.end());
    std::transform(fp.begin(), fp.end(), fp.begin(), ::tolower);
    EXPECT_EQ(t.GetStr(), fp);
    EXPECT_EQ(t.GetStr().size(), 64u);
}

TEST(Rand, BytesAndValues)
{
    Bytes a(64), b(64);
    ASSERT_TRUE(Rand::Random(a.data(), a.size()));
    ASSERT_TRUE(Rand::Random(b.data(), b.size()));
    // Two equal 64-byte draws are too unlikely to happen by chance, so equality would mean a stuck
    // generator.
    EXPECT_NE(a, b);
    EXPECT_TRUE(Rand::Random(a.data(), 0));
    std::set<unsigned> seen;
    for (int i = 0; i < 16; ++i) {
        unsigned v = 0;
        ASSERT_TRUE(Rand::Rand_s(&v));
        seen.insert(v);
    }
    // At least 15 of the 16 values must differ, which leaves room for one chance repeat.
    EXPECT_GT(seen.size(), 14u);
}
