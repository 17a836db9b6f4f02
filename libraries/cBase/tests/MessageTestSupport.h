#pragma once

// Helpers of the message tests: a capture of the process log and the static set-up that a
// program makes before it receives messages.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Log.h"

namespace msgtest {

// Collects every line written to `logger` while it lives.
class LogCapture : public Log::Listener {
public:
    LogCapture() { logger.SetListener(this); }
    ~LogCapture() override { logger.SetListener(nullptr); }
    void Notify(Log::LOG_LEVEL level, const std::string& text) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.emplace_back(level, text);
    }
    std::vector<std::pair<Log::LOG_LEVEL, std::string>> Lines() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    // Lines with exactly this text.
    int Count(const std::string& text) {
        int n = 0;
        for (const auto& line : Lines()) n += line.second == text;
        return n;
    }
    bool Has(Log::LOG_LEVEL level, const std::string& text) {
        for (const auto& line : Lines())
            if (line.first == level && line.second == text) return true;
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }

private:
    std::mutex mMutex;
    std::vector<std::pair<Log::LOG_LEVEL, std::string>> mLines;
};

// Registers the basic messages and ends the registrations, once per process.
void StaticSetUp();

}  // namespace msgtest
