// The status item and the timers around it: the menu before and after an update is ready, the
// update check through the updater (or the log line that none is installed), the language, the
// processor kind and the clean-up of downloaded packages.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>

#include "AppDelegate.h"
#include "RunLoop.h"
#include "StatusItem.h"
#include "TestSupport.h"

namespace {

using Action = MenuItem::Action;

// Runs scheduled work on the test's loop and records what the user would have seen: the
// notifications as "title: message" and each state of the menu as text.
class LoopHost : public UtilsHost, public StatusItemHost {
public:
    explicit LoopHost(RunLoop& loop) : mLoop(loop) {}
    void IssueNotification(const std::string& title, const std::string& msg) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        notes.push_back(title + ": " + msg);
    }
    void MsgBox(const std::string&, const std::string&) override {}
    void ScheduleOnce(std::chrono::milliseconds delay, std::function<void()> fn) override
    {
        mLoop.After(delay, std::move(fn));
    }
    void Terminate() override { mLoop.Stop(); }
    // The item goes on changing after this call, so its text is taken now; a kept reference would
    // show only the last state.
    void StatusItemChanged(const StatusItem& item) override { shown.push_back(item.Render()); }

    std::vector<std::string> notes;
    std::vector<std::string> shown;

private:
    RunLoop& mLoop;
    std::mutex mMutex;
};

// Plays an updater that answers from a list, one answer per check, and says no once the list is
// used up. Both calls are counted.
class ScriptedUpdater : public UpdateChecker {
public:
    explicit ScriptedUpdater(std::vector<bool> answers) : mAnswers(std::move(answers)) {}
    bool checkForUpdates() override
    {
        // The old value of the counter is the index, so the first check reads answer 0 and checks
        // ends as the number of calls made.
        const size_t n = checks++;
        return n < mAnswers.size() && mAnswers[n];
    }
    // A zero interval leaves no wait between checks, which lets the test see several of them
    // within its time limit.
    uint32_t sUpdateInterval() override { return 0; }
    void installUpdate() override { ++installs; }
    std::atomic<int> checks{0};
    int installs = 0;

private:
    std::vector<bool> mAnswers;
};

// ShowUpdate is called twice on purpose: the second call must add nothing. The install item and a
// separator go on top, another separator goes to the end, and the icon changes.
TEST(OlvestaStatusMenu, UpdateItemComesOnceAtTheTopWithSeparatorsAndTheUpdateIcon)
{
    StatusItem item;
    item.BuildMenu();
    EXPECT_EQ(item.Render(), "icon: tray_icon_Template\n1. Show Olvesta [s]\n2. ----\n3. Quit [q]\n");
    item.ShowUpdate();
    item.ShowUpdate();
    EXPECT_EQ(item.Render(),
              "icon: tray_icon_update\n1. Install updates... [s]\n2. ----\n3. Show Olvesta [s]\n4. ----\n5. Quit [q]\n6. ----\n");
    std::vector<Action> actions;
    for (const MenuItem& m : item.Menu())
        actions.push_back(m.action);
    EXPECT_EQ(actions, (std::vector<Action>{Action::InstallUpdate, Action::Separator, Action::ShowOlvesta,
                                            Action::Separator, Action::Quit, Action::Separator}));
}

// A whole application without a display, a client or an updater, in its own folder. app uses utils
// and host, and both use loop, so the order of the members keeps each alive until its users are
// gone.
struct Bed {
    Bed() : host(loop)
    {
        UtilsConfig c;
        c.resourcesPath = dir.Path() + "/";
        c.home = dir.Path();
        utils = std::make_unique<Utils>(host, c);
        AppDelegateConfig a;
        a.home = dir.Path();
        a.clientPath = dir.Path() + "/no-such-client";
        a.reopenStreams = false;
        app = std::make_unique<AppDelegate>(host, host, *utils, a);
    }
    // Runs the loop until cond holds or ms pass.
    bool RunUntil(const std::function<bool()>& cond, int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!cond() && std::chrono::steady_clock::now() < end) {
            // Run blocks, so a stop is armed 20 ms ahead to get control back and look at cond
            // again. The time limit can therefore be overrun by about one such step. Other work
            // that falls due meanwhile runs in the same call.
            loop.After(std::chrono::milliseconds(20), [this] { loop.Stop(); });
            loop.Run();
        }
        // The condition is asked once more, as it may have come true in the last step before the
        // time ran out.
        return cond();
    }
    testsupport::TempDir dir;
    RunLoop loop;
    LoopHost host;
    std::unique_ptr<Utils> utils;
    std::unique_ptr<AppDelegate> app;
};

