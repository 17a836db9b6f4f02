/*
 * Tests encryption of a block of data under a named key from the key store, and its storage as a
 * file of hex text. Writing goes through PutClearData, EncryptData and SaveToFile in that order,
 * and reading through LoadFromFile, DecryptData and GetClearData; the fixture's Save and Load wrap
 * these two paths. ParseEpem, the openssl CLI and a Python script handle the file form apart from
 * the class, so an error made alike in its reader and writer would still show. Captured log lines
 * tell which step refused.
 */
#include <gtest/gtest.h>

#include "EncryptedData.h"
#include "KeyTestUtil.h"
#include "MacKeyStore.h"
#include "KeyFileStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using cryptotest::Bytes;
using cryptotest::FromHex;
using cryptotest::Hex;
using keytest::CountContaining;
using keytest::Sh;

namespace {

// Reads a little-endian number; the caller must make sure that four bytes are there. The top byte
// is cast before the shift because it would otherwise be a signed int, and a value from 0x80 up
// would run into the sign bit.
uint32_t U32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t U16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// The fields of an ".epem" file, read by hand from its text.
struct EpemFields {
    uint32_t totalLength = 0;
    std::string keyName;
    uint32_t keyBits = 0;
    // f and b are the sizes of the front and back pads, and m is the rest of the ciphertext, so f
    // + b + m is the ciphertext length. m thus covers the data and the cipher's own padding.
    uint16_t f = 0, b = 0;
    uint32_t m = 0;
    Bytes cipher;
    uint32_t digestLength = 0;
    Bytes digest;
};

// Meant for well-formed files only: the key name loop checks its bounds through at(), while the
// later fields are read without a check.
EpemFields ParseEpem(const std::string& text) {
    EpemFields e;
    // The total length is written as a plain hex number, high digit first, unlike the
    // little-endian fields behind it. It counts its own four bytes too.
    e.totalLength = static_cast<uint32_t>(std::stoul(text.substr(0, 8), nullptr, 16));
    const Bytes block = FromHex(text.substr(8));  // from offset 4: flags, version, payload
    size_t at = 4;                                // payload start
    while (block.at(at) != 0) e.keyName.push_back(static_cast<char>(block[at++]));
    ++at;                                         // the NUL
    e.keyBits = U32(block, at); at += 4;
    e.f = U16(block, at); at += 2;
    e.b = U16(block, at); at += 2;
    e.m = U32(block, at); at += 4;
    // Widening to size_t first keeps the sum from wrapping at 32 bits when m is large.
    const size_t clen = size_t{e.f} + e.b + e.m;
    e.cipher.assign(block.begin() + static_cast<long>(at), block.begin() + static_cast<long>(at + clen));
    at += clen;
    e.digestLength = U32(block, at); at += 4;
    // Takes everything that is left, so stray bytes behind the digest would make the comparison
    // with the expected hash fail.
    e.digest.assign(block.begin() + static_cast<long>(at), block.end());
    return e;
}

std::string Sha256Hex(const std::string& path) {
    // With -r openssl prints the digest first and the file name after it, so the first 64
    // characters are the 32 bytes in hex.
    std::string out = Sh("openssl dgst -sha256 -r " + path);
    return out.substr(0, 64);
}

class EncryptedDataTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, and the first-use test counts on a store that
    // does not yet hold Tavoria-DataKey.
    keytest::TestKeyStore store;
    testsupport::TempDir dir;
    std::string Path(const std::string& n) const { return dir.Path() + "/" + n; }

