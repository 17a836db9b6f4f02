#pragma once
// The watchdog: holds the system DNS on the daemon (127.0.0.1) while the daemon's heartbeat
// lasts and gives the previous settings back when it stops.
//
// Its thread passes, a second apart: on the first pass it saves the DNS settings and records the
// servers in use in the heartbeat segment; every pass re-applies 127.0.0.1 when the OS changed
// it. The main thread consumes the daemon's heartbeat every kBeatCheckMs, once that first pass
// is done: the first beat points the DNS at 127.0.0.1; more than kLostSeenMs without a beat
// after that, or more than kLostNeverSeenMs before any beat, end the watchdog, which restores
// the DNS and exits. The beat is checked apart from the DNS pass, whose tools may take seconds,
// and the loss is measured in time, not in passes, so that the DNS comes back about 5 s after
// the daemon died however slowly the tools run. A first pass that finds the beat of a daemon
// already gone skips the saving and gives back the DNS that daemon left. The main thread also
// restarts the program when the thread completes no pass, and none of its tools ends, within
// kMainWaitMs (a stuck thread); a pass whose tools keep ending is only slow, and a restart would
// begin it again from the start.
//
// SIGINT and SIGTERM only record the signal and set the stop flag (nothing else is safe in a
// handler); the main thread logs, stops the thread and restores.

#include <atomic>
#include <chrono>
#include <string>

#include "BaseThread.h"
#include "Condition.h"
#include "Mutex.h"

class Nimbrel : public BaseThread {
public:
    static constexpr long long kLostSeenMs = 4000;
    static constexpr long long kLostNeverSeenMs = 20000;
    static constexpr unsigned int kBeatCheckMs = 250;
    static constexpr unsigned int kPassMs = 1000;
    static constexpr unsigned int kMainWaitMs = 5000;
    static constexpr unsigned int kHbLogEvery = 120;   // checks: about every 30 s
    static constexpr unsigned int kNoHbLogEvery = 40;  // about every 10 s
    static constexpr const char* kName = "Nimbrel";

    static Nimbrel* GetSingleton();
    // Ends the watchdog: with 15 the DNS settings are restored first. Called on the main thread
    // for a received signal, and by the watchdog thread with 2 when the heartbeat is lost.
    static void ShutDown(int signal);
    static void SetInitialLogging(bool toConsole);

    ~Nimbrel() override;
    std::string GetMyClassName() const override { return kName; }
    void ThreadIterate() override;
    void CheckHeartBeat();
    // Reads and clears the alive flag (set when a pass starts and after its DNS check).
    bool TakeAlive() { return mAlive.exchange(false); }
    // Whether the first pass (the saving of the DNS settings) is done.
    bool Inited() const { return mInited.load(); }

    static Nimbrel* mSingleton;
    static Mutex mNimbrelMutex;
    static Condition& mWait;
    static std::atomic<bool> stopFlag;
    static std::atomic<bool> mTavOn;
    static std::atomic<int> mMissedHB;
    // The signal a handler recorded (0: none).
    static std::atomic<int> mPendingSignal;

private:
    Nimbrel();
    static void OnSignal(int signal);
    // The pid of a daemon whose beat is in the segment but which no longer runs, else 0.
    static int BeaterGone();

    std::atomic<bool> mAlive{true};
    std::atomic<bool> mInited{false};
    std::atomic<bool> mWantLocalhost{false};
    std::chrono::steady_clock::time_point mLastBeat = std::chrono::steady_clock::now();
    bool mFirstPass = true;
    unsigned int mPass = 0;
    bool mHbSeen = false;
    bool mHbMissed = false;
};

// The program: no options; refuses to run unless root. Returns the exit status.
int Nimbrel_main(int argc, char** argv);
