// The read loop's wait, over pipes standing in for the device and the wake descriptor (the wait
// treats every descriptor alike). Each wait here is for 0 ms: it reports what is ready now.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TunReadWait.h"

namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    void Put() { ASSERT_EQ(::write(fds[1], "p", 1), 1); }
    void Take() {
        char c;
        ASSERT_EQ(::read(fds[0], &c, 1), 1);
    }
};

platform::TunReadWait::Result WaitNow(platform::TunReadWait& wait) {
    platform::TunReadWait::Result r;
    EXPECT_GE(wait.Wait(0, r), 0);
    return r;
}

TEST(TunReadWait, ReportsTheDeviceAndTheWakeApart) {
    Pipe device, wake;
    platform::TunReadWait wait(device.fds[0], wake.fds[0]);
    ASSERT_TRUE(wait.Valid());
    auto r = WaitNow(wait);
    EXPECT_FALSE(r.device || r.wake || r.failed);
    device.Put();
    r = WaitNow(wait);
    EXPECT_TRUE(r.device);
    EXPECT_FALSE(r.wake);
    wake.Put();
    device.Take();
    r = WaitNow(wait);
    EXPECT_FALSE(r.device);
    EXPECT_TRUE(r.wake);
}

TEST(TunReadWait, HeldWakesHideTheDeviceUntilTheLastHolderLetsGo) {
    Pipe device, wake;
    platform::TunReadWait wait(device.fds[0], wake.fds[0]);
    ASSERT_TRUE(wait.Valid());
    wait.HoldDeviceWakes();
    wait.HoldDeviceWakes();
    device.Put();
    EXPECT_FALSE(WaitNow(wait).device);
    // The wake descriptor is not held.
    wake.Put();
    EXPECT_TRUE(WaitNow(wait).wake);
    wait.ReleaseDeviceWakes();
    EXPECT_FALSE(WaitNow(wait).device);
    // What the device holds when the last holder lets go is reported at once.
    wait.ReleaseDeviceWakes();
    EXPECT_TRUE(WaitNow(wait).device);
    // And a later packet as before.
    device.Take();
    EXPECT_FALSE(WaitNow(wait).device);
    device.Put();
    EXPECT_TRUE(WaitNow(wait).device);
}

TEST(TunReadWait, AClosedDeviceIsAFailedWait) {
    Pipe device, wake;
    platform::TunReadWait wait(device.fds[0], wake.fds[0]);
    ASSERT_TRUE(wait.Valid());
    ::close(device.fds[0]);
    device.fds[0] = -1;
    EXPECT_TRUE(WaitNow(wait).failed);
}

}  // namespace
