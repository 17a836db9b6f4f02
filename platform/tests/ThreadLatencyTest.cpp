// The data-path hint: a thread that asks for it runs with the short time slice, keeps its
// priority, asks once, and leaves every other thread (also those it starts) as it was.

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ThreadLatency.h"

namespace {

pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The slice a fresh thread starts with (0 when the kernel reports none).
std::uint64_t DefaultSlice() {
    std::uint64_t slice = 0;
    std::thread([&slice] { slice = platform::ThreadTimeSliceNs(0); }).join();
    return slice;
}

TEST(ThreadLatency, AMarkedThreadRunsWithTheShortSliceAndItsPriority) {
    const std::uint64_t initial = DefaultSlice();
    if (initial == 0) GTEST_SKIP() << "this kernel reports no time slice of a normal thread";
    ASSERT_NE(initial, platform::kDataPathSliceNs);
    std::thread([] {
        ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(Tid()), 3), 0);
        EXPECT_TRUE(platform::MarkDataPathThread());
        EXPECT_EQ(platform::ThreadTimeSliceNs(0), platform::kDataPathSliceNs);
        EXPECT_EQ(platform::ThreadTimeSliceNs(Tid()), platform::kDataPathSliceNs);
        errno = 0;
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(Tid())), 3);
        EXPECT_EQ(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, SCHED_OTHER);
        // A thread it starts begins with the normal slice.
        std::uint64_t started = 0;
        std::thread([&started] { started = platform::ThreadTimeSliceNs(0); }).join();
        EXPECT_NE(started, platform::kDataPathSliceNs);
        // A second call changes nothing and says the same.
        EXPECT_TRUE(platform::MarkDataPathThread());
        EXPECT_EQ(platform::ThreadTimeSliceNs(0), platform::kDataPathSliceNs);
    }).join();
    // The hint belongs to the thread that asked: the next new thread starts as before.
    EXPECT_EQ(DefaultSlice(), initial);
}

TEST(ThreadLatency, AnotherThreadsSliceIsReadByItsId) {
    if (DefaultSlice() == 0) GTEST_SKIP() << "this kernel reports no time slice of a normal thread";
    std::promise<pid_t> started;
    std::promise<void> done;
    std::thread marked([&] {
        platform::MarkDataPathThread();
        started.set_value(Tid());
        done.get_future().wait();
    });
    const pid_t tid = started.get_future().get();
    EXPECT_EQ(platform::ThreadTimeSliceNs(tid), platform::kDataPathSliceNs);
    done.set_value();
    marked.join();
    EXPECT_EQ(platform::ThreadTimeSliceNs(-1), 0u);
}

}  // namespace
