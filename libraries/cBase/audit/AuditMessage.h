#pragma once
// One audit entry {category, time, source, target, text}, written as one AuditLine
//     category (first 12 characters, blank-padded to 12) " " time-with-microseconds
//     [" " source] [" -> " target " "] " " text
// with no log heading, while auditing is on and the category enabled. The switch
// ("AuditEnabled") and the enabled categories ("EnabledCategory") live in the settings under
// the service key; they are loaded once per process, at the first entry or query.
//
// Threads: any thread may write entries. gEnabledCategoriesMutex (recursive) guards the
// category sets; a log's entry lock is held around one whole entry.

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "Mutex.h"
#include "TimeClass.h"

class Log;

class AuditMessage {
public:
    static constexpr std::size_t kCategoryColumn = 12;
    static constexpr const char* kEnabledCategoryValue = "EnabledCategory";
    static constexpr const char* kAuditEnabledValue = "AuditEnabled";

    AuditMessage(const std::string& category, const TimeClass& time, const std::string& source,
                 const std::string& target, const std::string& text);
    AuditMessage(const AuditMessage& other);
    AuditMessage& operator=(const AuditMessage& other);
    virtual ~AuditMessage();

    // Writes the entry to log (at AUDIT, without heading) when auditing is on and the
    // category is enabled; loads the categories first when they are not loaded yet.
    void LogMessage(Log& log) const;
    friend std::ostream& operator<<(std::ostream& out, const AuditMessage& message);
    // When the entry was made.
    const TimeClass& GetTime() const { return mTime; }

    // The settings: read (once per process, or again on demand), written.
    static void LoadCategories();
    static void SaveCategories();
    // Exactly the eight default categories, saved.
    static void SetCategoriesToDefault();
    // Adds (only available categories) or removes each name, then saves.
    static void EnableCategories(const std::vector<std::string>& names, bool enable);
    static void EnableCategory(const std::string& name, bool enable);
    static bool CategoryEnabled(const std::string& name);
    // {"AuditEnabled": "true"/"false", "AvailableCategories": [...], "EnabledCategories": [...]},
    // formatted; does not load the categories.
    static std::string GetJsonAuditStatus();

    // The available categories in their order, and the defaults (all but "MetricsData").
    static const std::vector<std::string>& AvailableCategoryNames();
    static const std::vector<std::string>& DefaultCategoryNames();

    static std::set<std::string> gAvailableCategories;
    static std::set<std::string> gEnabledCategories;
    static Mutex gEnabledCategoriesMutex;
    static bool gAuditEnabled;
    static bool gCategoriesLoaded;

private:
    std::string mCategory;
    TimeClass mTime;
    std::string mSource;
    std::string mTarget;
    std::string mText;
};
