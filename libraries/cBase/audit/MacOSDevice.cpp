/*
 * Runs a poll loop that turns network and power events into AppState bits, and answers posture
 * questions by searching the output of system tools. MonitorNetworkChange starts the loop on a
 * detached thread; RunNetworkMonitor opens both sources, waits on their descriptors and calls
 * NetworkChanged or WakeSleepCallback for what it reads. The probes are independent of that loop:
 * each passes a command and a marker to FindMarker and logs the answer. Only the update probe
 * keeps state between calls.
 */
#include "MacOSDevice.h"

#include <poll.h>
#include <pthread.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "AppState.h"
#include "Log.h"
#include "NetworkWatcher.h"
#include "OsUtils.h"
#include "POpen.h"
#include "PowerSource.h"
#include "SysCtl.h"
#include "TimeClass.h"
#include "ToolMap.h"

std::atomic<MacOSDevice::io_connect_t> MacOSDevice::root_port{0};

namespace {

// The system log, where the system's own notices go.
void SystemLog(const char* format, const std::string& text)
{
    ::syslog(LOG_DAEMON | LOG_NOTICE, format, text.c_str());
}

// Runs the tool's command and reads its output line by line until a line holds the marker,
// the output ends or a read fails. last receives the result of the last read.
bool FindMarker(const char* tool, const std::string& command, unsigned int lineMs,
                const char* marker, const char* matchFormat, POpen::ErrCode* last)
{
    // The tool is named by its macOS path; its stand-in is what exists here.
    if (!OsUtils::FileExists(platform::MapProgram(tool)))
        return false;
    // A missing tool has already returned false without touching last, so a caller has to give
    // last a starting value.
    POpen child(command, POpen::ModeReadData, false);  // started by the constructor
    bool found = false;
    for (;;) {
        std::string line;
        const POpen::ErrCode code = child.GetLine(line, lineMs);
        if (last != nullptr)
            *last = code;
        // The end of the output, a time-out and a read error all stop the search here and count as
        // "marker not found"; last lets the caller tell them apart.
        if (code != POpen::ErrSuccess)
            break;
        if (line.find(marker) != std::string::npos) {
            SystemLog(matchFormat, line);
            found = true;
            break;
        }
    }
    return found;
}

}  // namespace

void MacOSDevice::MonitorNetworkChange()
{
    std::thread queue([] {
        ::pthread_setname_np(::pthread_self(), kQueueLabel);
        RunNetworkMonitor();
    });
    // Nobody joins this thread; without the detach, destroying the joinable std::thread would
    // terminate the process.
    queue.detach();
}

void MacOSDevice::RunNetworkMonitor()
{
    platform::NetworkWatcher store;
    if (!store.Open())
        return;
    platform::PowerSource power;
    if (!power.Open()) {
        std::printf("IORegisterForSystemPower failed\n");
        return;
    }
    root_port = 1;

    for (;;) {
        // The list is rebuilt on each pass from the descriptors the sources report at that moment.
        // Index 0 is the network store and everything from 1 on belongs to power, which the
        // dispatch below relies on.
        std::vector<pollfd> fds;
        fds.push_back({store.Fd(), POLLIN, 0});
        for (int fd : power.Fds())
            fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            // A signal that interrupts the wait is no failure, so the loop polls again; other
            // errors end the monitor.
            if (errno == EINTR)
                continue;
            return;
        }
        // Readiness alone is not enough: ReadChange must also report a change before the callback
        // runs.
        if (fds[0].revents != 0 && store.ReadChange())
            NetworkChanged(nullptr, nullptr, nullptr);
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            // One read can yield several messages, and each is delivered in turn with a null
            // argument, which the callback sees as 0.
            for (uint32_t message : power.Read(fds[i].fd))
                WakeSleepCallback(nullptr, 0, message, nullptr);
        }
    }
}

void MacOSDevice::NetworkChanged(const void*, const void*, void*)
{
    logger.Write(Log::EVENT, "MacOSDevice::NetworkChanged");
    AppState::EnableStates(kUpdateNetworkState);
}

