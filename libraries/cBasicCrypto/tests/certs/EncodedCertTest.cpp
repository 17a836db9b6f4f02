// Encoded certificates: packed form, Base64 and PEM text, and round trips with the openssl CLI.

#include "CryptoTestUtil.h"
#include "EncodedCert.h"
#include "Binary.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace cryptotest;
using testsupport::MustShell;
using testsupport::TempDir;

namespace {
EncodedCert Der(const Bytes& b) { return EncodedCert(EncodedCert::kEncodingDer, b.data(), static_cast<uint32_t>(b.size())); }
Bytes BytesOf(const EncodedCert& c) { return Bytes(c.GetData(), c.GetData() + c.GetDataLength()); }

// One self-signed certificate from the openssl CLI, kept as both c.pem and c.der. dir is a member,
// so the folder exists before the constructor body writes into it.
struct Cert {
    TempDir dir;
    Cert()
    {
        MustShell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir.Path() + "/k.pem -out " + dir.Path() +
                  "/c.pem -subj /CN=signer.acme -days 2 2>&1");
        // Converted from c.pem rather than requested again: a second request would make a new key,
        // and the two files would no longer hold the same bytes.
        MustShell("openssl x509 -in " + dir.Path() + "/c.pem -outform DER -out " + dir.Path() + "/c.der");
    }
    std::string Path(const char* n) const { return dir.Path() + "/" + n; }
};
}  // namespace

TEST(EncodedCert, Base64Table)
{
    // A line holds 64 characters, which is 48 bytes, and the newline is written only when another
    // line follows. So 48 bytes end without one, and the 49th byte adds a newline and AA==. Each
    // text must also decode to the bytes it came from.
    struct Case {
        const char* name;
        Bytes bytes;
        std::string text;
    } cases[] = {
        {"empty", {}, ""},
        {"one byte: two characters and ==", {0xff}, "/w=="},
        {"two bytes: one =", {0xff, 0xfe}, "//4="},
        {"three bytes: no padding", {'a', 'b', 'c'}, "YWJj"},
        {"48 bytes: one full line, no newline", Bytes(48, 0), std::string(64, 'A')},
        {"49 bytes: a second line", Bytes(49, 0), std::string(64, 'A') + "\nAA=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncodedCert e = Der(c.bytes);
        EXPECT_EQ(e.GetBase64(), c.text);
        EncodedCert back;
        ASSERT_TRUE(back.PutBase64(c.text));
        EXPECT_EQ(BytesOf(back), c.bytes);
    }
}

TEST(EncodedCert, PutBase64CleansPemAndJsonText)
{
    // 100 bytes fill two lines of 64 characters and a third of 8, so the text has inner line ends
    // and closing padding. The cast keeps the products modulo 256.
    Bytes bytes(100);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 37);
    const std::string pem = Der(bytes).GetFile();
    // Every row carries the same bytes. PutBase64 has to drop the armour lines and carriage
    // returns, undo the \/ and \n escapes, accept text without armour, and cope with a backslash
    // that has nothing after it.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"plain PEM", pem},
        {"CR LF line ends", [&] { std::string s; for (char c : pem) { if (c == '\n') s += '\r'; s += c; } return s; }()},
        {"JSON escaped", [&] { std::string s; for (char c : pem) { if (c == '/') s += "\\/"; else if (c == '\n') s += "\\n"; else s += c; } return s; }()},
        {"Base64 only", Der(bytes).GetBase64()},
        {"trailing backslash", Der(bytes).GetBase64() + "\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncodedCert e;
        ASSERT_TRUE(e.PutBase64(c.text));
        EXPECT_EQ(BytesOf(e), bytes);
        EXPECT_EQ(e.GetEncoding(), 0u);  // the tag stays as it was
    }
}

