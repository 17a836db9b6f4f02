/*
 * Turns an entry into one text line and writes it to a log when both the audit switch and the
 * entry's category allow it. LoadCategories brings the settings into static sets, which LogMessage
 * and CategoryEnabled consult; the methods that change the enabled set write it back through
 * SaveCategories. These methods call one another while holding gEnabledCategoriesMutex, so that
 * mutex has to stay recursive.
 */
#include "AuditMessage.h"

#include <cjson/cJSON.h>

#include <sstream>

#include "BaseOsUtils.h"
#include "Log.h"
#include "MutexLocker.h"

std::set<std::string> AuditMessage::gAvailableCategories;
std::set<std::string> AuditMessage::gEnabledCategories;
Mutex AuditMessage::gEnabledCategoriesMutex;
bool AuditMessage::gAuditEnabled = true;
bool AuditMessage::gCategoriesLoaded = false;

const std::vector<std::string>& AuditMessage::AvailableCategoryNames()
{
    // Built on the first call and kept for the process, so the returned reference stays valid. A
    // name missing here cannot be switched on through EnableCategories.
    static const std::vector<std::string> _AvailableCategories = {
        "CSSocket", "DnsStats", "Metrics", "MetricsData", "Network",
        "Platform", "Stun",     "VpnConnect", "VpnStats"};
    return _AvailableCategories;
}

const std::vector<std::string>& AuditMessage::DefaultCategoryNames()
{
    static const std::vector<std::string> _DefaultCategories = {
        "CSSocket", "DnsStats", "Metrics", "Network", "Platform", "Stun", "VpnConnect", "VpnStats"};
    return _DefaultCategories;
}

AuditMessage::AuditMessage(const std::string& category, const TimeClass& time,
                           const std::string& source, const std::string& target,
                           const std::string& text)
    : mCategory(category), mTime(time), mSource(source), mTarget(target), mText(text)
{
}

AuditMessage::AuditMessage(const AuditMessage& other) = default;

AuditMessage& AuditMessage::operator=(const AuditMessage& other)
{
    if (this != &other) {
        mCategory = other.mCategory;
        mTime = other.mTime;
        mSource = other.mSource;
        mTarget = other.mTarget;
        mText = other.mText;
    }
    return *this;
}

AuditMessage::~AuditMessage() = default;

std::ostream& operator<<(std::ostream& out, const AuditMessage& m)
{
    // Cutting and then padding gives a fixed column: "Network" (7 characters) gets 5 blanks, and a
    // 15-character name loses its last 3.
    std::string category = m.mCategory.substr(0, AuditMessage::kCategoryColumn);
    category.resize(AuditMessage::kCategoryColumn, ' ');
    out << category << " " << m.mTime.GetDateTime(true);
    if (!m.mSource.empty())
        out << " " << m.mSource;
    // The target brings its own trailing blank, so two blanks precede the text: source "a", target
    // "b" and text "c" end the line with " a -> b  c".
    if (!m.mTarget.empty())
        out << " -> " << m.mTarget << " ";
    out << " " << m.mText;
    return out;
}

void AuditMessage::LogMessage(Log& log) const
{
    {
        // The inner block frees the mutex before the line is formatted and written, so slow log
        // output does not hold up other users of the categories.
        MutexLocker lock(&gEnabledCategoriesMutex);
        if (!gCategoriesLoaded)
            LoadCategories();
        if (!gAuditEnabled)
            return;
    }
    if (!CategoryEnabled(mCategory))
        return;
    std::ostringstream line;
    line << *this;
    // The heading switch is state of the log, not of one write. The entry lock must cover all
    // three calls, or another thread's entry could lose its heading or this one could gain one.
    MutexLocker entry(&log.EntryMutex());
    log.SetNoHeading(true);
    log.WriteStr(Log::AUDIT, line.str());
    log.SetNoHeading(false);
}

