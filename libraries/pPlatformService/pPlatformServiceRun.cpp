// The run loop, the stop sequence, the stop request of SIGINT and SIGTERM, and sleep and wake.

#include <openssl/crypto.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "AppState.h"
#include "BasePacketIntercept.h"
#include "BaseThread.h"
#include "CSSocketManager.h"
#include "CertStore.h"
#include "DnsCap.h"
#include "DnsInfo.h"
#include "Firewall.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "PrivateAddressManager.h"
#include "ProcessManager.h"
#include "WatchdogKeeper.h"
#include "RunFunctionThread.h"
#include "RunOnceThread.h"
#include "Socket.h"
#include "SocketListener.h"
#include "SslSocket.h"
#include "UdpSocket.h"
#include "VpnHandshakeHandler.h"
#include "SvcStatusUpdate.h"
#include "pClientServices.h"
#include "pPlatformService.h"
#include "tav_build_info.h"

namespace {

constexpr unsigned int kTickMs = 500;
constexpr unsigned int kFirstTick = 580;
constexpr unsigned int kStatusTicks = 600;
constexpr unsigned int kCacheWriteTicks = 20;
constexpr unsigned int kCacheCheckTicks = 60;
// The sleep sequence waits twice for the closed sockets; the wake sequence for its listeners.
constexpr int kSocketCloseWaits = 2;
constexpr unsigned int kSocketCloseWaitMs = 400;
constexpr int64_t kListenerResumeWaitMs = 3000;

// The lines of a stop request. The handler only records the signal; they are written here, on
// the run loop's thread, where taking the log's locks is safe.
void ReportSignal(int signal, bool wasRunning) {
    logger.SetUSecs(true);
    std::string name;
    if (signal == SIGTERM) {
        name = "SIGTERM";
        logger.Write(Log::EVENT, "Received SIGTERM");
    } else if (signal == SIGINT) {
        name = "SIGINT";
    } else {
        name = std::to_string(signal);
    }
    if (wasRunning) logger.Write(Log::EVENT, "pPlatformService::InteruptApplication Sorvane received signal: %s", name.c_str());
}

// Whether the run flag was still set when the handler ran, for the signal line.
std::atomic<bool> gSignalWhileRunning{false};

// A recorded signal is a stop request even when it came in the moment between the handler's
// installation and the run flag's first setting, which would otherwise have set the flag again.
void TakePendingSignal() {
    const int signal = pPlatformService::mPendingSignal.exchange(0);
    if (signal == 0) return;
    ReportSignal(signal, gSignalWhileRunning.exchange(false));
    pPlatformService::bRunning = false;
}

}  // namespace

void pPlatformService::InterruptApplication(int signal) {
    // Runs in signal context: only lock-free stores.
    const bool wasRunning = bRunning.exchange(false);
    if (wasRunning) gSignalWhileRunning = true;
    mPendingSignal = signal;
}

void pPlatformService::SorvaneRun() {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string version = std::string("--- Version: ") + TAV_VERSION_TEXT + "\n--- Build Date: " + TAV_BUILD_DATE +
                                "\n--- Commit: " + TAV_SOURCE_COMMIT;
    unsigned int counter = kFirstTick;
    while (bRunning) {
        if (AppState::IsStopping()) ::sleep(1);
        ::usleep(kTickMs * 1000);
        TakePendingSignal();
        DnsInfo::GetSingleton()->_SetHb(true);
        SslSocket::mBytesEncrypted = 0;
        SslSocket::mBytesDecrypted = 0;
        ++counter;
        if (counter > kStatusTicks || !bRunning) {
            if (mStatusUpdater != nullptr) mStatusUpdater->PeriodicLog();
            logger.Write(Log::EVENT,
                         "Tavoria Platform Status: \n--- Uptime = %s\n%s\n--- OpenSslVersion: %s\n--- MessageVersion: %d.%02d",
                         mStartTime.GetElapsedTime().c_str(), version.c_str(), OpenSSL_version(OPENSSL_FULL_VERSION_STRING),
                         1, 11);
            logger.Write(Log::EVENT, "--- exportable");
            counter = 0;
            eventLogger.WriteCache();
        } else if (counter % kCacheWriteTicks == 0) {
            eventLogger.WriteCache();
        }
        if (counter % kCacheCheckTicks == 0) pClientServices::CheckForCacheUpdates(false);
        RunOnceThread::WaitOnPause();
    }
    TakePendingSignal();
    if (!AppState::IsStopping()) Stop();
}

namespace {
// How long the stop waits for the watchdog to have given the DNS back and ended.
constexpr std::chrono::seconds kWatchdogEndWait{10};
}  // namespace

void pPlatformService::StopNimbrel(char*) {
    // The watchdog ends on purpose: it must not be started again.
    WatchdogKeeper::Retire();
    ProcessManager::KillProcess("Nimbrel", true, false);
}

void pPlatformService::RemoveAppPorts() { pClientServices::GetSingleton(); }

