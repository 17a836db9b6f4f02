/*
 * Runs the service's housekeeping as a thread: each pass compares the network, WiFi and
 * application state with what earlier passes saw and acts on the difference. A changed primary
 * address leads to tunnels being deleted, addresses checked or rebuilt, and connect-server sockets
 * closed and dialled again; a quiet pass only looks for missing connections. Slower jobs each keep
 * a time stamp and run once their interval has passed. A pass normally ends by waiting on
 * AppState's changes, which is why StopNextLoop signals one.
 */
#include "SvcStatusUpdate.h"

#include "NatTester.h"

#include <unistd.h>

#include <exception>

#include "AppMonitor.h"
#include "AppState.h"
#include "AuditMessage.h"
#include "BaseOsUtils.h"
#include "CSSocketManager.h"
#include "Log.h"
#include "MutexLocker.h"
#include "MetricsData.h"
#include "NetworkAdapter.h"
#include "PacketIntercept.h"
#include "PrivateAddressManager.h"
#include "ProcessManager.h"
#include "RunFunctionThread.h"
#include "Services.h"
#include "WatchdogKeeper.h"
#include "pCSSocket.h"
#include "pClientServices.h"

// Shared by all instances and set by the constructor. The destructor does not free it, and
// PeriodicLog allows for null.
PacketIntercept* SvcStatusUpdate::packetIntercept = nullptr;

namespace {

const char* TrueFalse(bool on) { return on ? "true" : "false"; }

void AuditLine(const char* category, const char* text) {
    AuditMessage(category, TimeClass(0), "", "", text).LogMessage(auditLogger);
}

}  // namespace

SvcStatusUpdate::SvcStatusUpdate(PacketIntercept* intercept) : mLastVpnAudit(0) {
    packetIntercept = intercept;
    mIdleThreshold = GetThreshold("Idle", 60);
    mAwayThreshold = GetThreshold("Away", 300);
}

SvcStatusUpdate::~SvcStatusUpdate() = default;

std::string SvcStatusUpdate::GetMyClassName() const { return "SvcStatusUpdate"; }

bool SvcStatusUpdate::Pause() { return BaseThread::Pause(); }

void SvcStatusUpdate::StopNextLoop(bool join) {
    BaseThread::StopNextLoop(join);
    // Signalled after the stop request, so that a thread woken from its wait finds the request
    // already made.
    AppState::mStateChanged.Signal(AppStateStopping);
}

// The setting read is the name with "Threshold" appended: "Idle" gives "IdleThreshold", with 60 as
// its default. The value holds the default before the call, so it is defined even if the call
// leaves it alone.
unsigned int SvcStatusUpdate::GetThreshold(const std::string& name, int defaultValue) {
    unsigned int value = static_cast<unsigned int>(defaultValue);
    BaseOsUtils::GetRegistryULong(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ServiceSettingsKey, name + "Threshold",
                                  value, static_cast<unsigned int>(defaultValue));
    return value;
}

void SvcStatusUpdate::PeriodicLog() const {
    if (packetIntercept != nullptr)
        logger.Write(Log::METRICS, "Periodic packet intercept packet count = %d\n",
                     static_cast<int>(packetIntercept->mPacketCount.load()));
}

void SvcStatusUpdate::CheckNimbrel() {
    // A pass that began before the stop must not start a watchdog the stop has just ended: it
    // would outlive the daemon.
    if (AppState::IsStopping()) {
        logger.Write(Log::EVENT, "SvcStatusUpdate::CheckNimbrel: the platform is stopping, no watchdog");
        return;
    }
    // One running copy is enough, so repeated calls from the periodic check start nothing more.
    if (ProcessManager::NumberRunning("Nimbrel") > 0) return;
    const std::string path = ProcessManager::GetMyProcessPath() + "/Nimbrel";
    logger.Write(Log::EVENT, "pid %d starting %s", static_cast<int>(::getpid()), path.c_str());
    // The quotes keep a path containing spaces together as one word of the command.
    WatchdogKeeper::Start("\"" + path + "\"");
}

