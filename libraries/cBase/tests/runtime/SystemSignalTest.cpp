/*
 * Checks that signal handlers are counted per signal: repeated Sets of one handler add up, and the
 * last Release puts back the disposition from before the first. A Set with another handler blocks
 * until then. Dispositions belong to the whole process, so each test has its own signal, starts
 * from SIG_IGN to tell a restore from the default, and ends with SIG_DFL.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "SystemSignal.h"

namespace {

void HandlerOne(int) {}
void HandlerTwo(int) {}

// With a null new action, sigaction only reads the current one.
SystemSignal::Handler Installed(int sig) {
    struct sigaction current{};
    sigaction(sig, nullptr, &current);
    return current.sa_handler;
}

}  // namespace

TEST(SystemSignal, SameHandlerCountsUpAndLastReleaseRestores) {
    auto* s = SystemSignal::GetSingleton();
    ASSERT_EQ(s, SystemSignal::GetSingleton());
    signal(SIGUSR1, SIG_IGN);
    s->Set(SIGUSR1, HandlerOne);
    s->Set(SIGUSR1, HandlerOne);
    EXPECT_EQ(Installed(SIGUSR1), HandlerOne);
    s->Release(SIGUSR1);
    EXPECT_EQ(Installed(SIGUSR1), HandlerOne);
    s->Release(SIGUSR1);
    EXPECT_EQ(Installed(SIGUSR1), SIG_IGN);
    s->Release(SIGUSR1);  // one release too many changes nothing
    EXPECT_EQ(Installed(SIGUSR1), SIG_IGN);
    signal(SIGUSR1, SIG_DFL);
}

TEST(SystemSignal, ReleaseOfAnUnsetSignalDoesNothing) {
    signal(SIGURG, SIG_IGN);
    SystemSignal::GetSingleton()->Release(SIGURG);
    EXPECT_EQ(Installed(SIGURG), SIG_IGN);
    signal(SIGURG, SIG_DFL);
}

TEST(SystemSignal, OtherHandlerWaitsForRelease) {
    auto* s = SystemSignal::GetSingleton();
    signal(SIGUSR2, SIG_IGN);
    s->Set(SIGUSR2, HandlerOne);
    std::atomic<bool> installed{false};
    // Needs its own thread, because this Set blocks until the main thread calls Release.
    std::thread second([&] {
        s->Set(SIGUSR2, HandlerTwo);
        installed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(installed);  // still blocked behind the first holder
    EXPECT_EQ(Installed(SIGUSR2), HandlerOne);
    s->Release(SIGUSR2);
    second.join();
    EXPECT_TRUE(installed);
    EXPECT_EQ(Installed(SIGUSR2), HandlerTwo);
    s->Release(SIGUSR2);
    // The disposition from before the first Set returns.
    EXPECT_EQ(Installed(SIGUSR2), SIG_IGN);
    signal(SIGUSR2, SIG_DFL);
}
