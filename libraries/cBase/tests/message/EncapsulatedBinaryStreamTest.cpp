// Framing against an independent sender: python3 builds framed blocks, damages the stream, cuts
// it into datagrams of random sizes and says which blocks a receiver must deliver.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "EncapsulatedBinary.h"
#include "TestSupport.h"

// Plays a receiver against a separately written sender. For each seed a child process writes to
// one end of a socket pair, while the loop here feeds every datagram into a single
// EncapsulatedBinary and pulls out whatever blocks are complete. The list of blocks to expect is
// read from a file once the child has exited, and the test then compares both lists as hex text,
// first for missing blocks, then for count and order.
extern char** environ;

namespace {

// A declared length above this limit sends the receiver looking for the next sync mark.
constexpr unsigned long kMessageSocketMaximum = 2500;

std::string Hex(const unsigned char* p, unsigned int n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned int i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0xf];
    }
    return s;
}

// Runs the sender with one seed; returns the delivered and the expected blocks in hex.
void RunSender(int seed, std::vector<std::string>& delivered, std::vector<std::string>& expected,
               int& datagrams) {
    // A failing ASSERT_* returns from this function only, which therefore must be void and hands
    // its results back through references.
    testsupport::TempDir dir;
    std::string expectedPath = dir.Path() + "/expected";
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries, so one recv yields one datagram, and it still
    // reports end of stream.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    std::string script = std::string(TAV_TEST_DATA_DIR) + "/frame_sender.py";
    std::string fdArg = std::to_string(sv[1]);
    std::string seedArg = std::to_string(seed);
    std::vector<char*> argv = {const_cast<char*>("python3"), script.data(), fdArg.data(),
                               expectedPath.data(), seedArg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, sv[0]);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the sending end, or recv would block forever after the
    // child exits.
    close(sv[1]);
    ASSERT_EQ(rc, 0);

    EncapsulatedBinary rx;
    std::vector<unsigned char> datagram(65536);
    datagrams = 0;
    for (;;) {
        ssize_t n = recv(sv[0], datagram.data(), datagram.size(), 0);
        if (n <= 0) break;
        ++datagrams;
        // Received straight into the buffer's free space, as a socket reader does.
        unsigned char* p = rx.ReserveDataPtr(static_cast<unsigned int>(n));
        ASSERT_NE(p, nullptr);
        std::copy(datagram.begin(), datagram.begin() + n, p);
        rx.DataUsed(static_cast<unsigned int>(n));
        // One datagram can complete several blocks. A false result may still have discarded
        // damaged bytes, leaving a whole frame for the next round.
        while (rx.GetDataSize() > 0 && rx.HasFullBinary(kMessageSocketMaximum)) {
            Binary block;
            rx.ExtractBinary(block);
            ASSERT_FALSE(block.GetError());
            // The hex covers the 8-byte block header and payload, not the sync mark.
            delivered.push_back(Hex(block.GetData(), block.GetTotalSize()));
        }
    }
    close(sv[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sender failed";
    std::ifstream in(expectedPath);
    for (std::string line; std::getline(in, line);) expected.push_back(line);
}

TEST(EncapsulatedBinaryStream, DeliversExactlyTheIntactFramesOfAnIndependentSender) {
    for (int seed : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE(seed);
        std::vector<std::string> delivered, expected;
        int datagrams = 0;
        RunSender(seed, delivered, expected, datagrams);
        EXPECT_EQ(expected.size(), 56u);  // 60 frames less the four damaged ones
        EXPECT_GT(datagrams, 10);
        // Names the missing blocks before the size check can end the test; 16 hex digits show the
        // 8 header bytes.
        for (size_t i = 0; i < expected.size(); ++i)
            if (std::find(delivered.begin(), delivered.end(), expected[i]) == delivered.end())
                ADD_FAILURE() << "missing block " << i << " " << expected[i].substr(0, 16);
        // Catches extra or repeated blocks and keeps the indexing below in range.
        ASSERT_EQ(delivered.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(delivered[i], expected[i]) << "block " << i;
    }
}

}  // namespace
