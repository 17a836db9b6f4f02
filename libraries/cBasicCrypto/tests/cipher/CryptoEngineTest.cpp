// The data-channel cipher against the openssl CLI and python3, its record layouts, the replay
// window and the refusal of damaged or hostile records.

#include "CryptoTestUtil.h"
#include "CryptoEngine.h"
#include "LinkLogCapture.h"
#include "Sha256Batch.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>

using namespace cryptotest;
using testsupport::MustShell;
using testsupport::TempDir;

namespace {

// The record bytes: the payload of the block that holds it.
Bytes RecordBytes(const Binary& b) { return Bytes(b.GetData() + 8, b.GetData() + b.GetTotalSize()); }

Binary BlockOf(const Bytes& record) { return Binary(record.data(), static_cast<unsigned>(record.size())); }

uint32_t U32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24; }
uint16_t U16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

void PutU32(Bytes& b, uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i))); }
void PutU16(Bytes& b, uint16_t v) { b.push_back(static_cast<unsigned char>(v)); b.push_back(static_cast<unsigned char>(v >> 8)); }

// The engine's key, as it travels in its session-secret pack (u16 bits, u16 size, key).
Bytes KeyOf(CryptoEngine& e)
{
    Binary pack(false);
    EXPECT_TRUE(e.PackSessionSecret(pack));
    Bytes p = RecordBytes(pack);
    return Bytes(p.begin() + 4, p.end());
}

Binary PackFor(uint16_t bits, const Bytes& key)
{
    Bytes p;
    PutU16(p, bits);
    PutU16(p, static_cast<uint16_t>(key.size()));
    p.insert(p.end(), key.begin(), key.end());
    return BlockOf(p);
}

std::string Cipher(unsigned bits) { return bits == 256 ? "aes-256-cbc" : "aes-128-cbc"; }

// openssl enc with no padding and a zero IV, in either direction.
Bytes OpensslCbc(const TempDir& dir, bool decrypt, unsigned bits, const Bytes& key, const Bytes& in)
{
    WriteFile(dir.Path() + "/in", in);
    MustShell("openssl enc " + std::string(decrypt ? "-d" : "-e") + " -" + Cipher(bits) + " -nopad -K " + Hex(key) +
              " -iv 0 -in " + dir.Path() + "/in -out " + dir.Path() + "/out 2>/dev/null");
    return ReadFile(dir.Path() + "/out");
}

std::string PySha256Of(const TempDir& dir, const Bytes& data)
{
    WriteFile(dir.Path() + "/hashin", data);
    return PySha256(dir.Path() + "/hashin");
}

// AES-CBC with a zero IV and no padding through EVP, for crafting hostile records quickly.
Bytes RawCbc(bool encrypt, const Bytes& key, const Bytes& in)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char iv[16] = {};
    EVP_CipherInit_ex(ctx, key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(), nullptr, key.data(), iv,
                      encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(in.size() + 16);
    int n = 0, f = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &f);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + f));
    return out;
}

Bytes Sha256(const Bytes& d)
{
    Bytes md(32);
    unsigned n = 0;
    EVP_Digest(d.data(), d.size(), md.data(), &n, EVP_sha256(), nullptr);
    return md;
}

// A V1 record around a plaintext given by the test: u32 L, cipher, u16 32, SHA-256 of the
// plaintext without its last `pad` bytes, optional flag byte.
Bytes V1Record(const Bytes& key, const Bytes& plain, unsigned pad, int flag = 1)
{
    Bytes cipher = RawCbc(true, key, plain);
    Bytes r;
    PutU32(r, static_cast<uint32_t>(cipher.size()));
    r.insert(r.end(), cipher.begin(), cipher.end());
    Bytes covered(plain.begin(), plain.end() - pad);
    Bytes md = Sha256(covered);
    PutU16(r, 32);
    r.insert(r.end(), md.begin(), md.end());
    if (flag >= 0)
        r.push_back(static_cast<unsigned char>(flag));
    return r;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Keyed {
    CryptoEngine engine;
    Bytes key;
    explicit Keyed(unsigned short bits = 128)
    {
        EXPECT_TRUE(engine.GenerateSymmetricKey(bits, true));
        key = KeyOf(engine);
    }
};

}  // namespace

TEST(CryptoEngine, SessionSecretPackOf128BitKey)
{
    Keyed k;
    Binary pack(false);
    ASSERT_TRUE(k.engine.PackSessionSecret(pack));
    Bytes p = RecordBytes(pack);
    ASSERT_EQ(p.size(), 20u);
    EXPECT_EQ(p[0], 0x80);  // key bits 128, low byte
    EXPECT_EQ(p[1], 0x00);  //                high byte
    EXPECT_EQ(p[2], 0x10);  // key length 16, low byte
    EXPECT_EQ(p[3], 0x00);  //                high byte
    EXPECT_EQ(k.key.size(), 16u);
}

// The must-show: openssl decrypts our record into the plaintext layout, and the digest beside
// it is python3's SHA-256 of everything but the pad.
TEST(CryptoEngine, OpensslDecryptsV1RecordIntoTheLayout)
{
    for (unsigned bits : {128u, 256u}) {
        SCOPED_TRACE(bits);
        TempDir dir;
        Keyed k(static_cast<unsigned short>(bits));
        Binary rec(false);
        ASSERT_EQ(k.engine.Encrypt(Text("hello").data(), 5, rec), CryptoEngine::CypherOk);
        Bytes r = RecordBytes(rec);
        // u32 L | 32 cipher bytes | u16 D | 32 digest bytes | flag
        ASSERT_EQ(r.size(), 4u + 32 + 2 + 32 + 1);
        EXPECT_EQ(U32(r, 0), 32u);          // L: 2 + 16 + 5 = 23 rounded up to 32, bit 31 clear
        EXPECT_EQ(U16(r, 36), 32u);         // D: a SHA-256 digest
        EXPECT_EQ(r[70], 1);                // the writer puts the random front in
        Bytes plain = OpensslCbc(dir, true, bits, k.key, Bytes(r.begin() + 4, r.begin() + 36));
        ASSERT_EQ(plain.size(), 32u);
        EXPECT_EQ(plain[0], 0x00);          // sequence number 0 of a fresh key
        EXPECT_EQ(plain[1], 0x00);
        EXPECT_EQ(std::string(plain.begin() + 18, plain.begin() + 23), "hello");  // after 16 random bytes
        for (size_t i = 23; i < 32; ++i)
            EXPECT_EQ(plain[i], 9) << i;    // 9 pad bytes of value 9
        EXPECT_EQ(PySha256Of(dir, Bytes(plain.begin(), plain.begin() + 23)), Hex(Bytes(r.begin() + 38, r.begin() + 70)));
    }
}

