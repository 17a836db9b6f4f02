// The log rotation of the desktop application's own folder: each step on its own, a missing file
// failing only its step, and the process identity that outlives no pid reuse.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "DesktopUtils.h"
#include "TestSupport.h"

namespace {

TEST(OlvestaDesktopUtils, RotationMovesEveryPresentLogOneUpAndCountsEveryMissingStep)
{
    struct Case {
        const char* name;
        std::vector<std::string> present;   // suffixes present before
        int failed;                         // steps that fail
        std::vector<std::string> after;     // suffix: content (the suffix it had before)
    } cases[] = {
        {"first launch", {}, 5, {}},
        {"only the current log", {""}, 4, {"1:"}},
        {"all five", {"", "1", "2", "3", "4"}, 0, {"1:", "2:1", "3:2", "4:3"}},
        {"a gap", {"", "2"}, 3, {"1:", "3:2"}},
    };
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        for (const std::string& s : c.present)
            std::ofstream(dir.Path() + "/Olvesta.log" + s) << s;
        EXPECT_EQ(DesktopUtils::RotateLog(dir.Path(), "Olvesta.log"), c.failed) << c.name;
        std::vector<std::string> after;
        for (const char* s : {"", "1", "2", "3", "4"}) {
            const std::string path = dir.Path() + "/Olvesta.log" + s;
            if (::access(path.c_str(), F_OK) == 0)
                after.push_back(std::string(s) + ":" + testsupport::ReadFile(path));
        }
        EXPECT_EQ(after, c.after) << c.name;
    }
}

TEST(OlvestaDesktopUtils, AProcessIsOneStartOfItsPid)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    DesktopUtils::Process p;
    char state = 0;
    std::string name;
    uid_t uid = 1;
    ASSERT_TRUE(DesktopUtils::ReadProcess(child, p, state, name, uid));
    EXPECT_EQ(uid, ::getuid());
    EXPECT_TRUE(DesktopUtils::IsAlive(p));
    DesktopUtils::Process other = p;
    ++other.start;  // the same pid, started at another time
    EXPECT_FALSE(DesktopUtils::IsAlive(other));
    ::kill(child, SIGKILL);
    ASSERT_TRUE(testsupport::WaitFor([&] { return !DesktopUtils::IsAlive(p); }, 3000));  // a zombie is not alive
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(DesktopUtils::IsAlive(p));
}

}  // namespace
