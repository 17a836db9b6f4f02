#pragma once
// Stands in for the system-power notifications. Sleep and wake come from two places:
// - logind's PrepareForSleep signal on the system bus, where a system bus is present;
// - the signal kSleepWakeSignal (SIGPWR), which stands for one whole sleep-then-wake cycle
//   (used by tests and by administrators to make the daemon look at the network again).
// Each is turned into the power message numbers the power callback knows: a sleep gives
// kPowerSystemWillSleep; a wake gives kPowerSystemWillPowerOn, then kPowerSystemHasPoweredOn.
// Nothing here asks whether the system may sleep, so kPowerCanSystemSleep never comes, and
// AllowPowerChange has nothing to answer: logind does not wait for this process.
//
// Contract: one object is used by one thread (the monitor's); at most one is open per process,
// because the signal's disposition is process-wide. Open, then poll Fds() for reading and call
// Read with each readable descriptor.

#include <signal.h>

#include <cstdint>
#include <vector>

#include "LogindSleepSignal.h"

namespace platform {

constexpr uint32_t kPowerCanSystemSleep = 0xe0000270;
constexpr uint32_t kPowerSystemWillSleep = 0xe0000280;
constexpr uint32_t kPowerSystemHasPoweredOn = 0xe0000300;
constexpr uint32_t kPowerSystemWillPowerOn = 0xe0000320;

class PowerSource {
public:
    static constexpr int kSleepWakeSignal = SIGPWR;

    PowerSource() = default;
    ~PowerSource();
    PowerSource(const PowerSource&) = delete;
    PowerSource& operator=(const PowerSource&) = delete;

    // Installs the signal's handler and connects to logind when a system bus is present. False
    // when the signal cannot be caught (then no power messages come at all).
    bool Open();
    // The descriptors to poll for reading.
    std::vector<int> Fds() const;
    // The power messages that the readable descriptor fd announced, in order.
    std::vector<uint32_t> Read(int fd);
    // Whether logind was reached (for the log).
    bool HasLogind() const { return mLogind.Fd() >= 0; }

    // Answers a power message that waits for an answer; nothing waits here.
    static void AllowPowerChange(long argument);

private:
    static void OnSignal(int);

    static int sPipe[2];  // the handler writes one byte per signal to [1]
    bool mOpen = false;
    struct sigaction mOldAction {};
    LogindSleepSignal mLogind;
};

}  // namespace platform