TEST(CryptoEngine, OpensslDecryptsV2RecordWithTheDigestInside)
{
    TempDir dir;
    Keyed k;
    Binary rec(false);
    ASSERT_EQ(k.engine.EncryptV2(Text("hello").data(), 5, rec), CryptoEngine::CypherOk);
    CryptoEngine::SetV2Bit(rec);
    Bytes r = RecordBytes(rec);
    // u32 L|V2 | 64 cipher bytes | u16 D | flag
    ASSERT_EQ(r.size(), 4u + 64 + 2 + 1);
    EXPECT_EQ(U32(r, 0), 0x80000000u | 64);  // 23 + 32 + 16 rounded down: 64
    EXPECT_EQ(U16(r, 68), 32u);
    Bytes plain = OpensslCbc(dir, true, 128, k.key, Bytes(r.begin() + 4, r.begin() + 68));
    EXPECT_EQ(std::string(plain.begin() + 18, plain.begin() + 23), "hello");
    EXPECT_EQ(PySha256Of(dir, Bytes(plain.begin(), plain.begin() + 23)), Hex(Bytes(plain.begin() + 23, plain.begin() + 55)));
    for (size_t i = 55; i < 64; ++i)
        EXPECT_EQ(plain[i], 9) << i;
}

TEST(CryptoEngine, PlaintextSizesAndPad)
{
    struct Case {
        const char* name;
        bool front;
        bool v2;
        unsigned payload;
        unsigned plain;  // ciphertext length L
        unsigned pad;
    } cases[] = {
        {"5 bytes with random front: h 23", true, false, 5, 32, 9},
        {"5 bytes without random front: h 7", false, false, 5, 16, 9},
        {"payload filling the blocks gets a whole pad block", false, false, 14, 32, 16},
        {"V2 with front: 23 + 32 digest", true, true, 5, 64, 9},
        {"1400-byte packet with front", true, false, 1400, 1424, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Keyed k;
        k.engine.InsertIVAtFront = c.front;
        Bytes payload(c.payload, 0x5a);
        Binary rec(false);
        ASSERT_EQ(c.v2 ? k.engine.EncryptV2(payload.data(), c.payload, rec) : k.engine.EncryptV1(payload.data(), c.payload, rec),
                  CryptoEngine::CypherOk);
        Bytes r = RecordBytes(rec);
        ASSERT_EQ(U32(r, 0), c.plain);
        Bytes plain = RawCbc(false, k.key, Bytes(r.begin() + 4, r.begin() + 4 + c.plain));
        EXPECT_EQ(plain.back(), c.pad);
        EXPECT_EQ(plain[c.plain - c.pad], c.pad);
        EXPECT_EQ(r.back(), c.front ? 1 : 0);
    }
}

TEST(CryptoEngine, RoundTripV1AndV2)
{
    Keyed a;
    CryptoEngine b;
    Binary pack(false);
    a.engine.PackSessionSecret(pack);
    ASSERT_TRUE(b.UnpackSessionSecret(pack));
    for (bool v2 : {false, true}) {
        Bytes payload = Text("a packet of the VPN");
        Binary rec(false);
        ASSERT_EQ(v2 ? a.engine.EncryptV2(payload.data(), static_cast<unsigned>(payload.size()), rec)
                     : a.engine.Encrypt(payload.data(), static_cast<unsigned>(payload.size()), rec),
                  CryptoEngine::CypherOk);
        if (v2)
            CryptoEngine::SetV2Bit(rec);
        Binary clear(false);
        ASSERT_EQ(b.Decrypt(rec, clear), CryptoEngine::CypherOk);
        EXPECT_EQ(RecordBytes(clear), payload);  // the flag byte made the random front go
        if (v2) {
            EXPECT_EQ(rec.GetData()[11] & 0x80, 0);  // V2 flag cleared in place
        }
    }
}

TEST(CryptoEngine, EncryptOfBinaryTakesItsPayload)
{
    Keyed k;
    Binary clear(false);
    clear.WriteString("abc", false);
    Binary rec(false);
    ASSERT_EQ(k.engine.Encrypt(clear, rec), CryptoEngine::CypherOk);
    Bytes r = RecordBytes(rec);
    Bytes plain = RawCbc(false, k.key, Bytes(r.begin() + 4, r.begin() + 4 + U32(r, 0)));
    EXPECT_EQ(Bytes(plain.begin() + 18, plain.begin() + 22), (Bytes{'a', 'b', 'c', 0}));
    Binary empty(false);
    EXPECT_EQ(k.engine.Encrypt(empty, rec), CryptoEngine::ArgumentError);
}

// Records built by the openssl CLI from a plaintext laid out by hand decrypt in the engine.
TEST(CryptoEngine, RecordsMadeByOpensslDecrypt)
{
    TempDir dir;
    const Bytes key = FromHex("00112233445566778899aabbccddeeff");
    // seq 7 | 16 front bytes | "ping" | 10 pad bytes of 10  (h = 22, L = 32)
    Bytes plain = {0x07, 0x00};
    for (int i = 0; i < 16; ++i)
        plain.push_back(static_cast<unsigned char>(0xa0 + i));
    for (char c : std::string("ping"))
        plain.push_back(static_cast<unsigned char>(c));
    plain.insert(plain.end(), 10, 10);
    ASSERT_EQ(plain.size(), 32u);
    Bytes cipher = OpensslCbc(dir, false, 128, key, plain);
    Bytes digest = FromHex(PySha256Of(dir, Bytes(plain.begin(), plain.begin() + 22)));

    Bytes v1;
    PutU32(v1, 32);
    v1.insert(v1.end(), cipher.begin(), cipher.end());
    PutU16(v1, 32);
    v1.insert(v1.end(), digest.begin(), digest.end());
    v1.push_back(1);  // the writer put a random front in

    CryptoEngine e;
    Binary pack = PackFor(128, key);
    ASSERT_TRUE(e.UnpackSessionSecret(pack));
    Binary rec = BlockOf(v1);
    Binary clear(false);
    ASSERT_EQ(e.Decrypt(rec, clear), CryptoEngine::CypherOk);
    EXPECT_EQ(RecordBytes(clear), Text("ping"));

    // V2: seq 8 | "ping" | SHA-256 of the 6 bytes before | 10 pad bytes of 10  (h + 32 = 38, L = 48)
    Bytes p2 = {0x08, 0x00, 'p', 'i', 'n', 'g'};
    Bytes d2 = FromHex(PySha256Of(dir, p2));
    p2.insert(p2.end(), d2.begin(), d2.end());
    p2.insert(p2.end(), 10, 10);
    ASSERT_EQ(p2.size(), 48u);
    Bytes c2 = OpensslCbc(dir, false, 128, key, p2);
    Bytes v2;
    PutU32(v2, 0x80000000u | 48);
    v2.insert(v2.end(), c2.begin(), c2.end());
    PutU16(v2, 32);
    v2.push_back(0);  // no random front
    Binary rec2 = BlockOf(v2);
    Binary clear2(false);
    ASSERT_EQ(e.Decrypt(rec2, clear2), CryptoEngine::CypherOk);
    EXPECT_EQ(RecordBytes(clear2), Text("ping"));
    EXPECT_EQ(rec2.GetData()[11], 0x00);  // the V2 flag is cleared in place
}

// The replay window's cases, through ValidDecryptionSequence.
TEST(CryptoEngine, ReplayWindowTable)
{
    struct Case {
        const char* name;
        std::vector<uint16_t> accepted;  // numbers accepted before, in this order
        uint16_t number;
        bool accept;
    } cases[] = {
        {"first number after a key install, whatever it is", {}, 40000, true},
        {"duplicate inside the window", {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}, 105, false},
        {"older than the whole window", {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}, 99, false},
        {"next number", {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}, 110, true},
        {"number that left the window", {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110}, 100, false},
        {"reordered inside the window", {100, 102, 103}, 101, true},
        {"late but not older than the lowest", {100, 105}, 101, true},
        {"a jump forward", {100}, 30000, true},
        {"wrap: lowest 65500, small number after it", {65500}, 3, true},
        {"wrap: lowest 20, number near the top is old", {20}, 65500, false},
        {"wrap: 65535 then 0", {65534, 65535}, 0, true},
        {"35 and 65485 compare equal: a duplicate", {35}, 65485, false},
        {"lowest 34: 65486 orders before it", {34}, 65486, false},
        {"lowest 65486: 34 orders after it", {65486}, 34, true},
        {"lowest 65484: 35 is simply older", {65484}, 35, false},
        {"lowest 65485: 36 is older", {65485}, 36, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Keyed k;
        for (uint16_t n : c.accepted)
            ASSERT_TRUE(k.engine.ValidDecryptionSequence(CryptoEngine::SequenceNumber(n))) << n;
        EXPECT_EQ(k.engine.ValidDecryptionSequence(CryptoEngine::SequenceNumber(c.number)), c.accept);
    }
}

TEST(CryptoEngine, WindowKeepsTheTenNewest)
{
    Keyed k;
    for (uint16_t n = 0; n < 10; ++n)
        ASSERT_TRUE(k.engine.ValidDecryptionSequence(CryptoEngine::SequenceNumber(n)));
    ASSERT_TRUE(k.engine.ValidDecryptionSequence(CryptoEngine::SequenceNumber(10)));  // 0 leaves
    EXPECT_FALSE(k.engine.ValidDecryptionSequence(CryptoEngine::SequenceNumber(0)));
    EXPECT_FALSE(k.engine.ValidDecryptionSequence(CryptoEngine::SequenceNumber(1)));  // still a member
    // A new key empties the window.
    ASSERT_TRUE(k.engine.GenerateSymmetricKey(128, true));
    EXPECT_TRUE(k.engine.ValidDecryptionSequence(CryptoEngine::SequenceNumber(1)));
}

TEST(CryptoEngine, SequenceNumberOrder)
{
    using S = CryptoEngine::SequenceNumber;
    EXPECT_TRUE(S(1) < S(2));
    EXPECT_FALSE(S(2) < S(1));
    EXPECT_TRUE(S(65535) < S(0));   // the top orders before the bottom
    EXPECT_FALSE(S(0) < S(65535));
    EXPECT_FALSE(S(35) < S(65485));
    EXPECT_FALSE(S(65485) < S(35));  // equal to each other
    EXPECT_TRUE(S(36) < S(65485));
    EXPECT_TRUE(S(65486) < S(34));
    EXPECT_FALSE(S(65486) < S(35));
}

// Records replayed and reordered through the whole decrypt path.
TEST(CryptoEngine, ReplayedAndReorderedRecords)
{
    Keyed a;
    CryptoEngine b;
    Binary pack(false);
    a.engine.PackSessionSecret(pack);
    ASSERT_TRUE(b.UnpackSessionSecret(pack));
    std::vector<Bytes> recs;
    for (int i = 0; i < 14; ++i) {
        Binary rec(false);
        unsigned char byte = static_cast<unsigned char>(i);
        ASSERT_EQ(a.engine.Encrypt(&byte, 1, rec), CryptoEngine::CypherOk);
        recs.push_back(RecordBytes(rec));
    }
    auto dec = [&](int i) {
        Binary rec = BlockOf(recs[static_cast<size_t>(i)]);
        Binary clear(false);
        return b.Decrypt(rec, clear);
    };
    EXPECT_EQ(dec(1), CryptoEngine::CypherOk);
    EXPECT_EQ(dec(0), CryptoEngine::ReplayError);  // older than the lowest
    EXPECT_EQ(dec(3), CryptoEngine::CypherOk);
    EXPECT_EQ(dec(2), CryptoEngine::CypherOk);     // reordering inside the window
    EXPECT_EQ(dec(3), CryptoEngine::ReplayError);  // a repeat
    for (int i = 4; i < 14; ++i)
        EXPECT_EQ(dec(i), CryptoEngine::CypherOk);
    EXPECT_EQ(dec(3), CryptoEngine::ReplayError);
}

TEST(CryptoEngine, KeyPast32767RecordsGivesSequenceError)
{
    Keyed k;
    unsigned char byte = 1;
    Binary rec(false);
    for (int i = 0; i < 32767; ++i) {
        rec.Clear();
        ASSERT_EQ(k.engine.Encrypt(&byte, 1, rec), CryptoEngine::CypherOk) << i;
    }
    Bytes last = RecordBytes(rec);
    Bytes plain = RawCbc(false, k.key, Bytes(last.begin() + 4, last.begin() + 4 + U32(last, 0)));
    EXPECT_EQ(U16(plain, 0), 32766);  // the last number used
    rec.Clear();
    EXPECT_EQ(k.engine.Encrypt(&byte, 1, rec), CryptoEngine::SequenceError);
    EXPECT_EQ(rec.GetTotalSize(), 8u);  // nothing appended
    EXPECT_EQ(k.engine.Encrypt(&byte, 1, rec), CryptoEngine::SequenceError);
    // A new key starts again at 0.
    ASSERT_TRUE(k.engine.GenerateSymmetricKey(128, true));
    Bytes key = KeyOf(k.engine);
    ASSERT_EQ(k.engine.Encrypt(&byte, 1, rec), CryptoEngine::CypherOk);
    Bytes r = RecordBytes(rec);
    plain = RawCbc(false, key, Bytes(r.begin() + 4, r.begin() + 4 + U32(r, 0)));
    EXPECT_EQ(U16(plain, 0), 0);
}

// Damaged and hostile records: each is refused with its code, and nothing reaches the output.
TEST(CryptoEngine, HostileRecordsTable)
{
    const Bytes key = FromHex("000102030405060708090a0b0c0d0e0f");
    auto plainWithPad = [](unsigned front, unsigned char last) {
        // seq 1 | front bytes of 0x41 | last byte
        Bytes p = {0x01, 0x00};
        p.insert(p.end(), front, 0x41);
        p.push_back(last);
        return p;
    };
    struct Case {
        const char* name;
        Bytes record;
        CryptoEngine::CypherError expected;
    };
    std::vector<Case> cases;
    // Valid record for reference: "AAAA...", pad 3.
    {
        Bytes p = plainWithPad(13, 3);
        p[13] = 3;
        p[14] = 3;
        cases.push_back({"valid record (pad 3)", V1Record(key, p, 3, 0), CryptoEngine::CypherOk});
    }
    cases.push_back({"pad byte 17", V1Record(key, plainWithPad(13, 17), 0), CryptoEngine::PadError});
    cases.push_back({"pad byte 0", V1Record(key, plainWithPad(13, 0), 0), CryptoEngine::PadError});
    {
        // 16 bytes of 16: no room left for the sequence number.
        Bytes p(16, 16);
        cases.push_back({"pad takes the whole plaintext", V1Record(key, p, 0), CryptoEngine::PadError});
    }
    {
        Bytes r = V1Record(key, plainWithPad(13, 1), 1);
        r[40] ^= 1;  // one digest bit
        cases.push_back({"digest differs", r, CryptoEngine::HashError});
    }
    {
        // Digest length 31: the digest is one byte short of SHA-256.
        Bytes r = V1Record(key, plainWithPad(13, 1), 1, -1);
        r[20] = 31;
        r.resize(r.size() - 1);
        cases.push_back({"digest length 31", r, CryptoEngine::HashError});
    }
    {
        Bytes r;
        PutU32(r, 16);
        Bytes c = RawCbc(true, key, plainWithPad(13, 1));
        r.insert(r.end(), c.begin(), c.end());
        PutU16(r, 0);  // no digest
        cases.push_back({"V1 digest length 0", r, CryptoEngine::ArgumentError});
    }
    {
        Bytes r = V1Record(key, plainWithPad(13, 1), 1);
        r.erase(r.begin() + 4);  // 15 cipher bytes, the length field says 15 too
        r[0] = 15;
        cases.push_back({"ciphertext not whole blocks", r, CryptoEngine::DecryptError});
    }
    {
        Bytes r = V1Record(key, plainWithPad(13, 1), 1);
        r[0] = 0xff;
        r[1] = 0xff;
        r[2] = 0xff;
        r[3] = 0x7f;  // L far past the record
        cases.push_back({"length field past the record", r, CryptoEngine::ArgumentError});
    }
    {
        Bytes r = V1Record(key, plainWithPad(13, 1), 1);
        r[20] = 0xff;
        r[21] = 0xff;  // D far past the record
        cases.push_back({"digest length past the record", r, CryptoEngine::ArgumentError});
    }
    {
        Bytes r;
        PutU32(r, 0);
        PutU16(r, 32);
        r.insert(r.end(), 32, 0);
        cases.push_back({"empty ciphertext", r, CryptoEngine::ArgumentError});
    }
    {
        // V2 whose digest length (65535) cannot fit its 16-byte plaintext.
        Bytes r;
        PutU32(r, 0x80000000u | 16);
        Bytes c = RawCbc(true, key, plainWithPad(13, 1));
        r.insert(r.end(), c.begin(), c.end());
        PutU16(r, 0xffff);
        cases.push_back({"V2 digest length past the plaintext", r, CryptoEngine::HashError});
    }
    {
        // V2 with a correct digest length but a plaintext too short to hold it.
        Bytes p2(32, 0x41);
        p2[31] = 16;
        Bytes c2 = RawCbc(true, key, p2);
        Bytes r2;
        PutU32(r2, 0x80000000u | 32);
        r2.insert(r2.end(), c2.begin(), c2.end());
        PutU16(r2, 32);
        cases.push_back({"V2 digest and pad overlap the sequence number", r2, CryptoEngine::PadError});
    }
    cases.push_back({"three bytes", Bytes{1, 2, 3}, CryptoEngine::ArgumentError});
    cases.push_back({"nothing", Bytes{}, CryptoEngine::ArgumentError});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CryptoEngine e;
        Binary pack = PackFor(128, key);
        ASSERT_TRUE(e.UnpackSessionSecret(pack));
        Binary rec = BlockOf(c.record);
        Binary clear(false);
        EXPECT_EQ(CryptoEngine::ErrorMessage(e.Decrypt(rec, clear)), CryptoEngine::ErrorMessage(c.expected));
        if (c.expected != CryptoEngine::CypherOk) {
            EXPECT_EQ(clear.GetDataSize(), 0u);
        }
    }
}

TEST(CryptoEngine, EveryTruncationOfARecordIsRefused)
{
    Keyed k;
    Bytes payload(100, 0x33);
    Binary rec(false);
    ASSERT_EQ(k.engine.Encrypt(payload.data(), 100, rec), CryptoEngine::CypherOk);
    Bytes r = RecordBytes(rec);
    // Dropping only the optional flag byte still decrypts; every shorter cut must fail.
    for (size_t n = 0; n + 1 < r.size(); ++n) {
        CryptoEngine e;
        Binary pack = PackFor(128, k.key);
        ASSERT_TRUE(e.UnpackSessionSecret(pack));
        Binary cut = BlockOf(Bytes(r.begin(), r.begin() + static_cast<long>(n)));
        Binary clear(false);
        EXPECT_NE(e.Decrypt(cut, clear), CryptoEngine::CypherOk) << n;
        EXPECT_EQ(clear.GetDataSize(), 0u);
    }
}

TEST(CryptoEngine, TrailingFlag)
{
    const Bytes key = FromHex("000102030405060708090a0b0c0d0e0f");
    // seq 2 | 16 bytes 0x10.. | "data" | pad 10
    Bytes p = {0x02, 0x00};
    for (int i = 0; i < 16; ++i)
        p.push_back(static_cast<unsigned char>(0x10 + i));
    for (char c : std::string("data"))
        p.push_back(static_cast<unsigned char>(c));
    p.insert(p.end(), 10, 10);
    {
        // Without the flag byte: the output keeps the front, and the engine's own flag stays.
        CryptoEngine e;
        e.InsertIVAtFront = false;
        Binary pack = PackFor(128, key);
        ASSERT_TRUE(e.UnpackSessionSecret(pack));
        Binary rec = BlockOf(V1Record(key, p, 10, -1));
        Binary clear(false);
        ASSERT_EQ(e.Decrypt(rec, clear), CryptoEngine::CypherOk);
        EXPECT_EQ(clear.GetDataSize(), 20u);
        EXPECT_EQ(clear.GetData()[8], 0x10);
        EXPECT_FALSE(e.InsertIVAtFront);
    }
    {
        // With it: the front is dropped and the engine puts fronts in its own records.
        CryptoEngine e;
        e.InsertIVAtFront = false;
        Binary pack = PackFor(128, key);
        ASSERT_TRUE(e.UnpackSessionSecret(pack));
        Binary rec = BlockOf(V1Record(key, p, 10, 1));
        Binary clear(false);
        ASSERT_EQ(e.Decrypt(rec, clear), CryptoEngine::CypherOk);
        EXPECT_EQ(RecordBytes(clear), Text("data"));
        EXPECT_TRUE(e.InsertIVAtFront);
    }
}

TEST(CryptoEngine, RefusalsWithoutUsableKey)
{
    unsigned char byte = 1;
    Binary rec(false);
    CryptoEngine none;
    EXPECT_EQ(none.Encrypt(&byte, 1, rec), CryptoEngine::KeyError);
    Binary clear(false);
    Binary some = BlockOf(V1Record(FromHex("000102030405060708090a0b0c0d0e0f"), Bytes(16, 1), 1));
    EXPECT_EQ(none.Decrypt(some, clear), CryptoEngine::ArgumentError);

    Keyed k;
    EXPECT_EQ(k.engine.Encrypt(&byte, 0, rec), CryptoEngine::ArgumentError);
    EXPECT_EQ(rec.GetTotalSize(), 8u);

    CryptoEngine e192;
    ASSERT_TRUE(e192.GenerateSymmetricKey(192, true));
    EXPECT_EQ(e192.Encrypt(&byte, 1, rec), CryptoEngine::KeyError);
    Binary some2 = BlockOf(V1Record(FromHex("000102030405060708090a0b0c0d0e0f"), Bytes(16, 1), 1));
    EXPECT_EQ(e192.Decrypt(some2, clear), CryptoEngine::KeyError);
    EXPECT_EQ(rec.GetTotalSize(), 8u);

    EXPECT_FALSE(k.engine.GenerateSymmetricKey(100, true));
}

TEST(CryptoEngine, WrongKeyIsRefused)
{
    Keyed a;
    Keyed b;
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
        Binary rec(false);
        unsigned char byte = static_cast<unsigned char>(i);
        ASSERT_EQ(a.engine.Encrypt(&byte, 1, rec), CryptoEngine::CypherOk);
        Binary clear(false);
        CryptoEngine::CypherError e = b.engine.Decrypt(rec, clear);
        refused += (e == CryptoEngine::PadError || e == CryptoEngine::HashError);
    }
    EXPECT_EQ(refused, 20);
}

