#pragma once
// A one-shot task: a job that runs once on a pooled worker and is then deleted. Despite the
// name it is not a thread. A task either must run (its starter waits as long as it takes for a
// worker) or may be skipped (started without waiting: no worker free within 500 ms, no run).
// From its Start on, the task belongs to the task machinery and is deleted by it.
// While the tasks of the process are held back (PauseAllThreads), loops that call WaitOnPause
// at each turn rest until ResumeAllThreads.

#include <string>

class Condition;
class ReleasableCondition;
class Mutex;
class WorkThread;

class RunOnceThread {
public:
    // done (may be null, not owned) receives bit 1 when the task has run or been skipped.
    explicit RunOnceThread(Condition* done = nullptr, bool mustRun = true);
    RunOnceThread(const RunOnceThread&) = delete;
    RunOnceThread& operator=(const RunOnceThread&) = delete;

    virtual ~RunOnceThread();
    virtual std::string GetMyClassName() const;
    // Runs the task on the given worker, or on one from the pool (see the class comment).
    // Always true.
    virtual bool Start(WorkThread* worker, Condition* done);
    virtual bool Start(Condition* done);
    // Clears the must-run flag, then Start(done).
    virtual bool StartNoWait(Condition* done);
    // Signals bit 1 on the completion Condition when there is one.
    virtual void Done();
    // What a skipped task does; nothing by default.
    virtual void DoSkip();
    // The task's work.
    virtual void ThreadContent() = 0;

    // The job handed to the worker, with the task as argument: ThreadContent, Done, delete.
    static bool DoContent(char* task);
    static void PauseAllThreads();
    static void ResumeAllThreads();
    static void WaitOnPause();

    static ReleasableCondition* gPauseCondition;
    static Mutex& gPauseConditionMutex;  // never destroyed

    // The first request for a worker, and each further one of a task that must run.
    static constexpr int kFirstWorkerWaitMs = 500;
    static constexpr int kMustRunRetryMs = 1000;
    // How often a loop resting in WaitOnPause looks whether the pause is still in force.
    static constexpr unsigned int kPauseRecheckMs = 100;

protected:
    Condition* mDone = nullptr;
    bool mMustRun = true;
};