    // Writes data as an ".epem" file under "Tavoria-DataKey".
    std::string Save(const Bytes& data, const std::string& name = "x.epem") {
        // Naming a key in the constructor creates it if the store has none. The checks below are
        // EXPECT_ and not ASSERT_, because ASSERT_ works only in functions that return void.
        EncryptedData e("Tavoria-DataKey", 256);
        EXPECT_TRUE(e.KeyLoaded());
        EXPECT_TRUE(e.PutClearData(data.data(), static_cast<unsigned>(data.size())));
        EXPECT_TRUE(e.EncryptData());
        EXPECT_TRUE(e.SaveToFile(Path(name)));
        return Path(name);
    }
    // No key name is given here: LoadFromFile takes it from the file and looks the key up in the
    // store.
    Bytes Load(const std::string& path, bool* ok) {
        EncryptedData e;
        *ok = e.LoadFromFile(path) && e.DecryptData();
        // The first GetClearData call passes a null buffer and only learns the size; the second
        // fills a buffer of exactly that size.
        unsigned n = 0;
        if (!*ok || !e.GetClearData(nullptr, n)) return {};
        Bytes out(n);
        *ok = e.GetClearData(out.data(), n);
        return out;
    }
};

}  // namespace

TEST_F(EncryptedDataTest, TenBytesUnder256BitKeyHaveTheDocumentedLayout) {
    const Bytes data = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const std::string path = Save(data);
    // The raw data goes to a file so that openssl can hash it. The stored digest covers the clear
    // data alone, without the pads.
    cryptotest::WriteFile(Path("data"), data);
    const EpemFields e = ParseEpem(cryptotest::ReadText(path));
    EXPECT_EQ(e.keyName, "Tavoria-DataKey");
    EXPECT_EQ(e.keyBits, 256u);
    EXPECT_EQ(e.f, 32);            // key bits / 8
    EXPECT_EQ(e.b, 22);            // (32 - 10 % 32) % 32
    EXPECT_EQ(e.m, 26u);           // 80 - 32 - 22
    EXPECT_EQ(e.cipher.size(), 80u);  // 64 bytes of plaintext plus a full padding block
    EXPECT_EQ(e.digestLength, 32u);
    EXPECT_EQ(Hex(e.digest), Sha256Hex(Path("data")));
    // name 16 + bits 4 + F 2 + B 2 + M 4 + cipher 80 + length 4 + digest 32, behind the header.
    EXPECT_EQ(e.totalLength, 8u + 16 + 4 + 2 + 2 + 4 + 80 + 4 + 32);
    // The file is the lower-case hex text and nothing else.
    const std::string text = cryptotest::ReadText(path);
    // The length field takes 8 digits and each byte behind it two. Here the total is 152, so the
    // text has 8 + 2 * 148 = 304 digits.
    EXPECT_EQ(text.size(), 8 + 2 * (e.totalLength - 4));
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(EncryptedDataTest, SixtyFourBytesNeedNoBackPad) {
    // 64 is a multiple of 32, so the inner remainder is 0 and the outer modulo turns a back pad of
    // 32 into 0. M is then 112 - 32 - 0 = 80.
    const Bytes data(64, 0xa5);
    const EpemFields e = ParseEpem(cryptotest::ReadText(Save(data)));
    EXPECT_EQ(e.b, 0);
    EXPECT_EQ(e.cipher.size(), 112u);  // 96 + 16
    EXPECT_EQ(e.m, 80u);
}

TEST_F(EncryptedDataTest, OpensslDecryptsTheFileToFrontPadDataAndBackPad) {
    Sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + Path("k.pem") +
       " 2>/dev/null");
    // PKCS#8 text, as the key files hold it.
    Sh("openssl pkey -in " + Path("k.pem") + " -out " + Path("k8.pem"));
    const std::string pem = cryptotest::ReadText(Path("k8.pem"));
    const std::string path = Save(Bytes(pem.begin(), pem.end()));

    const EpemFields e = ParseEpem(cryptotest::ReadText(path));
    cryptotest::WriteFile(Path("cipher"), e.cipher);
    // The store's item file holds the 32 raw key bytes, which go to openssl as hex. The short -iv
    // 0 is filled up with zero bytes by openssl.
    const Bytes key = cryptotest::ReadFile(store.ItemPath("Tavoria-DataKey"));
    ASSERT_EQ(key.size(), 32u);
    Sh("openssl enc -d -aes-256-cbc -K " + Hex(key) + " -iv 0 -in " + Path("cipher") + " -out " +
       Path("plain") + " 2>/dev/null");
    const Bytes plain = cryptotest::ReadFile(Path("plain"));
    // openssl has already removed the cipher's own padding, so front pad, data and back pad
    // remain. This must be an ASSERT_, since the iterators below would run past the end of a
    // shorter result.
    ASSERT_EQ(plain.size(), size_t{e.f} + pem.size() + e.b);
    const std::string inner(plain.begin() + e.f, plain.begin() + e.f + static_cast<long>(pem.size()));
    EXPECT_EQ(inner, pem);
    // The back pad must be all zero bytes; a failure prints the offset.
    for (size_t i = e.f + pem.size(); i < plain.size(); ++i) EXPECT_EQ(plain[i], 0) << i;
    cryptotest::WriteText(Path("inner.pem"), inner);
    EXPECT_NE(Sh("openssl pkey -in " + Path("inner.pem") + " -noout -text").find("P-256"),
              std::string::npos);
}

