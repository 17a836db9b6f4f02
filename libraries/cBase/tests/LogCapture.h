#pragma once
// Collects what is written to the process log `logger` while it lives (test helper).

#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "Log.h"

class LogCapture : public Log::Listener {
public:
    LogCapture() { logger.SetListener(this); }
    ~LogCapture() override { logger.SetListener(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void Notify(Log::LOG_LEVEL level, const std::string& text) override {
        std::lock_guard<std::mutex> g(mMutex);
        mLines.emplace_back(level, text);
    }

    std::vector<std::pair<Log::LOG_LEVEL, std::string>> Lines() const {
        std::lock_guard<std::mutex> g(mMutex);
        return mLines;
    }

    // How many lines at the level match the whole pattern.
    int Count(Log::LOG_LEVEL level, const std::string& pattern) const {
        const std::regex re(pattern);
        int n = 0;
        for (const auto& [l, text] : Lines())
            if (l == level && std::regex_match(text, re))
                ++n;
        return n;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::pair<Log::LOG_LEVEL, std::string>> mLines;
};
