// Logging, audit and update commands, and the log bundle under "/logfiles/".

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "AuditMessage.h"
#include "BaseMessage.h"
#include "BaseOsUtils.h"
#include "Log.h"
#include "OsUtils.h"
#include "ProcessManager.h"
#include "StringUtils.h"
#include "UserTree.h"
#include "WebMessage.h"
#include "ZipUnzip.h"
#include "pWebService.h"

namespace {

const std::string& Hive() { return BaseOsUtils::GetDefaultHKey(); }

constexpr const char* kDefaultUpdateUrl = "https://updates.tavoria.com/updates/versions.json";
constexpr const char* kServerError = "Internal Server Error\r\n\r\n\r\n";
// Upper bound for groupId, which also indexes gMessageGroupNames. Raising it needs a name in that
// table for the new number.
constexpr unsigned short kLastGroup = 11;
constexpr unsigned short kLastGroupState = 3;
// A folder made for a revealed bundle: the user's own, as Downloads would be.
constexpr mode_t kDownloadsMode = 0755;

// The channel goes into the JSON text as it stands, so a caller must pass a value that needs no
// escaping. ProcessSetUpdateChannelString encodes its input for URLs beforehand.
std::string ChannelReply(const std::string& channel) {
    return "{\"m\": \"UPDATECHANNELREPLY\",\r\n \"channel\": \"" + channel + "\",\r\n \"error\": \"\"\r\n}\r\n";
}

void ServerError(mg_connection* connection) {
    WebServer::Reply(connection, 500, "Content-Type: text/plain\r\n", kServerError);
}

}  // namespace

// --- LOGLEVEL, ENABLEMESSAGELOG, LOGMESSAGE ---

std::string pWebService::ProcessLogLevel(mg_connection* connection, const Request* request, const tav::IPAddr&, void*) {
    // Serves as query and as change: a parameter that is absent or empty leaves its setting alone,
    // and the reply reports the state either way.
    WebValidation v(connection, request, true);
    std::string level, usecs;
    v.GetStr("level", level, "", false);
    v.GetStr("usecs", usecs, "", false);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    // Taken before the change, so that the reply can show both the old and the new level.
    const Log::LOG_LEVEL old = logger.GetLogLevel();
    if (!level.empty()) logger.SetLogLevel(level, true);
    if (!usecs.empty()) {
        unsigned long number = 0;
        // Only zero or non-zero counts. Reading stops at the first character that is not a digit,
        // or as soon as the number is non-zero, which also rules out an overflow. "000" gives off,
        // "0005" gives on, and "x1" gives off because no digit was read.
        for (char c : usecs) {
            if (c < '0' || c > '9') break;
            number = number * 10 + static_cast<unsigned long>(c - '0');
            if (number > 0) break;  // non-zero is all that matters
        }
        logger.SetUSecs(number != 0);
        BaseOsUtils::SetRegistryULong(Hive(), BaseOsUtils::ConnectionSettingsKey, "LogUSecs", number != 0 ? 1 : 0);
    }
    // newLevel and usecs are read back from the logger, so the answer shows what is in force
    // rather than what was sent.
    out = "{\"m\": \"LOGLEVELREPLY\",\r\n \"oldLevel\": \"" + Log::LogLevelToString(old) + "\",\r\n \"newLevel\": \"" +
          Log::LogLevelToString(logger.GetLogLevel()) + "\",\r\n \"usecs\": \"" + (logger.GetUSecs() ? "true" : "false") +
          "\"\r\n}\r\n";
    logger.Write(Log::ERR, "%s", out.c_str());
    return out;
}

std::string pWebService::ProcessEnableMessageLog(mg_connection* connection, const Request* request,
                                                 const tav::IPAddr&, void* userData) {
    WebValidation v(connection, request, true);
    unsigned short group = 0, state = 0;
    v.GetUInt16("groupId", group, 1, kLastGroup, 0, true);
    v.GetUInt16("state", state, 0, kLastGroupState, 0, false);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    // State 0 switches the group off, 1 tracks its messages and 2 prints them as well. The word
    // chosen here is what gets stored in the registry under the group's name.
    const char* text = state == 2 ? "print" : state == 1 ? "track" : "none";
    BaseMessage::EnableMessageLog(static_cast<mtype::MessageGroup>(group), state != 0, state == 2);
    // group is used as an index, which relies on the range check above having been confirmed by
    // Validate.
    BaseOsUtils::SetRegistryString(Hive(), BaseOsUtils::ServiceSettingsKey, BaseMessage::gMessageGroupNames[group],
                                   text);
    // Reset before SystemStatus is called, so that it does not find a recent update time there.
    lastUpdate = TimeClass(0);
    return SystemStatus(userData);
}

