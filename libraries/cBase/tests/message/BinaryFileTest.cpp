// Stored files of Binary: whole blocks from version 2 on, payloads below, and refusals.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "Binary.h"
#include "TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;
using testsupport::TempDir;

// A file that cannot be opened gives an empty vector, the same as an empty file.
Bytes FileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void PutFile(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(BinaryFile, WholeBlockRoundTrip) {
    TempDir dir;
    std::string path = dir.Path() + "/cache";
    Binary b;
    b.SetCypherDataFlg(true);
    b.WriteUShort(0x0102);
    // The writers return false on success, while PackFromFile returns true on success. Mixing up
    // the two conventions turns a check round.
    EXPECT_FALSE(b.UnPackToFile(path));
    EXPECT_EQ(FileBytes(path), (Bytes{0x0a, 0x00, 0x00, 0x00,  // own size first
                                      0x02, 0x00, 0x0b, 0x00,  // flags, version 11
                                      0x02, 0x01}));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so
    // exactly owner-only access passes.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    Binary c;
    // The version set here has to give way to the one stored in the file, since the whole header
    // is read back.
    c.SetVersion(3);
    EXPECT_TRUE(c.PackFromFile(path));
    EXPECT_TRUE(c == b);
    EXPECT_EQ(c.GetVersion(), 11);
    EXPECT_EQ(c.GetReadPos(), 8u);
}

TEST(BinaryFile, Version1StoresThePayloadOnly) {
    TempDir dir;
    std::string path = dir.Path() + "/old";
    Binary b;
    b.SetVersion(1);
    b.WriteString("ab");
    EXPECT_FALSE(b.UnPackToFile(path));
    EXPECT_EQ(FileBytes(path), (Bytes{0x61, 0x62, 0x00}));
    Binary c;
    // The file has no header to take a version from, so the reader's own 9 stays. The length
    // becomes 8 + 3 = 11, or 0x0b.
    c.SetVersion(9);
    EXPECT_TRUE(c.PackFromFile(path));
    EXPECT_EQ(Bytes(c.GetData(), c.GetData() + c.GetTotalSize()),
              (Bytes{0x0b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00,  // fresh header, reader's version
                     0x61, 0x62, 0x00}));
}

TEST(BinaryFile, WriteDataToFileStoresThePayload) {
    TempDir dir;
    std::string path = dir.Path() + "/avatar";
    Binary b;
    b.WriteULong(0xa0b0c0d0);
    EXPECT_FALSE(b.WriteDataToFile(path));
    EXPECT_EQ(FileBytes(path), (Bytes{0xd0, 0xc0, 0xb0, 0xa0}));
    // Writing the payload out also uses it up: nothing is left to read.
    EXPECT_EQ(b.ReadAvail(), 0u);
}

TEST(BinaryFile, EmptyAndMissingFiles) {
    TempDir dir;
    std::string empty = dir.Path() + "/empty";
    PutFile(empty, {});
    Binary b;
    b.WriteByte(1);
    // An empty file is a valid empty payload, a missing one is a failure. In both cases the byte
    // written before is dropped.
    EXPECT_TRUE(b.PackFromFile(empty));
    EXPECT_EQ(b.GetTotalSize(), 8u);
    Binary c;
    c.WriteByte(1);
    EXPECT_FALSE(c.PackFromFile(dir.Path() + "/missing"));
    EXPECT_EQ(c.GetTotalSize(), 8u);
}

TEST(BinaryFile, PayloadWhoseFirstWordIsItsSizeReadsAsABlock) {
    TempDir dir;
    std::string path = dir.Path() + "/f";
    // The first word is 9 and the file has 9 bytes, so it is taken as a whole block with version 4
    // and payload 0x77. Read as plain payload, it would have given 8 + 9 = 17 bytes.
    PutFile(path, {0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x77});
    Binary b;
    EXPECT_TRUE(b.PackFromFile(path));
    EXPECT_EQ(b.GetTotalSize(), 9u);
    EXPECT_EQ(b.GetVersion(), 4);
}

TEST(BinaryFile, FileLargerThanTheMaximumIsRefused) {
    TempDir dir;
    std::string path = dir.Path() + "/big";
    PutFile(path, Bytes(200, 1));
    // The argument is the maximum size of the block. The 200 bytes of the file exceed it, and the
    // buffer stays empty.
    Binary b(100UL);
    EXPECT_FALSE(b.PackFromFile(path));
    EXPECT_EQ(b.GetTotalSize(), 8u);
}

TEST(BinaryFile, WritersReportAFileThatCannotBeWritten) {
    TempDir dir;
    Binary b;
    b.WriteByte(1);
    std::string noDir = dir.Path() + "/no/such/dir/file";
    EXPECT_TRUE(b.WriteDataToFile(noDir));
    EXPECT_TRUE(b.WriteDataToFile(dir.Path()));  // a directory
    EXPECT_TRUE(b.UnPackToFile(dir.Path()));
    EXPECT_FALSE(b.GetError());  // the buffer itself stays sound
    // The device exists on Linux but not everywhere, so this part runs only where it can be
    // written to.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_TRUE(b.WriteDataToFile("/dev/full"));  // open succeeds, write fails
    }
}

TEST(BinaryFile, SymbolicLinkInThePlaceOfTheFileIsNotFollowed) {
    TempDir dir;
    std::string target = dir.Path() + "/target";
    PutFile(target, {1, 2, 3});
    std::string link = dir.Path() + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    Binary b;
    b.WriteByte(9);
    // True means failure: both writers refuse the link, and the file it points to keeps its bytes.
    EXPECT_TRUE(b.UnPackToFile(link));
    EXPECT_TRUE(b.WriteDataToFile(link));
    EXPECT_EQ(FileBytes(target), (Bytes{1, 2, 3}));
}

}  // namespace