TEST(CryptoEngine, RejectedSessionSecretLeavesTheEngineAsItWas)
{
    Keyed k;
    const Bytes before = k.key;
    struct Case {
        const char* name;
        Bytes pack;
    } cases[] = {
        {"short key bytes", Bytes{0x00, 0x01, 0x20, 0x00, 1, 2, 3}},              // 256 bits, 32 bytes announced, 3 there
        {"key smaller than its bits", Bytes{0x00, 0x01, 0x04, 0x00, 1, 2, 3, 4}},  // 256 bits from 4 bytes
        {"invalid bits", Bytes{0x40, 0x00, 0x08, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}},   // 64 bits
        {"two bytes", Bytes{0x80, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Binary pack = BlockOf(c.pack);
        EXPECT_FALSE(k.engine.UnpackSessionSecret(pack));
        EXPECT_EQ(KeyOf(k.engine), before);
        unsigned char byte = 7;
        Binary rec(false);
        ASSERT_EQ(k.engine.Encrypt(&byte, 1, rec), CryptoEngine::CypherOk);
        Bytes r = RecordBytes(rec);
        Bytes plain = RawCbc(false, before, Bytes(r.begin() + 4, r.begin() + 4 + U32(r, 0)));
        EXPECT_EQ(plain[18], 7);  // still the old key
    }
}

TEST(CryptoEngine, OutputThatCannotGrowGetsNothing)
{
    Keyed k;
    Binary small(static_cast<unsigned long>(64));
    Bytes payload(200, 1);
    EXPECT_NE(k.engine.Encrypt(payload.data(), 200, small), CryptoEngine::CypherOk);
    EXPECT_EQ(small.GetTotalSize(), 8u);
    // The failed record used no sequence number.
    Binary rec(false);
    ASSERT_EQ(k.engine.Encrypt(payload.data(), 1, rec), CryptoEngine::CypherOk);
    Bytes r = RecordBytes(rec);
    EXPECT_EQ(U16(RawCbc(false, k.key, Bytes(r.begin() + 4, r.begin() + 4 + U32(r, 0))), 0), 0);
}

TEST(CryptoEngine, OtherHashAlgorithmWritesNoDigest)
{
    CryptoEngine e(128, static_cast<CryptoEngine::HashAlgorithm>(1));
    ASSERT_TRUE(e.GenerateSymmetricKey(128, true));
    unsigned char byte = 1;
    Binary rec(false);
    ASSERT_EQ(e.Encrypt(&byte, 1, rec), CryptoEngine::CypherOk);
    Bytes r = RecordBytes(rec);
    ASSERT_EQ(r.size(), 4u + 32 + 2 + 1);  // no digest bytes
    EXPECT_EQ(U16(r, 36), 0);
    Binary clear(false);
    Keyed other;
    Binary pack(false);
    e.PackSessionSecret(pack);
    ASSERT_TRUE(other.engine.UnpackSessionSecret(pack));
    EXPECT_EQ(other.engine.Decrypt(rec, clear), CryptoEngine::ArgumentError);
}

TEST(CryptoEngine, ErrorNames)
{
    EXPECT_EQ(CryptoEngine::ErrorMessage(CryptoEngine::CypherOk), "CypherOk");
    EXPECT_EQ(CryptoEngine::ErrorMessage(CryptoEngine::SequenceError), "SequenceError");
    EXPECT_EQ(CryptoEngine::ErrorMessage(CryptoEngine::DecryptError), "DecryptError");
    EXPECT_EQ(CryptoEngine::ErrorMessage(static_cast<CryptoEngine::CypherError>(13)), "UnknownError");
}

// The random front is fresh for every record, so equal payloads never give equal ciphertext.
TEST(CryptoEngine, RandomFrontDiffersPerRecord)
{
    Keyed k;
    std::set<Bytes> fronts;
    std::set<Bytes> ciphers;
    for (int i = 0; i < 8; ++i) {
        Binary rec(false);
        ASSERT_EQ(k.engine.Encrypt(Text("same").data(), 4, rec), CryptoEngine::CypherOk);
        Bytes r = RecordBytes(rec);
        Bytes plain = RawCbc(false, k.key, Bytes(r.begin() + 4, r.begin() + 4 + U32(r, 0)));
        fronts.insert(Bytes(plain.begin() + 2, plain.begin() + 18));
        ciphers.insert(Bytes(r.begin() + 4 + 16, r.begin() + 4 + U32(r, 0)));  // blocks after the first
    }
    EXPECT_EQ(fronts.size(), 8u);
    EXPECT_EQ(ciphers.size(), 8u);
    EXPECT_EQ(fronts.count(Bytes(16, 0)), 0u);
}

// Threads sharing one engine get distinct sequence numbers and whole records.
TEST(CryptoEngine, ConcurrentEncryptionNumbersEveryRecordOnce)
{
    Keyed k;
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::vector<Bytes>> out(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                Binary rec(false);
                unsigned char byte = static_cast<unsigned char>(t);
                if (k.engine.Encrypt(&byte, 1, rec) == CryptoEngine::CypherOk)
                    out[static_cast<size_t>(t)].push_back(RecordBytes(rec));
            }
        });
    for (auto& th : threads)
        th.join();
    std::set<uint16_t> numbers;
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(out[static_cast<size_t>(t)].size(), static_cast<size_t>(kEach));
        for (const Bytes& r : out[static_cast<size_t>(t)]) {
            Bytes plain = RawCbc(false, k.key, Bytes(r.begin() + 4, r.begin() + 4 + U32(r, 0)));
            EXPECT_EQ(plain[18], t);
            numbers.insert(U16(plain, 0));
        }
    }
    EXPECT_EQ(numbers.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(*numbers.rbegin(), kThreads * kEach - 1);
}