TEST(OlvestaStatusMenu, UpdateChecksRunUntilTheFirstYesThenTheMenuOffersTheInstall)
{
    Bed bed;
    // Two refusals, then a yes, so exactly 3 checks are expected. The fourth answer would also be
    // yes: a check too many would show in the count.
    ScriptedUpdater updater({false, false, true, true});
    bed.app->SetUpdateChecker(&updater);
    bed.host.StatusItemChanged(bed.app->statusItem());
    bed.app->checkForUpdates();
    ASSERT_TRUE(bed.RunUntil([&] { return bed.utils->mUpdatesReady(); }, 3000));
    bed.RunUntil([] { return false; }, 200);  // no check is armed after the yes
    EXPECT_EQ(updater.checks, 3);
    EXPECT_EQ(bed.host.notes, std::vector<std::string>{"Updates ready: Updates have been downloaded and are ready to be installed"});
    EXPECT_EQ(bed.app->statusItem().Image(), StatusItem::kUpdateIcon);
    // back() on an empty vector is undefined, hence the stop here. The last menu shown must equal
    // the present one, which proves that the host was told of the final change.
    ASSERT_FALSE(bed.host.shown.empty());
    EXPECT_EQ(bed.host.shown.back(), bed.app->statusItem().Render());
    // The install item has to be the first in the menu; choosing it must reach the updater exactly
    // once.
    bed.app->PerformMenuAction(bed.app->statusItem().Menu().front().action);
    EXPECT_EQ(updater.installs, 1);
}

// No updater is set here, so a check has nothing to ask. It must leave the ready flag, the
// notifications and the icon untouched, and an install must not crash.
TEST(OlvestaStatusMenu, WithoutAnUpdaterTheCheckOnlySaysSoAndComesBack)
{
    Bed bed;
    bed.app->checkForUpdates();
    bed.RunUntil([] { return false; }, 100);
    EXPECT_FALSE(bed.utils->mUpdatesReady());
    EXPECT_TRUE(bed.host.notes.empty());
    bed.app->installUpdate();  // nothing to install: only logged
    EXPECT_EQ(bed.app->statusItem().Image(), "");
}

TEST(OlvestaStatusMenu, LanguageIsTheFirstOfferedUserLanguageInEnglish)
{
    // The user's languages are tried in their order, with region and encoding cut off and letter
    // case ignored: fr is not offered, so the next one, de_AT, gives German. If nothing matches,
    // or the list is empty, the result is English.
    const std::vector<std::string> offered = {"en", "ja", "de"};
    struct Case {
        std::vector<std::string> user;
        std::string name;
    } cases[] = {
        {{"ja_JP.UTF-8"}, "Japanese"},
        {{"fr_FR.UTF-8", "de_AT"}, "German"},
        {{"C.UTF-8"}, "English"},
        {{}, "English"},
        {{"EN_us"}, "English"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DesktopUtils::PreferredLanguage(offered, c.user), c.name) << (c.user.empty() ? "" : c.user[0]);
    // The only offered language is one without an English name, so the result is empty.
    EXPECT_EQ(DesktopUtils::PreferredLanguage({"xx"}, {"xx_XX"}), "");
    EXPECT_EQ(DesktopUtils::getLanguage(), "English");  // the package's texts are English
}

TEST(OlvestaStatusMenu, ProcessorKindFollowsTheMachine)
{
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    // "aarch64" is what Linux reports for 64-bit ARM. Comparing with uname lets the test pass on
    // either kind of machine.
    EXPECT_EQ(DesktopUtils::isArm64(), std::strcmp(u.machine, "aarch64") == 0);
}

TEST(OlvestaStatusMenu, DownloadCacheLosesItsPackagesOnly)
{
    testsupport::TempDir home;
    const std::string dir = DesktopUtils::DownloadDir(home.Path());
    // The shell commands below write into this folder, so a wrong path has to stop the test first.
    ASSERT_EQ(dir, home.Path() + "/Library/Application Support/Tavoria");
    // Only a.pkg and "b c.pkg" are regular files that end in .pkg. The rest are near misses: a
    // folder with that ending, a file named just pkg, a partial download and the feed.
    testsupport::MustShell("mkdir -p '" + dir + "/sub.pkg' && cd '" + dir +
                           "' && : > a.pkg && : > 'b c.pkg' && : > versions.json && : > pkg && : > a.pkg.part && "
                           ": > sub.pkg/inner.pkg");
    // The return value is the number of files removed, 2 here; the folder sub.pkg is neither
    // counted nor emptied.
    EXPECT_EQ(DesktopUtils::clearDownloadCache(home.Path()), 2);
    // ls -A would list hidden leftovers too. tr turns each line end into a space, which is why the
    // expected text ends in one.
    EXPECT_EQ(testsupport::MustShell("cd '" + dir + "' && ls -A | sort | tr '\\n' ' '"),
              "a.pkg.part pkg sub.pkg versions.json ");
    EXPECT_EQ(::access((dir + "/sub.pkg/inner.pkg").c_str(), F_OK), 0);
    // A missing folder is no error.
    testsupport::TempDir empty;
    EXPECT_EQ(DesktopUtils::clearDownloadCache(empty.Path()), 0);
}

}  // namespace