std::string pWebService::ProcessLogMessage(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                           void*) {
    WebValidation v(connection, request, true);
    std::string msg, tag, level;
    v.GetStr("msg", msg, "", true);
    v.GetStr("tag", tag, "", true);
    v.GetStr("level", level, "EVENT", false);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    // One request, one log line: a line break from the caller cannot forge further lines.
    for (std::string* text : {&msg, &tag}) {
        std::erase(*text, '\n');
        std::erase(*text, '\r');
    }
    // Tag and message are passed as arguments and not as the format, so percent signs in them are
    // printed literally.
    logger.Write(Log::StringToLogLevel(level), "[%s] %s", tag.c_str(), msg.c_str());
    return "";
}

// --- AUDIT ---

std::string pWebService::ProcessAudit(mg_connection* connection, const Request* request, const tav::IPAddr&, void*) {
    // Runs one audit command and answers with the resulting audit status; "list" changes nothing
    // and goes straight to that answer. An unknown command, or add and delete without a category,
    // gets an error message instead.
    WebValidation v(connection, request, true);
    std::string cmd, category, categories;
    v.GetStr("cmd", cmd, "", true);
    const bool hasCategory = v.GetStr("category", category, "", false);
    const bool hasCategories = v.GetStr("categories", categories, "", false);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    if (cmd == "enable" || cmd == "disable") {
        AuditMessage::gAuditEnabled = cmd == "enable";
        AuditMessage::SaveCategories();
    } else if (cmd == "reset") {
        AuditMessage::SetCategoriesToDefault();
    } else if (cmd == "add" || cmd == "delete") {
        // This check comes after Validate, so its result has to be tested on the spot; the other
        // commands do not need a category.
        if (!v.CheckOr(hasCategory, hasCategories, true))
            return "{\"m\": \"WEBREPLYMSG\",\r\n\"ver\": \"2.0\",\r\n\"error\": \"AUDIT " + cmd +
                   " requries either category or categories parameters\"}\r\n";
        const bool enable = cmd == "add";
        // A single category takes precedence: when both parameters are filled in, the list is not
        // read.
        if (!category.empty()) {
            AuditMessage::EnableCategory(category, enable);
        } else if (!categories.empty()) {
            std::vector<std::string> names;
            size_t start = 0;
            // Splits at commas. For "net,dns" the first comma is at 3 and start moves to 4; the
            // second name ends at the text's length 7, start becomes 8 and the loop ends. An empty
            // name also ends it, so "net,,dns" yields "net" alone and a trailing comma adds
            // nothing.
            while (start <= categories.size()) {
                size_t comma = categories.find(',', start);
                if (comma == std::string::npos) comma = categories.size();
                std::string name = categories.substr(start, comma - start);
                if (name.empty()) break;
                // Names are cut to 63 characters, not rejected.
                if (name.size() > 63) name.resize(63);
                names.push_back(name);
                start = comma + 1;
            }
            AuditMessage::EnableCategories(names, enable);
        }
        AuditMessage::SaveCategories();
    } else if (cmd != "list") {
        return "{\"m\": \"WEBREPLYMSG\",\r\n\"ver\": \"2.0\",\r\n\"error\": \"AUDIT Command (" + cmd +
               ") not recognized\"}\r\n";
    }
    return AuditMessage::GetJsonAuditStatus();
}

// --- Updates ---

std::string pWebService::ProcessCheckForUpdates(mg_connection* connection, const Request* request,
                                                const tav::IPAddr&, void*) {
    WebValidation v(connection, request, true);
    std::string appname;
    v.GetLowerStr("appname", appname, "", true);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    return "";
}

std::string pWebService::ProcessInstallUpdates(mg_connection* connection, const Request* request,
                                               const tav::IPAddr&, void*) {
    WebValidation v(connection, request, true);
    if (!v.IsAuth(request)) return AccessRefusal();
    return "";
}

std::string pWebService::ProcessGetUpdateUrl(mg_connection* connection, const Request* request, const tav::IPAddr&,
                                             void*) {
    WebValidation v(connection, request, true);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string url;
    // The built-in address is the fallback for an installation with no AutoUpdateUrl of its own.
    BaseOsUtils::GetRegistryString(Hive(), BaseOsUtils::ServiceSettingsKey, "AutoUpdateUrl", url, kDefaultUpdateUrl);
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "m", "GETUPDATEURLREPLY");
    cJSON_AddStringToObject(object, "url", url.c_str());
    std::string out;
    WebMessage::PrintJSON(object, out);
    return out;
}

