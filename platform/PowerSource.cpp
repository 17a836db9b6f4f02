/*
 * Turns sleep and wake events from a process signal and from logind into one ordered list of power
 * message numbers. A signal handler can reach no object, so it passes each signal through a static
 * pipe, while logind events arrive on a descriptor of their own. The caller opens first, polls
 * both descriptors, and hands each readable one back to be decoded.
 */
#include "PowerSource.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int PowerSource::sPipe[2] = {-1, -1};

void PowerSource::OnSignal(int)
{
    // The handler can interrupt code that has yet to look at errno, and write may change it.
    const int saved = errno;
    const char one = 1;
    // A full pipe already holds a wake-up, so a lost byte loses nothing.
    [[maybe_unused]] const ssize_t n = ::write(sPipe[1], &one, 1);
    errno = saved;
}

PowerSource::~PowerSource()
{
    if (!mOpen)
        return;
    ::sigaction(kSleepWakeSignal, &mOldAction, nullptr);
    // The pipe stays: a handler of another object may be installed later and reuse it.
}

bool PowerSource::Open()
{
    if (mOpen)
        return true;
    // Non-blocking matters at both ends: the handler must not hang on a full pipe, and Read drains
    // until the pipe is empty.
    if (sPipe[0] < 0 && ::pipe2(sPipe, O_CLOEXEC | O_NONBLOCK) < 0)
        return false;
    struct sigaction action {};
    action.sa_handler = &PowerSource::OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(kSleepWakeSignal, &action, &mOldAction) < 0)
        return false;
    mOpen = true;
    mLogind.Connect();  // no system bus: only the signal is heard
    return true;
}

std::vector<int> PowerSource::Fds() const
{
    std::vector<int> fds;
    if (mOpen)
        fds.push_back(sPipe[0]);
    if (mLogind.Fd() >= 0)
        fds.push_back(mLogind.Fd());
    return fds;
}

std::vector<uint32_t> PowerSource::Read(int fd)
{
    std::vector<uint32_t> messages;
    if (mOpen && fd == sPipe[0]) {
        char bytes[64];
        ssize_t n;
        while ((n = ::read(sPipe[0], bytes, sizeof bytes)) > 0 || (n < 0 && errno == EINTR)) {
            // One byte is one whole cycle: two bytes give six messages.
            for (ssize_t i = 0; i < n; ++i) {
                messages.push_back(kPowerSystemWillSleep);
                messages.push_back(kPowerSystemWillPowerOn);
                messages.push_back(kPowerSystemHasPoweredOn);
            }
        }
    } else if (fd >= 0 && fd == mLogind.Fd()) {
        std::vector<bool> sleeping;
        mLogind.Read(sleeping);
        for (bool s : sleeping) {
            if (s) {
                messages.push_back(kPowerSystemWillSleep);
            } else {
                messages.push_back(kPowerSystemWillPowerOn);
                messages.push_back(kPowerSystemHasPoweredOn);
            }
        }
    }
    return messages;
}

void PowerSource::AllowPowerChange(long) {}

}  // namespace platform
