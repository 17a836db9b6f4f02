#pragma once
// Helpers for the thread, pool, task and state-flag tests: a capture of the lines written to a
// Log, polling with a deadline, a gate that holds jobs until the test opens it, and a way to
// run a scenario in a fresh process (for what changes the process for good, such as
// StopAllThreads, or needs a pool nobody else has used yet).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"

namespace threadstest {

using Clock = std::chrono::steady_clock;

inline long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls the predicate every 5 ms until it holds or ms have passed; returns its last value.
inline bool WaitUntil(const std::function<bool()>& predicate, long long ms = 5000) {
    const auto start = Clock::now();
    while (!predicate()) {
        if (MsSince(start) > ms)
            return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Collects every line written to a Log while it lives.
class LogCapture : public Log::Listener {
public:
    explicit LogCapture(Log& log) : mLog(log) { mLog.SetListener(this); }
    ~LogCapture() override { mLog.SetListener(nullptr); }

    void Notify(Log::LOG_LEVEL level, const std::string& text) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back({level, text});
    }
    // Whether a line at this level contains the text.
    bool Has(Log::LOG_LEVEL level, const std::string& text) const {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& line : mLines)
            if (line.first == level && line.second.find(text) != std::string::npos)
                return true;
        return false;
    }
    // How many lines at this level contain the text.
    int Count(Log::LOG_LEVEL level, const std::string& text) const {
        std::lock_guard<std::mutex> lock(mMutex);
        int n = 0;
        for (const auto& line : mLines)
            if (line.first == level && line.second.find(text) != std::string::npos)
                ++n;
        return n;
    }
    // Every text at this level, joined (a multi-line record arrives in pieces).
    std::string Joined(Log::LOG_LEVEL level) const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::string all;
        for (const auto& line : mLines)
            if (line.first == level)
                all += line.second + "\n";
        return all;
    }

private:
    Log& mLog;
    mutable std::mutex mMutex;
    std::vector<std::pair<Log::LOG_LEVEL, std::string>> mLines;
};

// Holds the threads that wait on it until Open.
class Gate {
public:
    void Wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [this] { return mOpen; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mCond.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mOpen = false;
};

// Runs the scenario in a fresh copy of the test process; the scenario answers an empty text
// when all went well, else what went wrong (printed by the child and shown by the parent).
#define RUN_IN_FRESH_PROCESS(scenario)                                                  \
    do {                                                                                \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                \
        EXPECT_EXIT(                                                                    \
            {                                                                           \
                std::string problem_ = (scenario)();                                    \
                if (!problem_.empty()) {                                                \
                    std::fprintf(stderr, "SCENARIO FAILED: %s\n", problem_.c_str());   \
                    std::fflush(stderr);                                                \
                    std::_Exit(1);                                                      \
                }                                                                       \
                std::_Exit(0);                                                          \
            },                                                                          \
            ::testing::ExitedWithCode(0), "");                                          \
    } while (0)

// Appends a line to problems when the condition does not hold.
#define SCENARIO_CHECK(problems, condition, what)                                       \
    do {                                                                                \
        if (!(condition))                                                               \
            (problems) += std::string(what) + " [" #condition "]; ";                    \
    } while (0)

}  // namespace threadstest
