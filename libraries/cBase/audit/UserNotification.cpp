#include "UserNotification.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "BaseOsUtils.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "POpen.h"
#include "ToolMap.h"

namespace {

constexpr const char* kMessageEn =
    "For security reasons, your system administrator has blocked access to your protected apps "
    "from this device.";
constexpr const char* kTitleEn = "Tavoria Alert";
constexpr const char* kMessageJa =
    "セキュリティ上の理由から、システム管理者は保護されたアプリへのこのデバイスからのアクセスをブ"
    "ロックしました。";
constexpr const char* kTitleJa = "Tavoria アラート";
constexpr const char* kButton = "OK";
constexpr const char* kDefaultInstallPath = "%/";
constexpr const char* kDefaultLanguage = "english";
constexpr const char* kJapanese = "japanese";
constexpr const char* kQ = "\\\"";  // backslash-quote: a plain double quote once the line is split

// A path that can stand inside the dialog's script: no quote or backslash, which would end
// the script's string (or its single-quoted argument) and let the path add script of its own.
bool SafeInScript(const std::string& path)
{
    return path.find_first_of("\"'\\") == std::string::npos;
}

// Starts argv[0] with argv in a grandchild and does not wait for it. The child in between
// exits as soon as the program has been started (0) or could not be (1), and is reaped here,
// so no zombie is left and nothing in the forked children takes a lock of this process.
void StartDetached(std::vector<std::string> args)
{
    if (args.empty())
        return;
    const std::string program = platform::MapProgram(args[0]);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

    MutexLocker startLock(&POpen::gPOpenMutex);
    const sigset_t defaults = OsUtils::SignalsForChild();
    const pid_t child = ::fork();
    if (child == 0) {
        OsUtils::DefaultSignalsInChild(defaults);
        int report[2];
        if (::pipe2(report, O_CLOEXEC) < 0)
            ::_exit(1);
        const pid_t dialog = ::fork();
        if (dialog == 0) {
            ::setsid();
            if (devNull >= 0) {
                ::dup2(devNull, STDIN_FILENO);
                ::dup2(devNull, STDOUT_FILENO);
                ::dup2(devNull, STDERR_FILENO);
            }
            ::execv(program.c_str(), argv.data());
            const int err = errno;
            [[maybe_unused]] ssize_t n = ::write(report[1], &err, sizeof err);
            ::_exit(127);
        }
        ::close(report[1]);
        if (dialog < 0)
            ::_exit(1);
        // The report pipe closes at the exec (success) or carries the exec's error.
        int err = 0;
        ssize_t n;
        while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
        }
        ::_exit(n > 0 ? 1 : 0);
    }
    if (devNull >= 0)
        ::close(devNull);
    if (child > 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            logger.Write(Log::DEBUG1, "%s could not be started", program.c_str());
    }
}

}  // namespace

std::string UserNotification::BuildCommand(const std::string& language,
                                           const std::string& installPath)
{
    const bool japanese = language.find(kJapanese) != std::string::npos;
    const std::string message = japanese ? kMessageJa : kMessageEn;
    const std::string title = japanese ? kTitleJa : kTitleEn;
    const std::string icon = installPath + kIconFile;

    std::string command = std::string(kOsascript) + " -e 'display dialog " + kQ + message + kQ + " ";
    command += std::string("with title ") + kQ + title + kQ + " ";
    command += std::string("buttons {") + kQ + kButton + kQ + "} ";
    if (OsUtils::FileExists(icon) && SafeInScript(icon))
        command += std::string("with icon POSIX file ") + kQ + icon + kQ + "'";
    else
        command += "with icon caution'";
    return command;
}

void UserNotification::ShowBlockedNotification()
{
    const std::string hive = BaseOsUtils::GetDefaultHKey();
    std::string installPath;
    BaseOsUtils::GetRegistryDirectory(hive, BaseOsUtils::ConnectionSettingsKey, "InstallPath",
                                      installPath, kDefaultInstallPath);
    std::string language;
    BaseOsUtils::GetRegistryString(hive, BaseOsUtils::ConnectionSettingsKey, "Language", language,
                                   kDefaultLanguage);
    BaseOsUtils::ToLower(language);
    logger.Write(Log::EVENT, "issuing blocked alert in %s", language.c_str());

    const std::string command = BuildCommand(language, installPath);
    logger.Write(Log::DEBUG1, "executing !%s!", command.c_str());

    std::vector<std::string> args;
    POpen::ParseCommand(command, args);
    StartDetached(std::move(args));
}