// The engine keeps its keyed cipher contexts from record to record: every record must still be
// enciphered from the zero IV on its own (openssl decrypts the tenth record alone), and a new
// key must take effect at once for both directions.
TEST(CryptoEngine, EveryRecordStandsAloneAndANewKeyTakesEffectAtOnce)
{
    TempDir dir;
    Keyed k;
    Keyed peer;
    Binary secret = PackFor(128, k.key);
    ASSERT_TRUE(peer.engine.UnpackSessionSecret(secret));
    Bytes tenth;
    for (int i = 0; i < 10; ++i) {
        Binary rec(false);
        ASSERT_EQ(k.engine.Encrypt(Text("record " + std::to_string(i)).data(), 8, rec), CryptoEngine::CypherOk);
        Binary clear(false);
        Binary in = BlockOf(RecordBytes(rec));
        ASSERT_EQ(peer.engine.Decrypt(in, clear), CryptoEngine::CypherOk) << i;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(clear.GetData()) + 8, 8), "record " + std::to_string(i));
        tenth = RecordBytes(rec);
    }
    Bytes plain = OpensslCbc(dir, true, 128, k.key, Bytes(tenth.begin() + 4, tenth.begin() + 4 + U32(tenth, 0)));
    EXPECT_EQ(U16(plain, 0), 9u);
    EXPECT_EQ(std::string(plain.begin() + 18, plain.begin() + 26), "record 9");

    // A fresh key: records follow it, and the peer that still holds the old key refuses them.
    ASSERT_TRUE(k.engine.GenerateSymmetricKey(256, true));
    const Bytes newKey = KeyOf(k.engine);
    ASSERT_NE(newKey, k.key);
    Binary rec(false);
    ASSERT_EQ(k.engine.Encrypt(Text("after").data(), 5, rec), CryptoEngine::CypherOk);
    Bytes r = RecordBytes(rec);
    Bytes again = OpensslCbc(dir, true, 256, newKey, Bytes(r.begin() + 4, r.begin() + 4 + U32(r, 0)));
    EXPECT_EQ(U16(again, 0), 0u);
    EXPECT_EQ(std::string(again.begin() + 18, again.begin() + 23), "after");
    Binary clear(false);
    Binary in = BlockOf(r);
    EXPECT_NE(peer.engine.Decrypt(in, clear), CryptoEngine::CypherOk);
    Binary newSecret = PackFor(256, newKey);
    ASSERT_TRUE(peer.engine.UnpackSessionSecret(newSecret));
    Binary in2 = BlockOf(r);
    EXPECT_EQ(peer.engine.Decrypt(in2, clear), CryptoEngine::CypherOk);
}