void MacOSDevice::WakeSleepCallback(void*, io_service_t, natural_t messageType,
                                    void* messageArgument)
{
    const long argument = reinterpret_cast<long>(messageArgument);
    // Printed before the type is checked, so unknown messages show up too: will-sleep with a null
    // argument gives "messageType e0000280, arg 00000000".
    std::printf("messageType %08lx, arg %08lx\n", static_cast<unsigned long>(messageType),
                static_cast<unsigned long>(argument));
    logger.Write(Log::METRICS, "MacOSDevice::WakeSleepCallback");

    const char* text = nullptr;
    // This first switch names the message and drops unknown types, so the second one deals only
    // with the four known messages.
    switch (messageType) {
    case kIOMessageCanSystemSleep:
        text = "MacOSDevice::WakeSleepCallback kIOMessageCanSystemSleep";
        break;
    case kIOMessageSystemWillSleep:
        text = "MacOSDevice::WakeSleepCallback kIOMessageSystemWillSleep";
        break;
    case kIOMessageSystemHasPoweredOn:
        text = "MacOSDevice::WakeSleepCallback kIOMessageSystemHasPoweredOn";
        break;
    case kIOMessageSystemWillPowerOn:
        text = "MacOSDevice::WakeSleepCallback kIOMessageSystemWillPowerOn";
        break;
    default:
        return;
    }
    logger.Write(Log::METRICS, "%s", text);
    SystemLog("%s", text);

    switch (messageType) {
    case kIOMessageCanSystemSleep:
    case kIOMessageSystemWillSleep:
        // macOS waits for an answer to these two messages before it goes on to sleep, so both must
        // be acknowledged; the power-on messages need no reply.
        platform::PowerSource::AllowPowerChange(argument);
        break;
    case kIOMessageSystemHasPoweredOn:
        logger.Write(Log::EVENT, "MacOSDevice::NetworkChanged");
        // The network may differ after sleep, so waking raises the same state as a network change.
        // The earlier will-power-on message is only logged.
        AppState::EnableStates(kUpdateNetworkState);
        break;
    default:
        break;
    }
}

bool MacOSDevice::IsFirewallEnabled()
{
    // The search is case-sensitive and "disabled" does not contain "enabled", so an off state does
    // not match. A missing tool or a time-out also gives false.
    const bool on = FindMarker(kFirewallTool, std::string(kFirewallTool) + " --getglobalstate",
                               kFirewallLineMs, "enabled", "firewall is enabled --> %s", nullptr);
    logger.Write(Log::METRICS, "MacOSDevice::IsFirewallEnabled %d", on ? 1 : 0);
    return on;
}

bool MacOSDevice::IsFileVaultEnabled()
{
    // The capital O matters: "On" matches neither "Off" nor the lower-case ending of a word like
    // "Encryption".
    const bool on = FindMarker(kFileVaultTool, std::string(kFileVaultTool) + " status",
                               kFileVaultLineMs, "On", "file system is encrypted --> %s", nullptr);
    logger.Write(Log::METRICS, "MacOSDevice::IsFileVaultEnabled %d", on ? 1 : 0);
    return on;
}

bool MacOSDevice::IsSecurityUpdateAvailable()
{
    static TimeClass last;
    static bool first = false;
    static bool status = false;

    // Despite its name, first is true once a probe has been started. The answer is reused up to
    // and including 43200 seconds (12 hours) and probed again after that.
    if (!first || last.GetElapsedSeconds() > kUpdateProbeSeconds) {
        // The time is taken before the tool runs, so the interval counts from the probe's start,
        // and a failed or missing tool is not retried until it has passed.
        last.SetCurrentTime();
        first = true;
        if (OsUtils::FileExists(platform::MapProgram(kUpdateTool))) {
            POpen::ErrCode lastRead = POpen::ErrNotReady;
            // A hit only sets status and a miss leaves it alone, so a later failed probe cannot
            // withdraw an update already seen.
            if (FindMarker(kUpdateTool,
                           std::string(kUpdateTool) + " --list --product-types macOS --recommended",
                           kUpdateLineMs, "Title: macOS", "there is an OS update pending --> %s",
                           &lastRead))
                status = true;
            SystemLog("softwareupdate --list finished with %s", POpen::ErrCodeToString(lastRead));
        }
    }
    logger.Write(Log::METRICS, "MacOSDevice::IsSecurityUpdateAvailable %d", status ? 1 : 0);
    return status;
}

void MacOSDevice::GetBundleId(std::string& out)
{
    out = platform::MainBundlePath();
}
