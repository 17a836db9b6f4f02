#pragma once
// The wait of a tunnel device's reading loop: one thread sleeps here until the device has a
// packet to read, its wake descriptor is written, or the time runs out.
//
// Other threads that write to the device and then read what the device's own stack answered
// (an echo reply, a TCP acknowledgement) hold the device's wake-ups back for that time
// (HoldDeviceWakes .. ReleaseDeviceWakes): otherwise every such answer, queued on the device
// while it is being written, would wake the sleeping reader only for it to find the answer
// taken. While at least one writer holds them the sleeping thread is not woken by the device;
// when the last lets go, a device that still holds a packet wakes it at once, so nothing waits
// for the next packet or the time-out.
//
// Wait is for one thread at a time; HoldDeviceWakes and ReleaseDeviceWakes may be called from
// any thread, in pairs. Neither descriptor is owned: both must outlive the object.

#include <atomic>

namespace platform {

class TunReadWait {
public:
    TunReadWait(int deviceFd, int wakeFd);
    ~TunReadWait();
    TunReadWait(const TunReadWait&) = delete;
    TunReadWait& operator=(const TunReadWait&) = delete;

    // False when the wait could not be set up (the caller then waits its own way).
    bool Valid() const { return mEpoll >= 0; }
    int DeviceFd() const { return mDevice; }

    struct Result {
        bool device = false;  // the device has a packet to read
        bool wake = false;    // the wake descriptor is readable
        bool failed = false;  // the device is in error, or its descriptor is no longer open
    };
    // Waits at most ms milliseconds. Returns the number of descriptors reported (0 on a
    // time-out), or -1 when the wait itself failed (errno tells why; EINTR for a signal).
    int Wait(int ms, Result& result);

    void HoldDeviceWakes();
    void ReleaseDeviceWakes();

private:
    void WatchDevice(bool on);

    int mDevice;
    int mWake;
    int mEpoll = -1;
    std::atomic<unsigned int> mHolders{0};
};

}  // namespace platform