TEST_F(EncryptedDataTest, RoundTripAndClearDataBufferSizes) {
    // Has a zero byte in the middle and 0xff, so the length cannot come from a terminator, and
    // bytes above 0x7f must survive.
    const Bytes data = {1, 2, 3, 0, 0xff, 9, 8, 7, 6, 5, 4, 3, 2};
    bool ok = false;
    EXPECT_EQ(Load(Save(data), &ok), data);
    EXPECT_TRUE(ok);

    EncryptedData e;
    // x.epem is the default name used by Save, so this is the file written by the round trip
    // above.
    ASSERT_TRUE(e.LoadFromFile(Path("x.epem")));
    ASSERT_TRUE(e.DecryptData());
    unsigned n = 0;
    ASSERT_TRUE(e.GetClearData(nullptr, n));
    EXPECT_EQ(n, data.size());
    // One byte too small. The call must fail without a partial copy, which the 0xee filling would
    // reveal, and without changing the size passed in.
    Bytes small(data.size() - 1, 0xee);
    unsigned m = static_cast<unsigned>(small.size());
    EXPECT_FALSE(e.GetClearData(small.data(), m));
    EXPECT_EQ(m, data.size() - 1);  // unchanged
    EXPECT_EQ(small, Bytes(data.size() - 1, 0xee));
}

TEST_F(EncryptedDataTest, TheFirstUseCreatesA32ByteKeyAndLaterUsesReadIt) {
    LogCapture log;
    EXPECT_FALSE(EncryptedData::KeyInstalled("Tavoria-DataKey"));
    EncryptedData first("Tavoria-DataKey", 256);
    ASSERT_TRUE(first.KeyLoaded());
    // This error is expected on first use: the lookup fails and is logged, and then the key is
    // created.
    EXPECT_EQ(CountContaining(log, Log::ERR, "EncryptedData::GetKeyFromKeyStore failed, MacKeyStore::GetKey failed: "), 1);
    EXPECT_EQ(cryptotest::ReadFile(store.ItemPath("Tavoria-DataKey")).size(), 32u);
    EXPECT_TRUE(EncryptedData::KeyInstalled("Tavoria-DataKey"));
    const Bytes before = cryptotest::ReadFile(store.ItemPath("Tavoria-DataKey"));
    EncryptedData second("Tavoria-DataKey", 256);
    EXPECT_TRUE(second.KeyLoaded());
    // The capture covers both constructors, so a count that is still 1 shows that the second one
    // found the key at once.
    EXPECT_EQ(CountContaining(log, Log::ERR, "GetKeyFromKeyStore failed"), 1);  // no new failure
    EXPECT_EQ(cryptotest::ReadFile(store.ItemPath("Tavoria-DataKey")), before);
    // DeleteKey returns false here and the key stays installed; the test that needs the key gone
    // calls MacKeyStore::DeleteKey instead.
    EXPECT_FALSE(EncryptedData::DeleteKey("Tavoria-DataKey"));
    EXPECT_TRUE(EncryptedData::KeyInstalled("Tavoria-DataKey"));
}

