#include "TunReadWait.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

TunReadWait::TunReadWait(int deviceFd, int wakeFd) : mDevice(deviceFd), mWake(wakeFd) {
    mEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (mEpoll < 0) return;
    epoll_event device{};
    device.events = EPOLLIN;
    device.data.fd = mDevice;
    bool ok = mDevice >= 0 && ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, mDevice, &device) == 0;
    if (ok && mWake >= 0) {
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.fd = mWake;
        ok = ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, mWake, &wake) == 0;
    }
    if (!ok) {
        ::close(mEpoll);
        mEpoll = -1;
    }
}

TunReadWait::~TunReadWait() {
    if (mEpoll >= 0) ::close(mEpoll);
}

int TunReadWait::Wait(int ms, Result& result) {
    result = Result{};
    epoll_event events[2];
    const int n = ::epoll_wait(mEpoll, events, 2, ms);
    if (n < 0) return -1;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == mDevice) {
            if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0) result.failed = true;
            if ((events[i].events & EPOLLIN) != 0) result.device = true;
        } else if (events[i].data.fd == mWake && (events[i].events & EPOLLIN) != 0) {
            result.wake = true;
        }
    }
    // A closed descriptor leaves the wait silently (a poll would name it invalid): it is asked
    // after, whenever the device did not report.
    if (!result.device && !result.failed && ::fcntl(mDevice, F_GETFD) == -1 && errno == EBADF) result.failed = true;
    return n;
}

void TunReadWait::WatchDevice(bool on) {
    epoll_event device{};
    device.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    device.data.fd = mDevice;
    // Turned back on while the device holds a packet, the wait reports it at once.
    ::epoll_ctl(mEpoll, EPOLL_CTL_MOD, mDevice, &device);
}

void TunReadWait::HoldDeviceWakes() {
    if (mEpoll < 0) return;
    if (mHolders.fetch_add(1, std::memory_order_acq_rel) == 0) WatchDevice(false);
}

void TunReadWait::ReleaseDeviceWakes() {
    if (mEpoll < 0) return;
    // Every turning off is followed by its own thread's turning on, so the last change made,
    // whatever the order of the threads' calls, turns the device back on.
    if (mHolders.fetch_sub(1, std::memory_order_acq_rel) == 1) WatchDevice(true);
}

}  // namespace platform
