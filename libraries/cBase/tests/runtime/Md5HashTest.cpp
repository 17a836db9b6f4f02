// MD5: the RFC 1321 test suite, agreement with md5sum on files and strings, piecewise feeding,
// progress marks and the packed running state.

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Binary.h"
#include "Md5Hash.h"
#include "TestSupport.h"

namespace {

// Checks an MD5 class from three sides: against published digests, against the system's md5sum
// tool, and against itself when the same bytes arrive by another route. Md5Of, the one-shot call
// on memory, is the common yardstick that the feeding, progress and block tests compare with.
// Random input comes from generators with fixed seeds, so each run hashes the same bytes. The
// tests share no state, and those that need files write them to a temporary directory of their
// own.
std::string Md5Of(const std::string& s)
{
    std::string out;
    Md5Hash::Md5(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out);
    return out;
}

// The path goes to a shell inside single quotes, so it must not contain a single quote itself.
std::string Md5Sum(const std::string& path)
{
    const std::string out = testsupport::MustShell("md5sum '" + path + "'");
    // md5sum prints the 32 hex digits first and the file name after them; only the digits are
    // kept.
    return out.substr(0, 32);
}

// The generator is taken by reference, so successive calls continue its sequence and return
// different bytes.
std::string RandomBytes(std::mt19937& rng, std::size_t n)
{
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(rng() & 0xff);
    }
    return s;
}

}  // namespace