void AuditMessage::LoadCategories()
{
    // LogMessage and CategoryEnabled already hold this mutex when they call here; direct callers
    // do not, so it is taken again.
    MutexLocker lock(&gEnabledCategoriesMutex);
    for (const auto& name : AvailableCategoryNames())
        gAvailableCategories.insert(name);
    // On a repeated load this drops names that have since gone from the settings; the inserts
    // below only add.
    gEnabledCategories.clear();
    const std::string hive = BaseOsUtils::GetDefaultHKey();
    std::vector<std::string> names;
    BaseOsUtils::GetRegistryMultiString(hive, BaseOsUtils::ServiceSettingsKey, kEnabledCategoryValue,
                                        names, DefaultCategoryNames());
    // Any non-zero stored number turns auditing on; 1 is also the starting value.
    unsigned int enabled = 1;
    BaseOsUtils::GetRegistryULong(hive, BaseOsUtils::ServiceSettingsKey, kAuditEnabledValue, enabled, 1);
    gAuditEnabled = enabled != 0;
    // Stored names are taken as they are, without the check against the available names that
    // EnableCategories makes.
    for (const auto& name : names)
        gEnabledCategories.insert(name);
    // Set last and under the mutex, so a thread that sees true while holding it finds the sets
    // filled.
    gCategoriesLoaded = true;
}

void AuditMessage::SaveCategories()
{
    MutexLocker lock(&gEnabledCategoriesMutex);
    const std::string hive = BaseOsUtils::GetDefaultHKey();
    const std::vector<std::string> names(gEnabledCategories.begin(), gEnabledCategories.end());
    BaseOsUtils::SetRegistryMultiString(hive, BaseOsUtils::ServiceSettingsKey, kEnabledCategoryValue, names);
    BaseOsUtils::SetRegistryULong(hive, BaseOsUtils::ServiceSettingsKey, kAuditEnabledValue,
                                  gAuditEnabled ? 1 : 0);
}

void AuditMessage::SetCategoriesToDefault()
{
    MutexLocker lock(&gEnabledCategoriesMutex);
    // Replaces the whole set, so a category outside the defaults, such as "MetricsData", is
    // switched off.
    gEnabledCategories = std::set<std::string>(DefaultCategoryNames().begin(), DefaultCategoryNames().end());
    SaveCategories();
}

void AuditMessage::EnableCategories(const std::vector<std::string>& names, bool enable)
{
    MutexLocker lock(&gEnabledCategoriesMutex);
    for (const auto& name : names) {
        if (enable) {
            // A name that is not available is skipped silently and the rest of the list still
            // applies. Removal needs no such check, since erasing an absent name does nothing.
            if (gAvailableCategories.count(name) != 0)
                gEnabledCategories.insert(name);
        } else {
            gEnabledCategories.erase(name);
        }
    }
    SaveCategories();
}

void AuditMessage::EnableCategory(const std::string& name, bool enable)
{
    EnableCategories(std::vector<std::string>{name}, enable);
}

bool AuditMessage::CategoryEnabled(const std::string& name)
{
    MutexLocker lock(&gEnabledCategoriesMutex);
    if (!gCategoriesLoaded)
        LoadCategories();
    return gEnabledCategories.count(name) != 0;
}

std::string AuditMessage::GetJsonAuditStatus()
{
    MutexLocker lock(&gEnabledCategoriesMutex);
    // Each array passes to root when it is added, so the single cJSON_Delete at the end frees the
    // whole tree. The printed text is a separate allocation with its own cJSON_free.
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "AuditEnabled", gAuditEnabled ? "true" : "false");
    cJSON* available = cJSON_CreateArray();
    for (const auto& name : gAvailableCategories)
        cJSON_AddItemToArray(available, cJSON_CreateString(name.c_str()));
    cJSON_AddItemToObject(root, "AvailableCategories", available);
    cJSON* enabled = cJSON_CreateArray();
    for (const auto& name : gEnabledCategories)
        cJSON_AddItemToArray(enabled, cJSON_CreateString(name.c_str()));
    cJSON_AddItemToObject(root, "EnabledCategories", enabled);
    std::string text;
    // A failed print leaves the result empty.
    if (char* printed = cJSON_Print(root)) {
        text = printed;
        cJSON_free(printed);
    }
    cJSON_Delete(root);
    return text;
}