void pPlatformService::Stop() {
    logger.Write(Log::EVENT, "pPlatformService::Stop");
    if (AppState::IsStopping()) {
        logger.Write(Log::EVENT, "Duplicate StopApplication call");
        return;
    }
    logger.SetUSecs(true);
    (new RunFunctionThread(&StopNimbrel, nullptr, "StopNimbrel"))->Start(nullptr);
    AppState::SetStopping(true);
    bRunning = false;
    const auto stopStart = std::chrono::steady_clock::now();
    RemoveAppPorts();

    logger.Write(Log::EVENT, "Stopping Services");
    pClientServices::GetSingleton()->StopServices();
    logger.Write(Log::EVENT, "DeleteAllVpns");
    BasePacketIntercept::DeleteAllVpns(false);
    logger.Write(Log::EVENT, "Stop DnsCap");
    DnsCap::GetSingleton()->_Close();
    pClientServices::DisableGatewayServices();
    logger.Write(Log::EVENT, "Firewall Reset");
    Firewall::Reset();
    logger.Write(Log::EVENT, "Closing pCSSocket connections");
    pClientServices::GetSingleton()->HaltCSConnections();
    logger.Write(Log::EVENT, "Clear private addresses");
    if (PrivateAddressManager* addresses = PrivateAddressManager::GetExisting()) addresses->ClearPrivateAddresses();
    logger.Write(Log::EVENT, "CloseTunDevice");
    NetworkAdapter::CloseTunDevice();
    logger.Write(Log::EVENT, "Stopping Threads");
    BaseThread::StopAllThreads(1500);
    logger.Write(Log::EVENT, "Clearing cert stores");
    CertStore::ClearAllStores();
    // The watchdog gives the DNS back as it ends; the daemon's end is what its supervisor waits
    // for, so the DNS must be back by then (the watchdog is forced after kTerminateForcePass
    // seconds of waiting by its stopper).
    const auto watchdogWait = std::chrono::steady_clock::now();
    while (ProcessManager::NumberRunning("Nimbrel") > 0 &&
           std::chrono::steady_clock::now() - watchdogWait < kWatchdogEndWait)
        BaseThread::ThreadSleep(100);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopStart);
    logger.Write(Log::EVENT, "Exit Completed in %d ms", static_cast<int>(ms.count()));
    ::_exit(0);
}

void pPlatformService::OnSleep() {
    logger.Write(Log::ERR, "pPlatformService::OnSleep");
    MutexLocker lock(&sleepWakeMutex);
    if (!mShouldSleep) {
        logger.Write(Log::ERR, "pPlatformService::OnSleep: exiting OnSleep - We must have woke up.");
        return;
    }
    if (mIsSleeping) {
        logger.Write(Log::ERR, "pPlatformService::OnSleep: exiting OnSleep - We are already sleeping.");
        return;
    }
    // The sleep sequence: links, connections and sockets down, pooled tasks paused.
    mIsSleeping = true;
    pClientServices* services = pClientServices::GetSingleton();
    services->HaltCSConnections();
    BasePacketIntercept::DeleteAllVpns(false);
    VpnHandshakeHandler::GetSingleton()->ClearAllVpnRequests();
    services->PauseServices();
    UdpSocket::UnbindAll();
    Socket::CloseAllSockets();
    services->SignalServices();
    for (int i = 0; i < kSocketCloseWaits; ++i) Socket::WaitOnCloseAllSockets(kSocketCloseWaitMs);
    VpnHandshakeHandler::GetSingleton()->ClearAllVpnRequests();
    RunOnceThread::PauseAllThreads();
    AppState::SetSuspended(true);
    BaseThread::WaitOnForAllThreadsPaused();
    logger.Write(Log::ERR, "All threads have paused, sleep completed.");
    AppState::SetActive(false);
}

void pPlatformService::OnWake() {
    logger.Write(Log::ERR, "pPlatformService::OnWake: mIsSleeping: %s", mIsSleeping ? "true" : "false");
    MutexLocker lock(&sleepWakeMutex);
    mShouldSleep = false;
    if (!mIsSleeping) {
        logger.Write(Log::ERR, "pPlatformService::OnWake Exiting, we are not in sleep mode.");
        return;
    }
    // The wake sequence: adapters read again, the status thread's next pass treated as the first,
    // listeners and UDP sockets back, services and pooled tasks resumed, the connect servers
    // asked for again.
    mIsSleeping = false;
    NetworkAdapter::CheckAdaptersCurrent(true);
    NetworkAdapter::primaryAddrChanged = false;
    if (mStatusUpdater != nullptr) mStatusUpdater->mFirstPass = true;
    SocketListener::RestartListeners({});
    if (SocketListener::WaitOnResumeListeners(kListenerResumeWaitMs, {}))
        logger.Write(Log::ERR, "Listeners have resumed.");
    else
        logger.Write(Log::ERR, "Wait timed out.");
    UdpSocket::Rebind();
    pClientServices::GetSingleton()->ResumeServices();
    BaseThread::ResumeAllThreads();
    RunOnceThread::ResumeAllThreads();
    AppState::SetSuspended(false);
    CSSocketManager::CheckForReconnect();
    AppState::mStateChanged.Signal(AppStateVpnUpdate);
}
