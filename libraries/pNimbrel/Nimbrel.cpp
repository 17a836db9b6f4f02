#include "Nimbrel.h"

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "BaseOsUtils.h"
#include "DnsInfo.h"
#include "HttpClient.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "ProcessManager.h"

Nimbrel* Nimbrel::mSingleton = nullptr;
Mutex Nimbrel::mNimbrelMutex;
Condition& Nimbrel::mWait = *new Condition();
std::atomic<bool> Nimbrel::stopFlag{false};
std::atomic<bool> Nimbrel::mTavOn{false};
std::atomic<int> Nimbrel::mMissedHB{0};
std::atomic<int> Nimbrel::mPendingSignal{0};

namespace {

std::string Now() {
    const time_t t = ::time(nullptr);
    char buffer[64];
    return ::ctime_r(&t, buffer) != nullptr ? buffer : "\n";
}

// The captive-portal probe's plain-HTTP GET, through the HTTP client.
std::string HttpGet(const std::string& host, const std::string& path, std::string& header) {
    HttpClient client(host, false);
    return client.HttpGet(path, header, true);
}

}  // namespace

Nimbrel* Nimbrel::GetSingleton() {
    MutexLocker lock(&mNimbrelMutex);
    if (mSingleton == nullptr) {
        mSingleton = new Nimbrel();
        mSingleton->GetInstance();  // kept for the life of the process
        mSingleton->Start();
    }
    return mSingleton;
}

Nimbrel::Nimbrel() {
    OsUtils::Signal(SIGINT, &Nimbrel::OnSignal);
    OsUtils::Signal(SIGTERM, &Nimbrel::OnSignal);
}

Nimbrel::~Nimbrel() = default;

void Nimbrel::OnSignal(int signal) {
    int none = 0;
    mPendingSignal.compare_exchange_strong(none, signal);
    stopFlag = true;
    // The pass running now ends after its current tool: the stopper forces this process after a
    // few seconds, and the restore must come first.
    DnsInfo::CutPasses();
}

void Nimbrel::SetInitialLogging(bool toConsole) {
    Log::SetUpWatchdogLoggers();
    if (toConsole) logger.SetLogMode(Log::MODE_CONSOLE, "");
}

void Nimbrel::ShutDown(int signal) {
    DnsInfo::CutPasses();
    OsUtils::Signal(SIGINT, SIG_IGN);
    OsUtils::Signal(SIGTERM, SIG_IGN);
    if (signal == SIGTERM) {
        logger.Write(Log::ERR, "Received SIGTERM, Restoring state.");
        DnsInfo::GetSingleton()->_RestoreState();
    }
    logger.Write(Log::INFO, "Nimbrel stopping pid %d at %s", static_cast<int>(::getpid()), Now().c_str());
    stopFlag = true;
    mWait.Signal(1);
}

void Nimbrel::ThreadIterate() {
    // Alive at the start and at the end of a pass: a pass that is slow but moving (the DNS
    // tools can take seconds each on a busy machine) is not taken for a hung one; a pass stuck
    // in one place still misses a whole wait of the main thread.
    mAlive = true;
    DnsInfo* info = DnsInfo::GetSingleton();
    {
        // Under the class lock, which the restore takes too: once the stop flag is set, no
        // pass can re-apply 127.0.0.1 behind the restore.
        MutexLocker lock(&DnsInfo::mClassMutex);
        if (stopFlag) return;
        if (mFirstPass) {
            mFirstPass = false;
            // Started by a daemon that died right after (it was killed with this watchdog's
            // predecessor): the DNS it leaves on 127.0.0.1 goes back from the saved servers at
            // once. Saving the settings first would cost several slow tool runs, and nothing
            // beats again to wait for.
            const int gone = BeaterGone();
            if (gone > 0) {
                logger.Write(Log::NONE, "Nimbrel::ThreadIterate - the platform pid %d that beat is gone before the first pass",
                             gone);
                info->_RestoreLeftOverride();
                mTavOn = false;
                ShutDown(SIGINT);
                return;
            }
            info->_InitForOsx();
            mInited = true;
        }
        if (mWantLocalhost.exchange(false)) {
            info->_WriteLocalhost();
            mTavOn = true;
        }
        info->_CheckOsxState();
    }
    mAlive = true;
    // A full second between passes leaves the class lock free for the restore most of the time.
    ThreadSleep(kPassMs);
}

int Nimbrel::BeaterGone() {
    const int beating = DnsInfo::GetSingleton()->_GetHbPid();
    return beating > 0 && !ProcessManager::IsRunning(static_cast<unsigned int>(beating)) ? beating : 0;
}