// Random fronts are drawn ahead into a pool: a forked child must not hand out the fronts its
// parent drew before the fork. Same key, same sequence number and payload on both sides, so
// equal fronts would show as equal records.
TEST(CryptoEngine, AForkedChildDrawsFrontsOfItsOwn)
{
    Keyed k;
    Binary first(false);
    ASSERT_EQ(k.engine.Encrypt(Text("warm").data(), 4, first), CryptoEngine::CypherOk);  // fills the pool
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        Binary rec(false);
        int rc = k.engine.Encrypt(Text("same").data(), 4, rec) == CryptoEngine::CypherOk ? 0 : 1;
        Bytes r = RecordBytes(rec);
        if (::write(fds[1], r.data(), r.size()) != static_cast<ssize_t>(r.size()))
            rc = 2;
        _exit(rc);
    }
    ::close(fds[1]);
    Binary mine(false);
    ASSERT_EQ(k.engine.Encrypt(Text("same").data(), 4, mine), CryptoEngine::CypherOk);
    Bytes theirs(256);
    const ssize_t n = ::read(fds[0], theirs.data(), theirs.size());
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_GT(n, 0);
    theirs.resize(static_cast<size_t>(n));
    const Bytes ours = RecordBytes(mine);
    ASSERT_EQ(theirs.size(), ours.size());
    Bytes pa = RawCbc(false, k.key, Bytes(ours.begin() + 4, ours.begin() + 4 + U32(ours, 0)));
    Bytes pb = RawCbc(false, k.key, Bytes(theirs.begin() + 4, theirs.begin() + 4 + U32(theirs, 0)));
    EXPECT_EQ(U16(pa, 0), 1u);
    EXPECT_EQ(U16(pb, 0), 1u);
    EXPECT_NE(Bytes(pa.begin() + 2, pa.begin() + 18), Bytes(pb.begin() + 2, pb.begin() + 18));
}

