#pragma once
// The front end without a desktop: notifications and message boxes become log lines, timers run
// on a RunLoop, ending the application runs the termination steps once and stops the loop, and
// the status item's icon and menu are printed to the log on request.

#include <functional>

#include "RunLoop.h"
#include "StatusItem.h"
#include "Utils.h"

class HeadlessHost : public UtilsHost, public StatusItemHost {
public:
    explicit HeadlessHost(RunLoop& loop) : mLoop(loop) {}
    void IssueNotification(const std::string& title, const std::string& msg) override;
    void MsgBox(const std::string& msg, const std::string& windowTitle) override;
    void ScheduleOnce(std::chrono::milliseconds delay, std::function<void()> fn) override;
    void Terminate() override;
    void StatusItemChanged(const StatusItem& item) override;
    // Writes the status item as it stands to the log (main thread).
    void PrintStatusMenu() const;
    // The steps that run, once, when the application ends.
    void SetTerminationSteps(std::function<void()> steps) { mSteps = std::move(steps); }

private:
    RunLoop& mLoop;
    std::function<void()> mSteps;
    bool mTerminating = false;
    std::string mStatusMenu;
};