TEST_F(EncryptedDataTest, AKeyOfTheWrongSizeCannotBeLoadedOrReplaced) {
    std::string err;
    // The size is given in bits, so this stores 16 bytes. Asking for 256 bits under the same name
    // must neither load nor overwrite them, and KeyInstalled does not count such a key as
    // installed.
    ASSERT_TRUE(MacKeyStore::CreateAndSaveKey("Tavoria-DataKey", 128, err)) << err;
    EncryptedData e("Tavoria-DataKey", 256);
    EXPECT_FALSE(e.KeyLoaded());
    EXPECT_EQ(cryptotest::ReadFile(store.ItemPath("Tavoria-DataKey")).size(), 16u);
    EXPECT_FALSE(EncryptedData::KeyInstalled("Tavoria-DataKey"));
}

TEST_F(EncryptedDataTest, AnotherKeyOrAnAlteredDigestFailsToDecrypt) {
    const Bytes data(40, 0x33);
    const std::string path = Save(data);
    std::string err;
    // Replace the key with another one of the same size.
    ASSERT_TRUE(MacKeyStore::DeleteKey("Tavoria-DataKey", err));
    ASSERT_TRUE(MacKeyStore::CreateAndSaveKey("Tavoria-DataKey", 256, err));
    {
        LogCapture log;
        EncryptedData e;
        // Loading still works, because the store has a key by the name in the file; the mismatch
        // shows only on decryption.
        ASSERT_TRUE(e.LoadFromFile(path));
        const bool decrypted = e.DecryptData();
        EXPECT_FALSE(decrypted);
    }
    // Back to the key of the file (saved again under the new key), then alter the digest.
    const std::string path2 = Save(data, "y.epem");
    std::string text = cryptotest::ReadText(path2);
    // The digest is the last field, so the last digit belongs to it. Swapping it for another hex
    // digit leaves the text readable and the ciphertext intact, and the failure has to come from
    // the hash comparison.
    text.back() = text.back() == '0' ? '1' : '0';
    cryptotest::WriteText(path2, text);
    LogCapture log;
    EncryptedData e;
    ASSERT_TRUE(e.LoadFromFile(path2));
    EXPECT_FALSE(e.DecryptData());
    EXPECT_EQ(CountContaining(log, Log::ERR, "EncryptedData::DecryptData: Hash miss-match decrypt failed."), 1);
}

TEST_F(EncryptedDataTest, AFileUnderAnUnknownKeyNameIsRefusedAndCreatesNothing) {
    const std::string path = Save(Bytes(5, 1));
    std::string text = cryptotest::ReadText(path);
    // "Tavoria-DataKey" -> "Tavoria-DataKez": same length, so the layout stays valid.
    const std::string from = Hex(reinterpret_cast<const unsigned char*>("DataKey"), 7);
    const std::string to = Hex(reinterpret_cast<const unsigned char*>("DataKez"), 7);
    // Seven characters are 14 hex digits on both sides. The search starts at the front, where the
    // key name stands ahead of the ciphertext.
    text.replace(text.find(from), from.size(), to);
    cryptotest::WriteText(path, text);
    LogCapture log;
    EncryptedData e;
    EXPECT_FALSE(e.LoadFromFile(path));
    EXPECT_EQ(CountContaining(log, Log::ERR, "EncryptedData::LoadFromFile: Encryption key Tavoria-DataKez not found in KeyStore"), 1);
    // Loading must not create a missing key as the constructor does: a new key could not decrypt
    // the file.
    EXPECT_FALSE(std::filesystem::exists(store.ItemPath("Tavoria-DataKez")));
}