// Threads decrypting through one engine share its decryption buffer under the engine's lock:
// every payload comes out whole.
TEST(CryptoEngine, ConcurrentDecryptionKeepsEveryPayloadWhole)
{
    Keyed k;
    Keyed peer;
    Binary secret = PackFor(128, k.key);
    ASSERT_TRUE(peer.engine.UnpackSessionSecret(secret));
    constexpr int kThreads = 4, kEach = 8;  // within the replay window's reach
    std::vector<std::pair<int, Bytes>> records;
    for (int i = 0; i < kThreads * kEach; ++i) {
        Binary rec(false);
        Bytes payload(100 + static_cast<size_t>(i), static_cast<unsigned char>(i));
        ASSERT_EQ(k.engine.Encrypt(payload.data(), static_cast<unsigned>(payload.size()), rec), CryptoEngine::CypherOk);
        records.emplace_back(i, RecordBytes(rec));
    }
    std::atomic<int> bad{0};
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < records.size();) {
                Binary in = BlockOf(records[i].second);
                Binary clear(false);
                const CryptoEngine::CypherError e = peer.engine.Decrypt(in, clear);
                if (e == CryptoEngine::ReplayError)
                    continue;  // taken late by its thread: out of the window, refused whole
                const Bytes want(100 + static_cast<size_t>(records[i].first),
                                 static_cast<unsigned char>(records[i].first));
                if (e != CryptoEngine::CypherOk || RecordBytes(clear) != want)
                    ++bad;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

namespace {

// What one way of opening gave: each record's result and payload, the log lines, the front flag.
struct Opened {
    std::vector<CryptoEngine::CypherError> results;
    std::vector<Bytes> payloads;
    std::string log;
    bool front = false;
};

Opened OpenOneByOne(CryptoEngine& e, const std::vector<Bytes>& records)
{
    Opened o;
    linktest::LinkLogCapture log;
    for (const Bytes& r : records) {
        Binary rec = BlockOf(r);
        Binary clear(false);
        o.results.push_back(e.Decrypt(rec, clear));
        o.payloads.push_back(RecordBytes(clear));
    }
    o.log = log.All();
    o.front = e.InsertIVAtFront;
    return o;
}

// As a link's turn opens them: OpenBatch from the first record not yet opened, Decrypt for the
// one it stops at, in batches of `batch`.
Opened OpenInBatches(CryptoEngine& e, const std::vector<Bytes>& records, size_t batch)
{
    Opened o;
    linktest::LinkLogCapture log;
    for (size_t first = 0; first < records.size(); first += batch) {
        const size_t n = std::min(batch, records.size() - first);
        std::vector<Binary> views;
        views.reserve(n);
        std::vector<Bytes> rooms(n, Bytes(2048, 0xcc));
        std::vector<CryptoEngine::Opening> openings;
        for (size_t i = 0; i < n; ++i) {
            views.push_back(BlockOf(records[first + i]));
            openings.push_back({&views[i], rooms[i].data(), rooms[i].size()});
        }
        size_t i = 0;
        while (i < n) {
            const size_t opened = e.OpenBatch(std::span<CryptoEngine::Opening>(openings).subspan(i));
            for (size_t k = i; k < i + opened; ++k) {
                o.results.push_back(CryptoEngine::CypherOk);
                o.payloads.emplace_back(rooms[k].begin() + openings[k].start,
                                        rooms[k].begin() + openings[k].start + openings[k].length);
            }
            i += opened;
            if (i == n)
                break;
            // Left as it came: wiped room, read position at the start.
            EXPECT_EQ(views[i].GetReadPos(), 8u);
            Binary clear(false);
            o.results.push_back(e.Decrypt(views[i], clear));
            o.payloads.push_back(RecordBytes(clear));
            ++i;
        }
    }
    o.log = log.All();
    o.front = e.InsertIVAtFront;
    return o;
}

}  // namespace

TEST(CryptoEngine, RecordsOpenedInBatchesAsOneByOne)
{
    // Twin engines with one key open the same stream: good records with and without the random
    // front, replays, records out of sequence, damaged ones (digest, pad, length, truncation),
    // a V2 record and a record under another key, in the middle of batches of every size. Each
    // record's result and payload, the log lines and the front flag are the same both ways.
    Keyed sender;
    std::mt19937 rng(5103);
    std::vector<Bytes> records;
    auto seal = [&](size_t length, bool front, bool v2 = false) {
        sender.engine.InsertIVAtFront = front;
        Bytes payload(length);
        for (auto& c : payload)
            c = static_cast<unsigned char>(rng());
        Binary rec(false);
        EXPECT_EQ(v2 ? sender.engine.EncryptV2(payload.data(), static_cast<unsigned>(length), rec)
                     : sender.engine.EncryptV1(payload.data(), static_cast<unsigned>(length), rec),
                  CryptoEngine::CypherOk);
        if (v2)
            CryptoEngine::SetV2Bit(rec);
        return RecordBytes(rec);
    };
    Keyed other;
    for (int i = 0; i < 240; ++i) {
        const size_t length = rng() % 5 == 0 ? 1 + rng() % 100 : 1300 + rng() % 200;
        Bytes r = seal(length, rng() % 3 != 0, rng() % 41 == 0);
        switch (rng() % 14) {
        case 0: r[4 + rng() % 16] ^= 0x10; break;             // damaged ciphertext: pad or digest
        case 1: r[r.size() - 2] ^= 1; break;                  // damaged digest
        case 2: r.resize(r.size() - 1 - rng() % 40); break;   // truncated
        case 3: r[0] ^= 0x01; break;                          // length not a whole block
        case 4: r.pop_back(); break;                          // no trailing flag
        case 5: records.push_back(r); break;                  // a repeat follows
        default: break;
        }
        records.push_back(r);
        if (i % 37 == 36 && records.size() > 12)
            records.push_back(records[records.size() - 12]);  // far out of sequence
        if (i % 53 == 0) {
            Binary rec(false);
            const unsigned char b = 1;
            ASSERT_EQ(other.engine.Encrypt(&b, 1, rec), CryptoEngine::CypherOk);
            records.push_back(RecordBytes(rec));  // another key
        }
    }
    for (size_t batch : {1u, 2u, 7u, 16u, 64u, 500u}) {
        CryptoEngine single;
        CryptoEngine batched;
        for (CryptoEngine* e : {&single, &batched}) {
            Binary pack = PackFor(128, sender.key);
            ASSERT_TRUE(e->UnpackSessionSecret(pack));
            e->InsertIVAtFront = false;
        }
        const Opened want = OpenOneByOne(single, records);
        const Opened got = OpenInBatches(batched, records, batch);
        ASSERT_EQ(got.results, want.results) << "batches of " << batch;
        ASSERT_EQ(got.payloads, want.payloads) << "batches of " << batch;
        EXPECT_EQ(got.log, want.log) << "batches of " << batch;
        EXPECT_EQ(got.front, want.front);
        // Both ways met every kind of record.
        std::set<CryptoEngine::CypherError> kinds(want.results.begin(), want.results.end());
        EXPECT_GE(kinds.size(), 4u);
    }
}

TEST(CryptoEngine, ABatchStopsAtTheFirstRecordDecryptWouldRefuse)
{
    // Good, good, damaged digest, good: two opened, the third left for Decrypt with its read
    // position and wiped room; then the rest opens. Nothing is opened without a key, or with a
    // room smaller than the ciphertext.
    Keyed a;
    CryptoEngine b;
    Binary pack = PackFor(128, a.key);
    ASSERT_TRUE(b.UnpackSessionSecret(pack));
    std::vector<Bytes> records;
    for (int i = 0; i < 4; ++i) {
        Binary rec(false);
        const Bytes payload(1400, static_cast<unsigned char>(i));
        ASSERT_EQ(a.engine.Encrypt(payload.data(), 1400, rec), CryptoEngine::CypherOk);
        records.push_back(RecordBytes(rec));
    }
    records[2][records[2].size() - 3] ^= 0x80;
    std::vector<Binary> views;
    views.reserve(4);
    std::vector<Bytes> rooms(4, Bytes(1500, 0xcc));
    std::vector<CryptoEngine::Opening> openings;
    for (size_t i = 0; i < 4; ++i) {
        views.push_back(BlockOf(records[i]));
        openings.push_back({&views[i], rooms[i].data(), rooms[i].size()});
    }
    CryptoEngine empty;
    EXPECT_EQ(empty.OpenBatch(openings), 0u);
    EXPECT_EQ(b.OpenBatch(openings), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(openings[i].length, 1400u);
        EXPECT_EQ(Bytes(rooms[i].begin() + openings[i].start, rooms[i].begin() + openings[i].start + 1400),
                  Bytes(1400, static_cast<unsigned char>(i)));
    }
    EXPECT_EQ(views[2].GetReadPos(), 8u);
    EXPECT_EQ(views[3].GetReadPos(), 8u);
    for (size_t i : {2u, 3u}) {
        // Deciphered, then wiped.
        const size_t cipherLength = U32(records[i], 0);
        EXPECT_EQ(Bytes(rooms[i].begin(), rooms[i].begin() + cipherLength), Bytes(cipherLength, 0));
    }
    Binary clear(false);
    EXPECT_EQ(b.Decrypt(views[2], clear), CryptoEngine::HashError);
    openings[3].room = 1000;
    EXPECT_EQ(b.OpenBatch(std::span<CryptoEngine::Opening>(openings).subspan(3)), 0u);
    openings[3].room = rooms[3].size();
    EXPECT_EQ(b.OpenBatch(std::span<CryptoEngine::Opening>(openings).subspan(3)), 1u);
    EXPECT_EQ(b.OpenBatch(std::span<CryptoEngine::Opening>(openings).subspan(3)), 0u);  // a repeat now
}

TEST(CryptoEngine, RecordsOpenInBatchesWithOpensslsDigestsToo)
{
    // The digests of OpenSSL one at a time, as on a processor without the SHA extensions.
    struct Guard {
        ~Guard() { Sha256Batch::Select(Sha256Batch::Best()); }
    } guard;
    ASSERT_TRUE(Sha256Batch::Select(Sha256Batch::Kernel::None));
    Keyed a;
    std::vector<Bytes> records;
    for (int i = 0; i < 30; ++i) {
        Binary rec(false);
        const Bytes payload(1300 + i, static_cast<unsigned char>(i));
        ASSERT_EQ(a.engine.Encrypt(payload.data(), static_cast<unsigned>(payload.size()), rec), CryptoEngine::CypherOk);
        records.push_back(RecordBytes(rec));
    }
    records[11][30] ^= 1;
    CryptoEngine single;
    CryptoEngine batched;
    for (CryptoEngine* e : {&single, &batched}) {
        Binary pack = PackFor(128, a.key);
        ASSERT_TRUE(e->UnpackSessionSecret(pack));
    }
    const Opened want = OpenOneByOne(single, records);
    const Opened got = OpenInBatches(batched, records, 16);
    EXPECT_EQ(got.results, want.results);
    EXPECT_EQ(got.payloads, want.payloads);
    EXPECT_EQ(got.log, want.log);
}
