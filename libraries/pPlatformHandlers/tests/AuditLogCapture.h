#pragma once
// The lines the audit log writes while the capture lives, with auditing on, the statistics
// category enabled and the audit log at AUDIT; all of it is set back at the end.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AuditMessage.h"
#include "Log.h"
#include "MutexLocker.h"
#include "VpnAuditMessage.h"

namespace vpntest {

class AuditLogCapture : public Log::Listener {
public:
    AuditLogCapture() {
        MutexLocker lock(&AuditMessage::gEnabledCategoriesMutex);
        mLoaded = AuditMessage::gCategoriesLoaded;
        mEnabled = AuditMessage::gAuditEnabled;
        mCategories = AuditMessage::gEnabledCategories;
        AuditMessage::gCategoriesLoaded = true;
        AuditMessage::gAuditEnabled = true;
        AuditMessage::gAvailableCategories.insert(VpnAuditMessage::kCategory);
        AuditMessage::gEnabledCategories.insert(VpnAuditMessage::kCategory);
        mLevel = auditLogger.GetLogLevel();
        auditLogger.SetLogLevel(Log::AUDIT, false);
        auditLogger.SetListener(this);
    }
    ~AuditLogCapture() override {
        auditLogger.SetListener(nullptr);
        auditLogger.SetLogLevel(mLevel, false);
        MutexLocker lock(&AuditMessage::gEnabledCategoriesMutex);
        AuditMessage::gCategoriesLoaded = mLoaded;
        AuditMessage::gAuditEnabled = mEnabled;
        AuditMessage::gEnabledCategories = mCategories;
    }
    void Notify(Log::LOG_LEVEL level, const std::string& text) override {
        if (level != Log::AUDIT || text.empty()) return;
        std::lock_guard<std::mutex> g(mMutex);
        mRecords.push_back(text);
    }
    // The lines written, as they stand in the log (a record may reach the listener in pieces).
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> g(mMutex);
        std::vector<std::string> lines;
        for (const std::string& piece : mRecords) {
            std::size_t start = 0;
            for (;;) {
                const std::size_t end = piece.find('\n', start);
                const std::string line = piece.substr(start, end == std::string::npos ? std::string::npos : end - start);
                if (!line.empty()) lines.push_back(line);
                if (end == std::string::npos) break;
                start = end + 1;
            }
        }
        return lines;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mRecords;
    bool mLoaded = false;
    bool mEnabled = false;
    std::set<std::string> mCategories;
    Log::LOG_LEVEL mLevel = Log::AUDIT;
};

}  // namespace vpntest
