// A home with no room left: a 4 MiB file system (tmpfs, in a mount namespace of a child process
// of its own) filled to the last byte. A settings write that fails is said at ERR once per value
// and minute, on standard error since the log cannot take it either; once room is made the next
// write lands; and the log holds whole lines only. Needs root.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BaseOsUtils.h"
#include "Log.h"
#include "TestSupport.h"

namespace {

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// Fills the file system of dir to the last byte; the filler's path.
std::string Fill(const std::string& dir)
{
    const std::string filler = dir + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> block(65536, 'f');
    size_t size = block.size();
    while (size > 0) {
        const ssize_t w = ::write(fd, block.data(), size);
        if (w < 0 && errno == ENOSPC)
            size /= 2;
        else if (w <= 0)
            break;
    }
    ::close(fd);
    return filler;
}

// Runs in the child, inside its own mount namespace; failures are written to report.
void FullHome(const std::string& home, const std::string& logCopy, std::string& report)
{
    auto check = [&report](bool ok, const std::string& what) {
        if (!ok)
            report += what + "\n";
    };
    const std::string hive = home + "/.tavoria/HKCU_registry.ini";
    const std::string key = BaseOsUtils::ConnectionSettingsKey;
    const std::string log = home + "/.tavoria/logs/TavoriaPlatform.log";
    ::mkdir((home + "/.tavoria").c_str(), 0755);
    logger.SetLogMode(Log::MODE_FILE, log);
    logger.Write(Log::ERR, "the first line");
    check(BaseOsUtils::SetRegistryString(hive, key, "Probe", "one"), "first write");
    std::string value;
    BaseOsUtils::GetRegistryString(hive, key, "Probe", value, "");
    check(value == "one", "first write landed: " + value);

    const std::string filler = Fill(home);
    // Lines that no longer fit go to standard error (whole), never half into the file.
    for (int i = 0; i < 5; ++i)
        logger.Write(Log::ERR, "a line of the full home that is long enough to be cut somewhere %d", i);
    BaseOsUtils::SetRegistryString(hive, key, "Probe", "two");
    BaseOsUtils::SetRegistryString(hive, key, "Probe", "three");
    BaseOsUtils::GetRegistryString(hive, key, "Probe", value, "");
    check(value == "one", "the failed writes left the file as it was: " + value);

    ::unlink(filler.c_str());
    check(BaseOsUtils::SetRegistryString(hive, key, "Probe", "four"), "write after room was made");
    BaseOsUtils::GetRegistryString(hive, key, "Probe", value, "");
    check(value == "four", "the write after room was made landed: " + value);
    logger.Write(Log::ERR, "the last line");
    logger.SetLogMode(Log::MODE_CONSOLE, "");

    // Every line of the log after the counter is one whole line with its heading.
    const std::string text = Slurp(log);
    check(!text.empty() && text.back() == '\n', "the log ends with a whole line");
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    check(std::regex_match(line, std::regex(R"(\d{16})")), "counter line: " + line);
    const std::regex whole(R"(\d{2}/\d{2}/\d{4} - \d{2}:\d{2}:\d{2}-[A-Z0-9]+: .*)");
    while (std::getline(lines, line))
        check(std::regex_match(line, whole) && Occurrences(line, "-ERR: ") <= 1, "a cut or glued line: " + line);
    check(Occurrences(text, "the first line") == 1 && Occurrences(text, "the last line") == 1,
          "first and last lines in the log:\n" + text);
    std::ofstream(logCopy, std::ios::binary) << text;
}

TEST(SysFullHome, AFailedSettingsWriteIsSaidAndTheNextOneLandsAndTheLogKeepsWholeLines)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    testsupport::TempDir dir;
    const std::string home = dir.Path() + "/home";
    const std::string report = dir.Path() + "/report";
    const std::string err = dir.Path() + "/stderr";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string failures;
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(errFd, STDERR_FILENO);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tavtest", home.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
            failures = std::string("mount: ") + std::strerror(errno) + "\n";
        else
            FullHome(home, dir.Path() + "/log", failures);
        std::ofstream(report) << failures;
        ::_exit(failures.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string text = Slurp(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Slurp(report) << "\nstandard error:\n" << text;
    // The failed write is said once for the value in the minute: on standard error, as the log
    // has no room for it (a line that still fits the slack of the log's last page may land there).
    const std::string log = Slurp(dir.Path() + "/log");
    const std::string said = "-ERR: BaseOsUtils: settings write failed: " + home +
                             "/.tavoria/HKCU_registry.ini [Software\\Tavoria\\Sorvane Connection] Probe: "
                             "No space left on device\n";
    EXPECT_EQ(Occurrences(text, said) + Occurrences(log, said), 1u) << text << "\nlog:\n" << log;
    // Each line of the full home went, whole, to the log or to standard error.
    for (int i = 0; i < 5; ++i) {
        const std::string line = "long enough to be cut somewhere " + std::to_string(i) + "\n";
        EXPECT_EQ(Occurrences(text, line) + Occurrences(log, line), 1u) << text << "\nlog:\n" << log;
    }
}

}  // namespace