std::string pWebService::ProcessSetUpdateChannelString(mg_connection* connection, const Request* request,
                                                       const tav::IPAddr&, void*) {
    WebValidation v(connection, request, true);
    std::string channel;
    v.GetStr("channel", channel, "", true);
    // Outer spaces are removed before encoding, since afterwards they would no longer be plain
    // spaces. The encoded form is what is stored and what both channel commands return.
    channel = StringUtils::EncodeToUrl(BaseOsUtils::Trim(static_cast<const std::string&>(channel), " "));
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string out;
    if (!v.Validate(out)) return out;
    BaseOsUtils::SetRegistryString(Hive(), BaseOsUtils::ServiceSettingsKey, "AutoUpdateChannel", channel);
    return ChannelReply(channel);
}

std::string pWebService::ProcessGetUpdateChannelString(mg_connection* connection, const Request* request,
                                                       const tav::IPAddr&, void*) {
    WebValidation v(connection, request, true);
    if (!v.IsAuth(request)) return AccessRefusal();
    std::string channel;
    // RELEASE is reported while no channel has been stored.
    BaseOsUtils::GetRegistryString(Hive(), BaseOsUtils::ServiceSettingsKey, "AutoUpdateChannel", channel, "RELEASE");
    return ChannelReply(channel);
}

// --- The log bundle ---

std::string pWebService::MaskedSettings(const std::string& settings) {
    // Line by line: the value of every "WebToken" line becomes "****", whatever its spacing.
    std::string out;
    // Lines are copied one at a time with their line breaks, so apart from the masked values the
    // copy equals the source, including a last line without a line break.
    size_t start = 0;
    while (start < settings.size()) {
        size_t end = settings.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = settings.size();
        std::string line = settings.substr(start, end - start);
        const size_t first = line.find_first_not_of(" \t");
        // The first equals sign separates name and value, so further ones inside the value, as at
        // the end of a base64 text, are masked along with it. A line without one is copied
        // unchanged.
        const size_t equals = line.find('=');
        if (first != std::string::npos && equals != std::string::npos) {
            std::string name = line.substr(first, equals - first);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
            // A quoted name counts the same as a bare one; the quotes are dropped for the
            // comparison only, and the output keeps them.
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
            if (name == BaseOsUtils::kWebTokenValue) {
                // The carriage return of a CRLF line is part of line here; it is put back after
                // the mask so that the line ending survives.
                const bool cr = !line.empty() && line.back() == '\r';
                // Everything after the equals sign goes, spaces included: "WebToken = abc" becomes
                // "WebToken =****".
                line = line.substr(0, equals + 1) + "****" + (cr ? "\r" : "");
            }
        }
        out += line;
        if (!last) out += '\n';
        // On the last line end is the text's length, so this steps past it and the loop stops.
        start = end + 1;
    }
    return out;
}

// Accepts "tavoria.log" and "tavoria.log.2" and rejects "tavoria.logx" and hidden files. The first
// ".log" decides, so "a.logs.log" is rejected. The bundle and the settings copy are ruled out by
// name; LogFilesCallBack adds the settings copy by a test of its own.
bool pWebService::IsLogFileName(const std::string& name) {
    if (name == kBundleName || name == kSettingsCopyName || name.empty() || name[0] == '.') return false;
    const size_t dot = name.find(".log");
    // "<name>.log" and its rolled copies "<name>.log.<n>".
    return dot != std::string::npos && dot > 0 && (dot + 4 == name.size() || name[dot + 4] == '.');
}