TEST(Md5HashRfc, TestSuite)
{
    EXPECT_EQ(Md5Of(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5Of("a"), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(Md5Of("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Md5Of("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(Md5Of("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b");
    // 62 bytes fit one block, but the padding byte and the 8-byte length do not, so a second block
    // is needed.
    EXPECT_EQ(Md5Of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              "d174ab98d277d9f5a5611c2c9f419d9f");
    EXPECT_EQ(Md5Of("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(Md5HashFiles, AgreeWithMd5sum)
{
    testsupport::TempDir dir;
    std::mt19937 rng(7);
    // Sizes around the 64-byte block and the 56-byte length boundary, the 1024-byte file piece,
    // and a larger file.
    for (std::size_t size : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 1023, 1024, 1025, 4096, 100003}) {
        const std::string path = dir.Path() + "/f" + std::to_string(size);
        const std::string data = RandomBytes(rng, size);
        // The temporary stream closes at the end of the statement, so the bytes are on file before
        // either side reads them.
        std::ofstream(path, std::ios::binary) << data;
        std::string ours;
        EXPECT_TRUE(Md5Hash::Md5(path, ours));
        EXPECT_EQ(ours, Md5Sum(path)) << size;
        EXPECT_EQ(Md5Of(data), ours) << size;
    }
}

TEST(Md5HashStrings, AgreeWithMd5sum)
{
    testsupport::TempDir dir;
    const std::string path = dir.Path() + "/s";
    // The explicit length 10 keeps the embedded NUL; without it the string would end after "nul".
    for (const std::string& text : std::vector<std::string>{"hello world\n", "Tavoria", std::string(1000, 'x'), std::string("nul\0inside", 10)}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(Md5Of(text), Md5Sum(path)) << text;
    }
}

TEST(Md5HashFeed, PiecesGiveTheSameDigest)
{
    std::mt19937 rng(11);
    const std::string data = RandomBytes(rng, 1000);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    Md5Hash one;
    one.AddData(p, 1000);
    Md5Hash pieces;
    // One byte leaves a partial block, the next 63 complete it exactly, and 936 = 14 * 64 + 40
    // runs through whole blocks and leaves a remainder.
    pieces.AddData(p, 1);
    pieces.AddData(p + 1, 63);
    pieces.AddData(p + 64, 936);
    std::string a, b;
    one.GetHash(a);
    pieces.GetHash(b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, Md5Of(data));
}

TEST(Md5HashFeed, GetHashTwice)
{
    Md5Hash h;
    h.AddData(reinterpret_cast<const unsigned char*>("abc"), 3);
    std::string first;
    h.GetHash(first);
    EXPECT_EQ(first, "900150983cd24fb0d6963f7d28e17f72");
    // Asking for a digest must not disturb the running state: these 23 letters follow "abc", and
    // the second digest is that of the whole alphabet.
    h.AddData(reinterpret_cast<const unsigned char*>("defghijklmnopqrstuvwxyz"), 23);
    std::string second;
    h.GetHash(second);
    EXPECT_EQ(second, "c3fcd3d76192e4007dfb496cca67e13b");
}

TEST(Md5HashFiles, ProgressMarks)
{
    testsupport::TempDir dir;
    std::mt19937 rng(3);
    const std::string data = RandomBytes(rng, 4096);
    const std::string path = dir.Path() + "/f";
    std::ofstream(path, std::ios::binary) << data;
    std::map<unsigned long long, std::string> marks;
    EXPECT_TRUE(Md5Hash::Md5(path, marks));
    // Marks are keyed by the bytes hashed so far, and there is none at 1024. The size is asserted
    // first because operator[] would insert a missing key.
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_EQ(marks[2048], Md5Of(data.substr(0, 2048)));
    EXPECT_EQ(marks[3072], Md5Of(data.substr(0, 3072)));
    EXPECT_EQ(marks[4096], Md5Of(data));

    const std::string empty = dir.Path() + "/empty";
    std::ofstream(empty).close();
    std::map<unsigned long long, std::string> none;
    EXPECT_TRUE(Md5Hash::Md5(empty, none));
    // An empty file still gets one mark, at key 0.
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0], "d41d8cd98f00b204e9800998ecf8427e");

    std::map<unsigned long long, std::string> missing;
    EXPECT_FALSE(Md5Hash::Md5(dir.Path() + "/nothing", missing));
    EXPECT_TRUE(missing.empty());

    // A size beyond the file: the short last piece is not fed.
    std::string part;
    // Only 4096 of the 5000 bytes asked for exist, yet the call succeeds with the digest of the
    // whole file.
    EXPECT_TRUE(Md5Hash::Md5(path, 5000, part));
    EXPECT_EQ(part, Md5Of(data));
    // The earlier digest in the string is replaced, not appended to.
    EXPECT_TRUE(Md5Hash::Md5(path, 100, part));
    EXPECT_EQ(part, Md5Of(data.substr(0, 100)));
}

TEST(Md5HashBlock, WholeBlockWithHeader)
{
    Binary b;
    b.WriteString("abc", false);
    std::string ours;
    EXPECT_TRUE(Md5Hash::Md5(b, ours));
    const std::string block(reinterpret_cast<const char*>(b.GetData()), b.GetTotalSize());
    // 8 header bytes plus 4 of payload; the digest covers both.
    EXPECT_EQ(block.size(), 12u);
    EXPECT_EQ(ours, Md5Of(block));
}

TEST(Md5HashState, PackAndResume)
{
    Md5Hash h;
    h.AddData(reinterpret_cast<const unsigned char*>("abcdefghijklm"), 13);
    Binary b;
    h.Pack(b);
    // A, B, C, D (16), the buffer (64), the buffered count (4), the total count (8).
    EXPECT_EQ(b.GetDataSize(), 92u);
    // A fresh state: A, B, C, D little-endian first.
    Binary fresh;
    Md5Hash().Pack(fresh);
    const std::vector<unsigned char> start(fresh.GetData() + 8, fresh.GetData() + 8 + 16);
    EXPECT_EQ(start, (std::vector<unsigned char>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                                 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}));
    Md5Hash resumed;
    // Unpack returns true on failure, the reverse of the Md5 calls.
    EXPECT_FALSE(resumed.Unpack(b));
    resumed.AddData(reinterpret_cast<const unsigned char*>("nopqrstuvwxyz"), 13);
    std::string out;
    resumed.GetHash(out);
    EXPECT_EQ(out, "c3fcd3d76192e4007dfb496cca67e13b");

    // Skips the 8-byte header and drops the last of the 92 state bytes.
    Binary cut(b.GetData() + 8, 91);
    Md5Hash broken;
    EXPECT_TRUE(broken.Unpack(cut));

    // A buffered count beyond the 64-byte buffer is refused.
    std::vector<unsigned char> hostile(b.GetData() + 8, b.GetData() + 8 + 92);
    // Offset 80 lies past the four words and the buffer, at the start of the buffered count.
    hostile[16 + 64] = 200;
    Binary hb(hostile.data(), static_cast<unsigned int>(hostile.size()));
    Md5Hash victim;
    EXPECT_TRUE(victim.Unpack(hb));
    std::string untouched;
    victim.GetHash(untouched);
    // The digest of empty input shows that the refused state left nothing behind in the object.
    EXPECT_EQ(untouched, "d41d8cd98f00b204e9800998ecf8427e");
}