void Nimbrel::CheckHeartBeat() {
    DnsInfo* info = DnsInfo::GetSingleton();
    const unsigned int n = mPass++;
    const auto now = std::chrono::steady_clock::now();
    // A beat left by a daemon that no longer runs (it died right after starting this watchdog,
    // whose predecessor died with it) is no heartbeat: nothing will beat again, and the DNS is
    // given back at once instead of after the quiet time.
    const int beating = BeaterGone();
    if (beating > 0) {
        logger.Write(Log::NONE, "Nimbrel::CheckHeartBeat - the platform pid %d that beat is gone", beating);
        mTavOn = false;
        logger.Write(Log::NONE, "Platform is shutdown so I will as well");
        ShutDown(SIGINT);
        return;
    }
    if (info->_GetHb()) {
        if (!mHbSeen || n % kHbLogEvery == 0) logger.Write(Log::NONE, "Nimbrel::CheckHeartBeat - HB");
        mHbSeen = true;
        mHbMissed = false;
        mMissedHB = 0;
        mLastBeat = now;
        if (!mTavOn) {
            // The first beat: the thread points the DNS here on its next pass (the tools may
            // take seconds, and the beat checks go on meanwhile). The beat is consumed only
            // after that, since consuming it tells the daemon to bind port 53.
            mWantLocalhost = true;
            return;
        }
        info->_SetHb(false);
    } else {
        if (!mHbMissed || n % kNoHbLogEvery == 0) logger.Write(Log::NONE, "Nimbrel::CheckHeartBeat - NO HB");
        mHbMissed = true;
        mHbSeen = false;
        ++mMissedHB;
    }
    const long long quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - mLastBeat).count();
    if (quiet > (mTavOn ? kLostSeenMs : kLostNeverSeenMs)) {
        mTavOn = false;
        logger.Write(Log::NONE, "Platform is shutdown so I will as well");
        ShutDown(SIGINT);
    }
}

int Nimbrel_main(int, char** argv) {
    Nimbrel::SetInitialLogging(false);
    logger.Write(Log::ERR, "Nimbrel started");
    if (::geteuid() != 0) {
        logger.Write(Log::ERR, "Not running as root!");
        ::exit(0);
    }
    DnsInfo::SetHttpGetter(&HttpGet);

    const auto others = ProcessManager::ListProcesses(Nimbrel::kName);
    logger.Write(Log::INFO, "Nimbrel pid %d started at %s", static_cast<int>(::getpid()), Now().c_str());
    logger.Write(Log::INFO, "Checking for other instances");
    for (ProcessInfo other : others)
        if (other.GetPid() != static_cast<unsigned int>(::getpid())) other.Terminate(SIGTERM, false);

    Nimbrel* watchdog = Nimbrel::GetSingleton();
    logger.Write(Log::INFO, "Got singleton");

    while (!Nimbrel::stopFlag) {
        const unsigned long toolsBefore = ProcessManager::ToolsFinished();
        // The wait comes in slices, so that a signal's stop flag is seen at once, and the
        // heartbeat is checked between them.
        for (unsigned int waited = 0; waited < Nimbrel::kMainWaitMs && !Nimbrel::stopFlag;
             waited += Nimbrel::kBeatCheckMs) {
            Nimbrel::mWait.Wait(Nimbrel::kBeatCheckMs, 0);
            if (!Nimbrel::stopFlag && watchdog->Inited()) watchdog->CheckHeartBeat();
        }
        if (Nimbrel::stopFlag) break;
        // A pass whose DNS tools keep ending is slow (a loaded machine), not stuck: a fresh copy
        // would only start the same slow first pass again, and never hold the DNS.
        if (!watchdog->TakeAlive() && ProcessManager::ToolsFinished() == toolsBefore) {
            // The thread is stuck: a fresh copy takes over (it ends any other copy itself). The
            // program replaces itself rather than starting a sibling, whom the process starter's
            // duplicate sweep would kill.
            const std::string path = ProcessManager::GetMyProcessPath() + "/" + ProcessManager::GetMyProcessName();
            const std::string command = "\"" + path + "\"";
            logger.Write(Log::INFO, "Restarting: %s", command.c_str());
            char* args[] = {const_cast<char*>(path.c_str()), nullptr};
            ::execv(path.c_str(), args);
            ::execv(argv[0], argv);
            ::exit(0);
        }
    }

    // The stop flag is set: a pass still running ends before the restore takes the class lock,
    // and no later pass touches the settings.
    watchdog->StopNextLoop(false);
    const int signal = Nimbrel::mPendingSignal.load();
    if (signal != 0) Nimbrel::ShutDown(signal);
    logger.Write(Log::ERR, "Nimbrel restoring state.");
    DnsInfo::GetSingleton()->_RestoreState();
    return 0;
}
