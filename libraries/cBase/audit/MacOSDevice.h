#pragma once
// Ties the daemon to the system's network-change and power notifications and answers three
// security-posture questions.
//
// MonitorNetworkChange starts the monitor on a thread of its own ("MyQueue") that lives for the
// rest of the process. From then on a change of the network state, and the system's waking
// from sleep, raise update-network (AppState bit 0x800), which the status thread consumes.
// The callbacks run on the monitor's thread; their only effect on the rest of the system is
// AppState::EnableStates. The probes run OS tools on the caller's thread and block it while the
// tool runs (up to their per-line time-outs).

#include <atomic>
#include <string>

class MacOSDevice {
public:
    MacOSDevice() = delete;

    // The connection to the power notifications, answering them; 0 until registration
    // succeeded (set once, by the monitor's thread, just before it starts delivering).
    using io_connect_t = unsigned int;
    using io_service_t = unsigned int;
    using natural_t = unsigned int;
    static std::atomic<io_connect_t> root_port;

    static constexpr unsigned int kUpdateNetworkState = 0x800;
    static constexpr const char* kMonitorName = "TavoriaPlatform";
    static constexpr const char* kQueueLabel = "MyQueue";
    // Power message numbers.
    static constexpr natural_t kIOMessageCanSystemSleep = 0xe0000270;
    static constexpr natural_t kIOMessageSystemWillSleep = 0xe0000280;
    static constexpr natural_t kIOMessageSystemHasPoweredOn = 0xe0000300;
    static constexpr natural_t kIOMessageSystemWillPowerOn = 0xe0000320;

    // The posture tools, their per-line time-outs, and how long an update answer is kept.
    static constexpr const char* kFirewallTool = "/usr/libexec/ApplicationFirewall/socketfilterfw";
    static constexpr const char* kFileVaultTool = "/usr/bin/fdesetup";
    static constexpr const char* kUpdateTool = "/usr/sbin/softwareupdate";
    static constexpr unsigned int kFirewallLineMs = 2000;
    static constexpr unsigned int kFileVaultLineMs = 2000;
    static constexpr unsigned int kUpdateLineMs = 60000;
    static constexpr long long kUpdateProbeSeconds = 43200;

    // Starts RunNetworkMonitor on the monitor's thread and returns at once.
    static void MonitorNetworkChange();
    // Opens the network-change source and registers for power messages, then delivers both
    // to the callbacks; does not return while the monitor runs. Returns at once when the
    // network source cannot be opened, or (after "IORegisterForSystemPower failed" on standard
    // output) when the power registration fails: then no events at all are delivered.
    static void RunNetworkMonitor();
    // The network-change callback: which keys changed (opaque here) is not examined.
    static void NetworkChanged(const void* store, const void* changedKeys, void* info);
    // The power callback.
    static void WakeSleepCallback(void* refcon, io_service_t service, natural_t messageType,
                                  void* messageArgument);

    // Posture probes: true only when the tool printed its marker line.
    static bool IsFirewallEnabled();
    static bool IsFileVaultEnabled();
    // Probes at the first call and then at most every 12 hours; once an update was seen the
    // answer stays true. The cached state is not locked.
    static bool IsSecurityUpdateAvailable();

    // The file-system path of the running program's bundle.
    static void GetBundleId(std::string& out);
};