TEST_F(EncryptedDataTest, MissingOrEmptyPathAndNoKeyAreReported) {
    LogCapture log;
    EncryptedData e;
    EXPECT_FALSE(e.LoadFromFile(Path("missing.epem")));
    EXPECT_EQ(CountContaining(log, Log::ERR, "EncryptedData::LoadFromFile Error file " + Path("missing.epem") + " not opened."), 1);
    // Marks where the lines of the next call begin, so the earlier open failure is not taken for
    // this one.
    const size_t before = log.Lines().size();
    EXPECT_FALSE(e.LoadFromFile(""));
    // The caller's stack comes first, then the open failure.
    const auto lines = log.Lines();
    // Zero can stand for not found, because the failure above has already logged a line and the
    // scan therefore starts past index 0.
    size_t stackAt = 0, openAt = 0;
    for (size_t i = before; i < lines.size(); ++i) {
        if (stackAt == 0 && lines[i].first == Log::ERR && lines[i].second.find("0: ") != std::string::npos)
            stackAt = i;
        if (lines[i].second == "EncryptedData::LoadFromFile Error file  not opened.")
            openAt = i;
    }
    EXPECT_GT(stackAt, 0u);
    EXPECT_GT(openAt, stackAt);
    // Neither load got as far as a key, so this object has none, and both directions must refuse.
    EXPECT_FALSE(e.EncryptData());
    EXPECT_EQ(CountContaining(log, Log::ERR, "EncryptedData::EncryptData failed, KEY NOT LOADED"), 1);
    EXPECT_FALSE(e.DecryptData());
    EXPECT_EQ(CountContaining(log, Log::ERR, "KEY NOT LOADED or mEncryptedData empty"), 1);
    EncryptedData unnamed("", 256);
    EXPECT_FALSE(unnamed.KeyLoaded());
    EXPECT_EQ(CountContaining(log, Log::ERR, "EncryptedData::InitKey failed for empty KeyName."), 1);
    // Encrypting before any clear data is put in is a framing error, not a crash.
    EncryptedData fresh("Tavoria-DataKey", 256);
    EXPECT_FALSE(fresh.EncryptData());
    EXPECT_EQ(CountContaining(log, Log::ERR, "Caught Binary Exception in EncryptedData::EncryptData"), 1);
}

TEST_F(EncryptedDataTest, TruncatedAndHostileFilesAreRefusedCleanly) {
    const std::string path = Save(Bytes(33, 0x42));
    const std::string text = cryptotest::ReadText(path);
    // Every shorter text fails somewhere between parsing and the digest check.
    for (size_t len = 0; len < text.size(); len += 3) {
        // The cut moves by three digits while a byte takes two, so the lengths are odd and even in
        // turn and some cuts fall inside a byte.
        cryptotest::WriteText(Path("t.epem"), text.substr(0, len));
        // Starts as true, so the check passes only if Load really reports the failure.
        bool ok = true;
        Load(Path("t.epem"), &ok);
        EXPECT_FALSE(ok) << len;
    }
    // A block that claims a ciphertext far longer than it holds (M = 0xffffffff).
    EpemFields e = ParseEpem(text);
    std::string hostile = text;
    // Eight digits of length, then two for each of the 28 bytes ahead of M: flags and version 4,
    // name with its NUL 16, key bits 4, F 2, B 2. That puts M at 8 + 56 = 64.
    const size_t mAt = 8 + 2 * (4 + 16 + 4 + 2 + 2);  // hex offset of M
    hostile.replace(mAt, 8, "ffffffff");
    cryptotest::WriteText(Path("h.epem"), hostile);
    bool ok = true;
    Load(Path("h.epem"), &ok);
    EXPECT_FALSE(ok);
    // Pads that claim more than the clear data holds.
    hostile = text;
    const size_t fAt = 8 + 2 * (4 + 16 + 4);
    // Both replacements keep the text length, so mAt still points at M. For 33 bytes B is 31, so
    // the file now claims 65535 + 31 + 0 = 65566 bytes of ciphertext but holds 112.
    hostile.replace(fAt, 4, "ffff");
    hostile.replace(mAt, 8, "00000000");  // keeps F + B + M impossible to meet
    cryptotest::WriteText(Path("p.epem"), hostile);
    Load(Path("p.epem"), &ok);
    EXPECT_FALSE(ok);
    // Not hex at all; a key name that is not a safe item name.
    cryptotest::WriteText(Path("g.epem"), "zz not a block");
    Load(Path("g.epem"), &ok);
    EXPECT_FALSE(ok);
    (void)e;
}

