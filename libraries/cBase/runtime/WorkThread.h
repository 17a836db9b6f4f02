#pragma once
// One pooled worker: a thread that waits for a job, runs it and hands itself back to the pool.
// Taken from ThreadPool::GetThread and given its job with DoThis by that same caller.

#include <mutex>
#include <string>

#include "BaseThread.h"
#include "Condition.h"

class WorkThread : public BaseThread {
public:
    // Returns true to be called again.
    using Job = bool (*)(char*);

    WorkThread();
    ~WorkThread() override;

    // Waits for a job, runs it, clears it and returns the worker to the pool.
    void ThreadIterate() override;
    // "WorkThread for " followed by the job name while a job is set, else "Idle WorkThread".
    std::string GetMyClassName() const override;
    // Workers never pause.
    bool Pause() override;
    void StopNextLoop(bool join) override;

    // Gives the worker its job; called only on a worker just taken from the pool.
    void DoThis(Job job, char* argument, std::string const& name);
    // Stops the worker; its thread ends after the current job, if any.
    void Kill();

private:
    void RunJob();

    Condition mWork;
    Job mJob = nullptr;
    char* mArgument = nullptr;
    // The name is read by other threads (logs, StopAllThreads) while the worker changes it.
    mutable std::mutex mNameMutex;
    std::string mName;
};
