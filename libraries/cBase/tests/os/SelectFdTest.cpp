/*
 * Runs SelectFd's waits over real sockets and a pipe. The return value is 0 in each case here,
 * time-out and closed descriptor included, so only the sets filled by the wait tell the outcomes
 * apart. Those sets are expected to hold the latest wait's result, not a running total.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "SelectFd.h"

namespace {
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

TEST(SelectFd, EmptyListSleeps) {
    SelectFd none({});
    // Stale entries go in, so empty sets afterwards show that the wait cleared them.
    std::set<int> r{1}, f{2};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(none.WaitOnRead(r, f, 500), 0);
    // No upper bound, so a slow machine cannot fail this.
    EXPECT_GE(SecondsSince(start), 0.45);
    EXPECT_TRUE(r.empty());
    EXPECT_TRUE(f.empty());
}

TEST(SelectFd, ReadableWritableAndTimeout) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    SelectFd wait({sv[0]});
    std::set<int> r, w, f;
    EXPECT_EQ(wait.WaitOnRead(r, f, 50), 0);  // nothing to read: time-out, sets empty
    EXPECT_TRUE(r.empty());
    EXPECT_TRUE(f.empty());
    // Nothing has been sent yet, so the send buffer has room.
    EXPECT_EQ(wait.WaitOnWrite(w, f, 50), 0);
    EXPECT_EQ(w, std::set<int>{sv[0]});
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(wait.WaitOnRead(r, f, 1000), 0);
    EXPECT_EQ(r, std::set<int>{sv[0]});
    EXPECT_TRUE(f.empty());
    close(sv[0]);
    close(sv[1]);
}

// End of file counts as readable, because a read would return at once.
TEST(SelectFd, PeerClosedIsReadableAndFailed) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    SelectFd wait({sv[0]});
    std::set<int> r, f;
    EXPECT_EQ(wait.WaitOnRead(r, f, 1000), 0);
    EXPECT_EQ(r, std::set<int>{sv[0]});
    EXPECT_EQ(f, std::set<int>{sv[0]});
    close(sv[0]);
}

TEST(SelectFd, InvalidDescriptorFails) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    SelectFd wait({fds[0]});
    std::set<int> r, f;
    EXPECT_EQ(wait.WaitOnRead(r, f, 100), 0);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(f, std::set<int>{fds[0]});
}