void SvcStatusUpdate::ThreadIterate() {
    // Kept in a local because mFirstPass is cleared early in the pass while later steps still ask
    // whether this is the first.
    const bool firstLoop = mFirstPass;
    const bool isOnNetwork = AppState::HasNetworkConnection();
    if (AppState::IsStopping()) {
        logger.Write(Log::EVENT, "SvcStatusUpdate::ThreadIterate() Skipping - Platform shutting down");
        // The pause keeps the thread from spinning while the stop is carried through.
        ThreadSleep(500);
        return;
    }
    if (!mStarted) {
        mStarted = true;
        // Back-dated so that the first check comes early: the elapsed time starts at
        // kCertCheckSeconds - kFirstCertCheckSeconds, and the test against kCertCheckSeconds
        // passes once kFirstCertCheckSeconds more have gone by. The other stamps start a full
        // interval.
        mLastCertCheck = TimeClass(kFirstCertCheckSeconds - kCertCheckSeconds);
        mLastRelayCheck = TimeClass(0);
        mLastWatchdogCheck = TimeClass(0);
        mLastSeenSave = TimeClass(0);
    }

    bool missingAddresses = false;
    if (firstLoop) {
        CheckNimbrel();
        mWifiOn = AppState::IsWifiOn();
        mFirstPass = false;
    } else {
        // Missing addresses are treated below like a lost VPN service and lead to
        // CreatePrivateAddresses. The first pass skips this test, as it checks the adapters in any
        // case.
        missingAddresses = BaseOsUtils::CheckVpnAddresses(false);
        BaseOsUtils::CheckDeviceOnNetwork();
        if (mLastVpnAudit.GetElapsedSeconds() > kVpnAuditSeconds) {
            mLastVpnAudit = TimeClass(0);
            BasePacketIntercept::AuditVpns();
        }
    }
    bool checkAdapters = firstLoop;

    if (mLastCertCheck.GetElapsedSeconds() > kCertCheckSeconds) {
        mLastCertCheck = TimeClass(0);
        pClientServices::CheckForAutoCertRenewals();
    }

    const std::string state = AppState::StateToStr();
    if (state == mLastState) {
        logger.Write(Log::DEBUG1, "SvcStatusUpdate::ThreadIterate - AppState unchanged");
    } else {
        logger.Write(Log::EVENT, "SvcStatusUpdate::ThreadIterate:\n  New AppState:   %s\n  Prior AppState: %s)",
                     state.c_str(), mLastState.c_str());
        mLastState = state;
    }

    PrivateAddressManager* addresses = PrivateAddressManager::GetExisting();
    // The rest of the pass needs both objects. Returning before any GetAndClear call leaves the
    // pending change flags set, so a change reported during start-up is still handled by a later
    // pass.
    if (pClientServices::GetSingleton() == nullptr || addresses == nullptr) {
        ThreadSleep(1000);
        return;
    }

    // Reading the flag also clears it, so each report is handled by one pass; a report that
    // arrives later in this pass cancels the wait at its end.
    if (AppState::GetAndClearUpdateNetwork()) {
        logger.Write(Log::EVENT, "SvcStatusUpdate::ThreadIterate NetworkStatus: %s",
                     isOnNetwork ? "CONNECTED" : "NOT CONNECTED");
        AuditLine("Network", isOnNetwork ? "Network Connnected" : "Network Disconnected");
        checkAdapters = true;
    }
    if (AppState::IsWifiOn() != mWifiOn) {
        mWifiOn = AppState::IsWifiOn();
        logger.Write(Log::EVENT, "SvcStatusUpdate::ThreadIterate NetworkStatus: %s", mWifiOn ? "WIFI ON" : "WIFI OFF");
        AuditLine("Network", mWifiOn ? "Network Connnected to WiFi" : "Network Disconnected from WiFI");
        checkAdapters = true;
    }

    tav::IPAddr primary = NetworkAdapter::GetPrimaryIPAddress(false);
    bool usable = primary.IsValid() && !primary.IsLinkLocal();
    bool shortWait = false;

    if (missingAddresses || checkAdapters) {
        NetworkAdapter::CheckAdaptersCurrent(true);
        // Read again because the adapter check just made may have brought a different primary
        // address to light.
        primary = NetworkAdapter::GetPrimaryIPAddress(false);
        usable = primary.IsValid() && !primary.IsLinkLocal();
        if (firstLoop && !primary.IsValid())
            logger.Write(Log::EVENT, "%s:%d firstLoop primaryAddr: %s", __FILE__, __LINE__, primary.GetStr().c_str());
        // The flag is read first on purpose: with the operands swapped, missingAddresses being
        // true would skip the call, leave the flag set and cause another rebuild on a later pass.
        const bool lost = AppState::GetAndClearLostVpnService() || missingAddresses;
        const bool updateDns = AppState::GetAndClearUpdateDns();
        const tav::IPAddr oldPrimary = AppState::mPrimaryIP;
        const bool changed = oldPrimary != primary;
        const tav::IPAddr gateway = NetworkAdapter::GetDefaultGateway();
        const bool gatewayChanged = gateway != mLastGateway;
        {
            MutexLocker lock(&MetricsData::gMetricsMutex);
            if (usable)
                ++MetricsData::gCurrentMetrics.mNetworkData.OnlineEvents;
            else
                ++MetricsData::gCurrentMetrics.mNetworkData.OfflineEvents;
        }
        logger.Write(Log::EVENT,
                     "SvcStatusUpdate::ThreadIterate - Network changes detected:OldIP: %s, NewIP: %s (changed=%s), "
                     "_lostVpnService: %s, _updateDns: %s, _gateway: %s, _gatewayChanged: %s , _isOnNetwork: %s",
                     oldPrimary.GetStr().c_str(), primary.GetStr().c_str(), TrueFalse(changed), TrueFalse(lost),
                     TrueFalse(updateDns), gateway.GetStr().c_str(), TrueFalse(gatewayChanged), TrueFalse(isOnNetwork));
        if (lost || changed || updateDns) {
            if (changed) {
                if (oldPrimary.IsValid()) {
                    logger.Write(Log::EVENT, "%s primary address changed %s -> %s, DeleteAllVpns",
                                 "SvcStatusUpdate::ThreadIterate()", oldPrimary.GetStr().c_str(),
                                 primary.GetStr().c_str());
                    BasePacketIntercept::DeleteAllVpns(true);
                }
                AppState::mPrimaryIP = primary;
            }
            if (lost) {
                logger.Write(Log::EVENT,
                             "SvcStatusUpdate::ThreadIterate - _lostVpnService is true.  Calling "
                             "PrivateAddressManager::CreatePrivateAddresses");
                // An exception derived from std::exception is logged and the pass goes on; let out
                // of here, it would leave the remaining steps undone.
                try {
                    addresses->CreatePrivateAddresses(true, true);
                } catch (const std::exception& e) {
                    logger.Write(Log::FATAL,
                                 "SvcStatusUpdate::ThreadIterate - caught exception from "
                                 "PrivateAddressManager::CreatePrivateAddresses: %s",
                                 e.what());
                }
            } else {
                logger.Write(Log::EVENT,
                             "SvcStatusUpdate::ThreadIterate - _lostVpnService is false. Calling "
                             "PrivateAddressManager::CheckAdapters");
                addresses->CheckAdapters();
            }
            // A new gateway or address may put a different NAT in front of the device.
            if ((gatewayChanged || changed) && primary.IsValid()) {
                NatTester::RunStunTest(false);
                // The gateway is remembered only once the test has been started, so a change seen
                // without a valid primary address still counts as a change later.
                mLastGateway = gateway;
            }
            // The first pass finds the starting address rather than a move from one network to
            // another, so nobody is notified and no sockets are closed.
            if (changed && !firstLoop && primary.IsValid()) {
                AppMonitor::NetworkChange change;
                change.connected = true;
                change.address = primary;
                AppMonitor::SendNetworkChange(change);
                AuditLine("CSSocket", "Reconnecting to ConnectServer");
                // Failure counts from the old network are cleared and the old sockets closed
                // before the reconnect check, so that it starts from a fresh state.
                pCSSocket::ZeroAllConnectFailures();
                if (CSSocketManager* manager = CSSocketManager::GetSingleton()) manager->CloseSockets();
                CSSocketManager::CheckForReconnect();
                BasePacketIntercept::setVpnEvent();
            }
        }
    } else if (isOnNetwork && usable) {
        logger.Write(Log::METRICS, "SvcStatusUpdate:: _isOnNetwork = true, PrimaryIp: %s", primary.GetStr().c_str());
        if (pClientServices::GetSingleton()->NeedsCSConnection()) {
            logger.Write(Log::DEBUG1, "SvcStatusUpdate:: NeedsCSConnection = true");
            CSSocketManager::CheckForReconnect();
            // A connection is still wanted, so the next pass comes after the short wait, whatever
            // the suspended or background state.
            shortWait = true;
        } else {
            logger.Write(Log::METRICS, "SvcStatusUpdate:: NeedsCSConnection = false (All CSSockets are connected)");
            // Last-seen is saved only on a quiet pass with no connection wanted, and only after
            // more than kLastSeenSeconds since the previous save.
            if (mLastSeenSave.GetElapsedSeconds() > kLastSeenSeconds) {
                mLastSeenSave = TimeClass(0);
                AppState::SaveLastSeen();
            }
        }
    } else {
        logger.Write(Log::INFO, "SvcStatusUpdate:: _isOnNetwork = [%s], _validPrimaryNetworkAddress=[%s], PrimaryIp: %s",
                     TrueFalse(isOnNetwork), TrueFalse(usable), AppState::mPrimaryIP.GetStr().c_str());
    }

    // In the background the address clean-up, relay and watchdog checks, periodic data and peer
    // status are all left out.
    if (!AppState::IsInBackground()) {
        addresses->CleanUpInUseAddresses();
        if (checkAdapters) {
            logger.Write(Log::INFO, "SvcStatusUpdate:: doCheckAdapters");
            NetworkAdapter::CheckAdaptersCurrent(true);
            AppState::SetVpnUpdate(true);
            BaseOsUtils::CheckDeviceOnNetwork();
        }
        // Validation runs on a thread of its own so that it does not hold up this pass.
        if (mLastRelayCheck.GetElapsedSeconds() > kRelayCheckSeconds) {
            mLastRelayCheck = TimeClass(0);
            (new RunFunctionThread(&pClientServices::ValidateMyRelays, nullptr, "pClientServices::ValidateMyRelays"))
                ->Start(nullptr);
        }
        if (mLastWatchdogCheck.GetElapsedSeconds() > kWatchdogCheckSeconds) {
            mLastWatchdogCheck = TimeClass(0);
            CheckNimbrel();
        }
        pClientServices::GetSingleton()->SendPeriodicData();
        const auto type = Services::GetMyDeviceType();
        if (type != Services::CLOUD && type != Services::SERVER) pClientServices::GetSingleton()->UpdatePeerStatus();
    }

    // The first match wins: short wait, then suspended, then background, then normal.
    unsigned int waitMs = kNormalWaitMs;
    if (shortWait)
        waitMs = kShortWaitMs;
    else if (AppState::IsSuspended())
        waitMs = kSuspendedWaitMs;
    else if (AppState::IsInBackground())
        waitMs = kBackgroundWaitMs;
    // A network update reported during the pass is taken up at once by skipping the wait. The
    // VPN-update bit is masked out so that the flag this pass sets itself does not wake it.
    if (!AppState::IsUpdateNetwork()) AppState::WaitOnStateChange(waitMs, ~static_cast<unsigned int>(AppStateVpnUpdate));
}