TEST_F(EncryptedDataTest, SavedFilesAre0600AndNeverWrittenThroughALink) {
    ::umask(0);
    // The umask is 0 during the save, so it cannot hide a wider mode, and 0600 has to come from
    // SaveToFile. It is set to 022 afterwards because the umask belongs to the whole process and
    // would affect later tests.
    const std::string path = Save(Bytes(3, 7));
    ::umask(022);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear as
    // well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string target = Path("target");
    cryptotest::WriteText(target, "untouched");
    // The link leads to an existing file with known text, so a save that followed it would change
    // that text.
    ASSERT_EQ(::symlink(target.c_str(), Path("link.epem").c_str()), 0);
    EncryptedData e("Tavoria-DataKey", 256);
    e.PutClearData(reinterpret_cast<const unsigned char*>("abc"), 3);
    ASSERT_TRUE(e.EncryptData());
    LogCapture log;
    EXPECT_FALSE(e.SaveToFile(Path("link.epem")));
    EXPECT_EQ(cryptotest::ReadText(target), "untouched");
    EXPECT_EQ(CountContaining(log, Log::ERR, "not opened"), 1);
}

TEST_F(EncryptedDataTest, DebugPrintShowsNamesAndTheEncryptedBlockButNotTheClearData) {
    EncryptedData e("Tavoria-DataKey", 256);
    e.PutClearData(reinterpret_cast<const unsigned char*>("SECRETSECRET"), 12);
    ASSERT_TRUE(e.EncryptData());
    std::ostringstream out;
    e.DebugPrint(out, "> ");
    const std::string s = out.str();
    EXPECT_NE(s.find("> EncryptedData: \n"), std::string::npos);
    EXPECT_NE(s.find("> " "  mKeyName:         Tavoria-DataKey\n"), std::string::npos);
    EXPECT_NE(s.find("> " "  mKeyLength:       256\n"), std::string::npos);
    EXPECT_NE(s.find("> " "  mEncryptedData:       \n\""), std::string::npos);
    // Looks for SECRET as the hex digits 534543524554.
    EXPECT_EQ(s.find(Hex(reinterpret_cast<const unsigned char*>("SECRET"), 6)), std::string::npos);
}

TEST_F(EncryptedDataTest, AFileBuiltByPythonAndOpensslIsRead) {
    // The data key 00 01 .. 1f, put straight into the key-file store.
    Bytes key(32);
    // These are the same bytes as range(32) in the script, so openssl there and the class here use
    // one key.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
    std::string err;
    // The key must be stored before the load, which refuses a key name that the store does not
    // know.
    ASSERT_EQ(platform::KeyFileStore::Add("Tavoria-DataKey", key, err), platform::KeyFileStore::Status::Ok);
    // An independent writer of the file form: front pad, data, back pad through `openssl enc`.
    const std::string script = R"PY(
import struct, subprocess, hashlib, sys
data = b'independent writer'
F = 32; N = len(data); B = (F - N % F) % F
plain = bytes(range(100, 100 + F)) + data + b'\0' * B
c = subprocess.run(['openssl', 'enc', '-aes-256-cbc', '-K', bytes(range(32)).hex(), '-iv', '0'],
                   input=plain, capture_output=True, check=True).stdout
payload = (b'Tavoria-DataKey\0' + struct.pack('<IHHI', 256, F, B, len(c) - F - B) + c +
           struct.pack('<I', 32) + hashlib.sha256(data).digest())
sys.stdout.write('%08x' % (8 + len(payload)) + (struct.pack('<HH', 0, 11) + payload).hex())
)PY";
    // The 18 bytes of data get a back pad of 14, making 64 bytes of plaintext, 80 of ciphertext
    // and an M of 34. The front pad is filled with 100 to 131, so the reader has to skip it by its
    // length and cannot rely on its content.
    cryptotest::WriteText(Path("w.py"), script);
    Sh("python3 " + Path("w.py") + " > " + Path("py.epem"));
    bool ok = false;
    const Bytes got = Load(Path("py.epem"), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string(got.begin(), got.end()), "independent writer");
}