TEST(EncodedCert, PutBase64RefusesBadTextAndKeepsTheBytes)
{
    // The NUL row passes its length of 4, because a string built from the bare literal would end
    // at the NUL and hold just YW.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"a blank", "YW Jj"},
        {"a dash without armour", "YWJj-"},
        {"padding in the middle", "YQ==YWJj"},
        {"non-ASCII", "YWJ\xc3\xa9"},
        {"a NUL", std::string("YW\0j", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with known bytes, so the last check can tell a refused text from one that was
        // partly stored.
        EncodedCert e = Der({1, 2, 3});
        EXPECT_FALSE(e.PutBase64(c.text));
        EXPECT_EQ(BytesOf(e), (Bytes{1, 2, 3}));
    }
}

TEST(EncodedCert, PackedForm)
{
    EncodedCert e = Der({0xaa, 0xbb});
    Binary out(false);
    e.Pack(out);
    // u32 encoding 1 | u32 length 2 | aa bb
    const Bytes expected = {1, 0, 0, 0, 2, 0, 0, 0, 0xaa, 0xbb};
    // The first 8 bytes are the header of Binary itself; the certificate's fields follow, with
    // their numbers in little-endian order.
    EXPECT_EQ(Bytes(out.GetData() + 8, out.GetData() + out.GetTotalSize()), expected);
    EncodedCert back;
    // UnPack returns true on failure, unlike PutBase64 and LoadFromFile, which return true on
    // success.
    EXPECT_FALSE(back.UnPack(out));
    EXPECT_TRUE(back == e);
}

TEST(EncodedCert, UnPackLengthLimitsAndDamage)
{
    // Accepted lengths run from 1 to 8191. The 8192 row has all its bytes present, so the length
    // alone makes it fail, while the 100 row has a good length but one byte too few.
    struct Case {
        const char* name;
        uint32_t length;
        size_t present;  // bytes actually there
        bool fails;
    } cases[] = {
        {"length 1", 1, 1, false},
        {"length 8191", 8191, 8191, false},
        {"length 8192", 8192, 8192, true},
        {"length 0", 0, 0, true},
        {"bytes missing", 100, 99, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Binary in(false);
        in.WriteULong(1, false);
        in.WriteULong(c.length, false);
        Bytes body(c.present, 0x42);
        if (!body.empty())
            in.WriteBytes(body.data(), static_cast<unsigned>(body.size()), false);
        // Holds one byte beforehand: a failed UnPack must clear the old content, leaving length 0
        // and a null pointer, and not keep it as PutBase64 does.
        EncodedCert e = Der({9});
        EXPECT_EQ(e.UnPack(in), c.fails);
        EXPECT_EQ(e.GetDataLength(), c.fails ? 0u : c.length);
        if (c.fails) {
            EXPECT_EQ(e.GetData(), nullptr);
        }
    }
    Binary cut(false);
    // Two bytes cannot fill the four-byte encoding field, so reading stops before any length is
    // seen, and the old byte must still be cleared.
    cut.WriteUShort(1, false);  // not even the encoding
    EncodedCert e = Der({9});
    EXPECT_TRUE(e.UnPack(cut));
    EXPECT_EQ(e.GetDataLength(), 0u);
}

// DER and PEM from openssl read back into the same bytes, and our PEM and DER are what openssl
// reads and writes.
TEST(EncodedCert, RoundTripsWithOpenssl)
{
    Cert c;
    Bytes der = ReadFile(c.Path("c.der"));
    EncodedCert fromDer = Der(der);

    EncodedCert fromPem;
    ASSERT_TRUE(fromPem.LoadFromFile(c.Path("c.pem")));
    EXPECT_EQ(BytesOf(fromPem), der);

    // Our PEM text is openssl's PEM text, byte for byte apart from its final newline.
    EXPECT_EQ(fromDer.GetFile() + "\n", ReadText(c.Path("c.pem")));

    ASSERT_TRUE(fromDer.SaveToFile(c.Path("ours.pem")));
    // openssl parses our PEM and writes DER again; equal bytes show that the text carries the
    // whole certificate.
    MustShell("openssl x509 -in " + c.Path("ours.pem") + " -outform DER -out " + c.Path("back.der"));
    EXPECT_EQ(ReadFile(c.Path("back.der")), der);

    // Base64 alone, as openssl base64 writes it (64-character lines).
    const std::string b64 = Trim(MustShell("openssl base64 -in " + c.Path("c.der")));
    // Trim takes off the newline that openssl puts after the last line, since GetBase64 ends
    // without one.
    EXPECT_EQ(fromDer.GetBase64(), b64);
    EncodedCert fromB64;
    ASSERT_TRUE(fromB64.PutBase64(b64));
    EXPECT_EQ(BytesOf(fromB64), der);

    EncodedCert loaded;
    ASSERT_TRUE(loaded.LoadFromFile(c.Path("ours.pem")));
    EXPECT_EQ(BytesOf(loaded), der);
    EXPECT_EQ(loaded.GetEncoding(), 0u);  // the tag is not restored
    EXPECT_FALSE(loaded.LoadFromFile(c.Path("missing.pem")));
}

TEST(EncodedCert, LoadStopsAtAnOverlongLine)
{
    TempDir dir;
    const std::string path = dir.Path() + "/long.pem";
    // The line of 3000 characters ends the reading, but what came before it is kept and the load
    // still succeeds. YWJj gives abc; if reading went on, the second YWJj would add to it.
    WriteText(path, "-----BEGIN CERTIFICATE-----\nYWJj\n" + std::string(3000, 'A') + "\nYWJj\n-----END CERTIFICATE-----");
    EncodedCert e;
    ASSERT_TRUE(e.LoadFromFile(path));
    EXPECT_EQ(BytesOf(e), (Bytes{'a', 'b', 'c'}));
}

TEST(EncodedCert, CopyAndDebugPrint)
{
    // Twelve bytes, because the dump breaks after ten: the second row then starts with 11, the
    // position of its first byte counted from 1.
    Bytes b(12, 0x01);
    EncodedCert e = Der(b);
    EncodedCert copy(e);
    EXPECT_TRUE(copy == e);
    EncodedCert empty;
    // Assigning an empty certificate over a filled one must leave a null pointer and not the old
    // bytes.
    copy = empty;
    EXPECT_EQ(copy.GetData(), nullptr);
    std::ostringstream os;
    e.DebugPrint(os, "  ");
    EXPECT_EQ(os.str(),
              "  << class EncodedCert >>\n  encoding = 1\n  dataLength = 12\n"
              "  data = 0x01 0x01 0x01 0x01 0x01 0x01 0x01 0x01 0x01 0x01 \n11   0x01 0x01 \n");
}
