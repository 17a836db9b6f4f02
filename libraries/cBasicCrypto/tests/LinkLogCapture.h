#pragma once
// Collects the lines written to the process log while it lives (secure-link tests).

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Log.h"

namespace linktest {

class LinkLogCapture : public Log::Listener {
public:
    LinkLogCapture() { logger.SetListener(this); }
    ~LinkLogCapture() override { logger.SetListener(nullptr); }
    LinkLogCapture(const LinkLogCapture&) = delete;
    LinkLogCapture& operator=(const LinkLogCapture&) = delete;

    void Notify(Log::LOG_LEVEL level, const std::string& text) override {
        std::lock_guard<std::mutex> g(mMutex);
        mLines.emplace_back(level, text);
    }
    // Lines at the level that contain the text.
    int Count(Log::LOG_LEVEL level, const std::string& text) const {
        std::lock_guard<std::mutex> g(mMutex);
        int n = 0;
        for (const auto& [l, line] : mLines)
            if (l == level && line.find(text) != std::string::npos) ++n;
        return n;
    }

    // Every line captured, one after the other.
    std::string All() const {
        std::lock_guard<std::mutex> g(mMutex);
        std::string out;
        for (const auto& [l, line] : mLines)
            out += line + "\n";
        return out;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::pair<Log::LOG_LEVEL, std::string>> mLines;
};

}  // namespace linktest
