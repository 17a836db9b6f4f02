/*
 * Logs what a desktop would show and leaves timers and the ending to mLoop, with mTerminating
 * shared between them.
 */
#include "HeadlessHost.h"

#include "SorvaneLog.h"

void HeadlessHost::IssueNotification(const std::string& title, const std::string& msg)
{
    SorvaneLog("notification: %s: %s", title.c_str(), msg.c_str());
}

void HeadlessHost::MsgBox(const std::string& msg, const std::string& windowTitle)
{
    SorvaneLog("message box: %s: %s", windowTitle.c_str(), msg.c_str());
}

void HeadlessHost::ScheduleOnce(std::chrono::milliseconds delay, std::function<void()> fn)
{
    mLoop.After(delay, [this, fn = std::move(fn)] {
        // Tested when the timer fires, so one set before Terminate() does nothing after it.
        if (!mTerminating)
            fn();
    });
}

void HeadlessHost::Terminate()
{
    if (mTerminating)
        return;
    mTerminating = true;
    // Posted, so a caller on the loop's thread returns before the steps run; the loop is stopped
    // only after them.
    mLoop.Post([this] {
        if (mSteps)
            mSteps();
        mLoop.Stop();
    });
}

void HeadlessHost::StatusItemChanged(const StatusItem& item)
{
    mStatusMenu = item.Render();
}

void HeadlessHost::PrintStatusMenu() const
{
    SorvaneLog("status menu:\n%s", mStatusMenu.empty() ? "(none yet)\n" : mStatusMenu.c_str());
}
