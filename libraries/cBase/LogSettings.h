#pragma once
// Where the log writers read and save their settings ("LogPath", "LogLevel", "LogUSecs").
//
// The settings store installs a source of its own at start-up (Install) that reads and writes its
// INI files. Until then, and in programs that never install one, this class itself is the source:
// a value that was never saved reads as its default, which is then kept, and saved values live in
// memory for the life of the process. Install and Current may be called from any thread; a source
// must stay alive while it is installed.

#include <map>
#include <mutex>
#include <string>
#include <tuple>

class LogSettings {
public:
    // The key path under which the process loggers keep their settings.
    static constexpr const char* ConnectionSettingsKey = "Software\\Tavoria\\Sorvane Connection";

    LogSettings() = default;
    virtual ~LogSettings();
    LogSettings(const LogSettings&) = delete;
    LogSettings& operator=(const LogSettings&) = delete;

    // The hive the process loggers use: HOME + "/.tavoria/HKCU_registry.ini".
    virtual std::string DefaultHive();
    // A string value; a missing value reads as def, which is written back. Returns true.
    virtual bool GetString(const std::string& hKey, const std::string& key, const std::string& name,
                           std::string& out, const char* def);
    // Stores the value when it differs from the stored one. Returns true.
    virtual bool SetString(const std::string& hKey, const std::string& key, const std::string& name,
                           const std::string& value);
    // An unsigned 32-bit value stored as decimal text; a missing value reads as def.
    virtual bool GetULong(const std::string& hKey, const std::string& key, const std::string& name,
                          unsigned int& out, unsigned int def);
    // A directory: the string value with a leading "~" replaced by the home directory.
    virtual bool GetDirectory(const std::string& hKey, const std::string& key,
                              const std::string& name, std::string& out, const char* def);

    // The installed source, or the built-in one.
    static LogSettings& Current();
    // Installs a source; nullptr goes back to the built-in one.
    static void Install(LogSettings* source);

private:
    using Address = std::tuple<std::string, std::string, std::string>;
    std::mutex mMutex;
    std::map<Address, std::string> mValues;
};
