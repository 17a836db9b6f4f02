#pragma once
// The lines the audit log writes while the capture lives, with auditing on, the statistics
// category enabled and the audit log at AUDIT; all of it is set back at the end. And the records
// the security-event log writes meanwhile, read back from a file of the capture's own.

#include <cjson/cJSON.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AuditMessage.h"
#include "Log.h"
#include "MutexLocker.h"
#include "SIEMlog.h"
#include "TestSupport.h"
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

// The security-event log writes to a file in a folder of its own while the capture lives.
class SiemLogCapture {
public:
    SiemLogCapture() : mMode(SIEMlogger.GetLogMode()), mName(SIEMlogger.GetFileName()) {
        mPath = mDir.Path() + "/SIEMlog.log";
        SIEMlogger.SetLogMode(Log::MODE_FILE, mPath);
    }
    ~SiemLogCapture() { SIEMlogger.SetLogMode(mMode, mName); }
    // The JSON records written so far, one each (the file's counter line left out).
    std::vector<std::string> Records() const {
        std::ifstream in(mPath);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] == '{') out.push_back(line);
        return out;
    }
    // The records of one type ("connection_status", ...).
    std::vector<std::string> Records(const std::string& type) const {
        std::vector<std::string> out;
        for (const std::string& r : Records())
            if (Field(r, {"type"}) == type) out.push_back(r);
        return out;
    }
    // The value at `path` in the record: a string as it stands, a number in whole digits,
    // "true"/"false"; "<missing>" when there is none.
    static std::string Field(const std::string& json, std::initializer_list<const char*> path) {
        cJSON* root = cJSON_Parse(json.c_str());
        const cJSON* at = root;
        for (const char* key : path) at = at == nullptr ? nullptr : cJSON_GetObjectItemCaseSensitive(at, key);
        std::string value = "<missing>";
        if (cJSON_IsString(at)) value = at->valuestring;
        else if (cJSON_IsNumber(at)) value = std::to_string(static_cast<long long>(at->valuedouble));
        else if (cJSON_IsBool(at)) value = cJSON_IsTrue(at) ? "true" : "false";
        cJSON_Delete(root);
        return value;
    }

private:
    testsupport::TempDir mDir;
    std::string mPath;
    unsigned int mMode;
    std::string mName;
};

}  // namespace vpntest
