#pragma once
// The status thread: watches the device's situation pass by pass. It reacts to network changes
// (new primary address, Wi-Fi, gateway, lost VPN addresses) by rebuilding the VPN links and the
// connect-server connections, starts the daily certificate-renewal check, validates relays,
// audits the VPN links, keeps the watchdog running and records the last-seen time; then it waits
// for the next process-state change or a time-out that depends on the device's state.
//
// Only this thread writes its pass-to-pass values; OnWake raises the first-pass flag.

#include <atomic>
#include <string>

#include "BaseThread.h"
#include "IPAddr.h"
#include "TimeClass.h"

class PacketIntercept;

class SvcStatusUpdate : public BaseThread {
public:
    explicit SvcStatusUpdate(PacketIntercept* intercept);
    ~SvcStatusUpdate() override;

    // One pass.
    void ThreadIterate() override;
    std::string GetMyClassName() const override;  // "SvcStatusUpdate"
    bool Pause() override;
    // The base's stop request, then the stopping bit on the process-state condition, which ends
    // a pass's wait at once.
    void StopNextLoop(bool join) override;

    // The interceptor's packet count, for the run loop's status block.
    void PeriodicLog() const;
    // Starts the watchdog from this program's folder when none runs.
    static void CheckNimbrel();
    // name + "Threshold" from the service key (written back with its default when missing).
    unsigned int GetThreshold(const std::string& name, int defaultValue);

    // The next pass is treated as the first.
    std::atomic<bool> mFirstPass{true};
    unsigned int mIdleThreshold = 60;
    unsigned int mAwayThreshold = 300;
    TimeClass mLastVpnAudit;

    static PacketIntercept* packetIntercept;

    // Waits of a pass, in milliseconds.
    static constexpr unsigned int kShortWaitMs = 2000;
    static constexpr unsigned int kSuspendedWaitMs = 60000;
    static constexpr unsigned int kBackgroundWaitMs = 30000;
    static constexpr unsigned int kNormalWaitMs = 2000;
    static constexpr long long kCertCheckSeconds = 86400;
    static constexpr long long kFirstCertCheckSeconds = 60;
    static constexpr long long kVpnAuditSeconds = 60;
    static constexpr long long kRelayCheckSeconds = 120;
    static constexpr long long kRelayRetrySeconds = 10;
    static constexpr long long kWatchdogCheckSeconds = 5;
    static constexpr long long kLastSeenSeconds = 86400;

private:
    // Values kept from pass to pass; set on the first pass.
    bool mStarted = false;
    TimeClass mLastCertCheck;
    TimeClass mLastRelayCheck;
    TimeClass mLastWatchdogCheck;
    TimeClass mLastSeenSave;
    std::string mLastState;
    tav::IPAddr mLastGateway;
    bool mWifiOn = false;
};
