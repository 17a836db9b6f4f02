/*
 * Keeps settings as text in a mutex-guarded map addressed by hive, key and name, and hands out the
 * source that is in force. GetULong and GetDirectory read through the virtual GetString, so a
 * derived source that overrides it also changes what they return.
 */
#include "LogSettings.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<LogSettings*> gInstalled{nullptr};

std::string Home()
{
    const char* home = std::getenv("HOME");
    return home != nullptr ? std::string(home) : std::string("~");
}
} // namespace

LogSettings::~LogSettings() = default;

std::string LogSettings::DefaultHive()
{
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.tavoria/HKCU_registry.ini";
}

bool LogSettings::GetString(const std::string& hKey, const std::string& key,
                            const std::string& name, std::string& out, const char* def)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The default is stored only when the entry is missing: a first read with "a" makes a later
    // read with "b" return "a".
    auto [it, added] = mValues.try_emplace(Address{hKey, key, name}, def != nullptr ? def : "");
    (void)added;
    out = it->second;
    return true;
}

bool LogSettings::SetString(const std::string& hKey, const std::string& key,
                            const std::string& name, const std::string& value)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mValues[Address{hKey, key, name}] = value;
    return true;
}

bool LogSettings::GetULong(const std::string& hKey, const std::string& key,
                           const std::string& name, unsigned int& out, unsigned int def)
{
    std::string text;
    GetString(hKey, key, name, text, std::to_string(def).c_str());
    // Text without a leading number gives 0, and "12x" gives 12.
    out = static_cast<unsigned int>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

bool LogSettings::GetDirectory(const std::string& hKey, const std::string& key,
                               const std::string& name, std::string& out, const char* def)
{
    std::string text;
    GetString(hKey, key, name, text, def);
    // With HOME set to "/home/u", "~/log" becomes "/home/u/log"; the stored text keeps its "~".
    if (!text.empty() && text[0] == '~')
        text = Home() + text.substr(1);
    out = text;
    return true;
}

LogSettings& LogSettings::Current()
{
    static LogSettings builtIn;
    // Pairs with the release store in Install, so a thread that sees the pointer also sees the
    // source fully built.
    LogSettings* installed = gInstalled.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : builtIn;
}

void LogSettings::Install(LogSettings* source)
{
    // Only the pointer is kept; the caller still owns the source.
    gInstalled.store(source, std::memory_order_release);
}