// Builds a fresh zip of the logs and a masked settings copy, then delivers it in one of three
// ways. It writes to the connection itself and returns nothing, so each exit has to send its own
// answer first. reveal set to "1" wins over download; with neither, the answer is the path of the
// zip.
void pWebService::LogFilesCallBack(mg_connection* connection, const Request* request, void*) {
    WebValidation v(connection, request, true);
    if (!v.IsAuth(request)) {
        ServerError(connection);
        return;
    }
    std::string directory;
    BaseOsUtils::GetRegistryDirectory(Hive(), BaseOsUtils::ConnectionSettingsKey, "LogPath", directory,
                                      "~/.tavoria/logs");
    std::string download, reveal;
    v.GetStr("download", download, "", false);
    v.GetStr("reveal", reveal, "", false);
    if (download == "1")
        logger.Write(Log::INFO, "pWebService::LogFilesCallBack - download=1 - Will return zip file as download");
    else
        logger.Write(Log::INFO, "pWebService::LogFilesCallBack - Will create zip file and return location.");
    logger.Write(Log::INFO, "pWebService::LogFilesCallBack - Path to log files =  %s", directory.c_str());

    // Everything below is in a folder the user owns: reached through UserTree only, so a link
    // planted there is never followed, and only the daemon's own log files go into the bundle.
    const std::string zipPath = directory + "/" + kBundleName;
    // What is made here belongs to the folder's owner, as the logs do.
    struct stat folder {};
    // Besides proving that the folder exists, this supplies the owner and group given to the files
    // made below.
    if (!UserTree::Stat(directory, folder) || !S_ISDIR(folder.st_mode)) {
        ServerError(connection);
        return;
    }
    // The previous bundle is removed first; otherwise, after a zip that produced nothing, the size
    // check below could find the old file and deliver it as new.
    UserTree::Unlink(zipPath);
    std::string settings;
    // Only masked text is written to the log folder. Trouble with the settings is logged and does
    // not stop the bundle, since the logs are useful without them.
    if (UserTree::ReadFile(BaseOsUtils::GetDefaultRegistryFileLocation(), settings)) {
        if (!UserTree::WriteFile(directory + "/" + kSettingsCopyName, MaskedSettings(settings), ZipUnzip::kArchiveMode,
                                 folder.st_uid, folder.st_gid))
            logger.Write(Log::ERR, "pWebService::LogFilesCallBack - the settings copy could not be written");
    } else {
        logger.Write(Log::ERR, "pWebService::LogFilesCallBack - the settings file could not be read");
    }
    std::vector<UserTree::Entry> entries;
    std::vector<std::string> names;
    if (UserTree::List(directory, entries)) {
        for (const auto& entry : entries)
            if (S_ISREG(entry.st.st_mode) && (IsLogFileName(entry.name) || entry.name == kSettingsCopyName))
                names.push_back(entry.name);
    }
    // Sorted, so that the order in the bundle does not depend on how the folder happens to be
    // listed.
    std::sort(names.begin(), names.end());
    struct stat st {};
    // The order matters: with no names Zip is not called, and the file is examined after Zip has
    // run. A true result from Zip is treated as failure, and so is a bundle that is missing or
    // empty.
    if (names.empty() || ZipUnzip::Zip(directory, names, zipPath, false, nullptr, false) ||
        !UserTree::Stat(zipPath, st) || st.st_size == 0) {
        ServerError(connection);
        return;
    }
    // Done before the reveal branch, so that the file moved to Downloads already belongs to the
    // user.
    UserTree::Lchown(zipPath, folder.st_uid, folder.st_gid);

    if (reveal == "1") {
        const std::string downloads = OsUtils::GetMyFullHome() + "/Downloads";
        // The time in seconds keeps bundles from different requests apart, unless two fall within
        // the same second.
        const std::string target = downloads + "/TavoriaLogs_" + std::to_string(std::time(nullptr)) + ".zip";
        UserTree::MakeDirs(downloads, kDownloadsMode, folder.st_uid, folder.st_gid);
        // The zip is moved, not copied, so it is gone from the log folder afterwards. The result
        // of MakeDirs is not looked at; a missing Downloads folder shows up as a failed rename
        // here.
        if (!UserTree::Rename(zipPath, target)) {
            ServerError(connection);
            return;
        }
        // On macOS, open with -R shows the file selected in the Finder instead of opening it.
        ProcessManager::StartProcess(std::vector<std::string>{"open", "-R", target});
        WebServer::Send(connection, "HTTP/1.1 200 OK\r\n\r\n");
        return;
    }
    if (download == "1") {
        // The whole zip is held in memory for the reply. It also stays in the log folder until the
        // next request removes it.
        std::string bytes;
        if (!UserTree::ReadFile(zipPath, bytes)) {
            ServerError(connection);
            return;
        }
        WebServer::Reply(connection, 200, "Content-Type: application/zip\r\n", bytes);
        return;
    }
    // Without reveal or download the bundle stays where it was made, and the client gets its full
    // path as plain text.
    WebServer::Reply(connection, 200, "Content-Type: text/plain\r\n", zipPath);
}
