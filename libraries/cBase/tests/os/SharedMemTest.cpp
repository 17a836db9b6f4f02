#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "SharedMem.h"
#include "TestSupport.h"

TEST(SharedMem, EmptyHandle) {
    SharedMem empty;
    EXPECT_EQ(empty.GetKey(), 0);
    EXPECT_EQ(empty.GetAddress(), nullptr);
}

// The heartbeat segment's key and size, in an IPC namespace of the test's own so the host's
// segments are never touched: a segment is created (mode 0600), a second process attaches the
// same memory, copies share the attachment, and a size the segment cannot give fails cleanly.
TEST(SysSharedMem, TwoProcessesShareOneSegmentInOwnIpcNamespace) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    testsupport::NetNs ns;
    int rc = ns.ForkIn(
        [] {
            if (shmget(9393, 0, 0) >= 0) return 10;  // a fresh namespace has no segments
            SharedMem first(9393, 396);
            auto* mem = static_cast<unsigned char*>(first.GetAddress());
            if (mem == nullptr) return 11;
            shmid_ds info{};
            if (shmctl(first.GetId(), IPC_STAT, &info) != 0) return 12;
            if ((info.shm_perm.mode & 0777) != 0600 || info.shm_segsz != 396) return 13;
            std::memcpy(mem, "hello", 6);
            SharedMem copy = first;
            if (copy.GetAddress() != first.GetAddress() || copy.GetKey() != 9393) return 14;

            pid_t other = fork();
            if (other == 0) {
                SharedMem second(9393, 396);
                auto* m = static_cast<unsigned char*>(second.GetAddress());
                if (m == nullptr || std::memcmp(m, "hello", 6) != 0) _exit(1);
                std::memcpy(m + 100, "answer", 7);
                _exit(0);
            }
            int status = 0;
            if (waitpid(other, &status, 0) != other || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return 15;
            if (std::memcmp(mem + 100, "answer", 7) != 0) return 16;

            SharedMem tooBig(9393, 4096);  // the segment exists with a smaller size
            if (tooBig.GetAddress() != nullptr) return 17;
            return 0;
        },
        true);
    EXPECT_EQ(rc, 0);
}
