/*
 * Runs a plain function as a pooled task, or its skip function when no worker was found. A task
 * that ran is deleted by DoContent, a skipped one by a later skip.
 */
#include "RunFunctionThread.h"

#include <vector>

#include "MutexLocker.h"

std::set<RunFunctionThread*>& RunFunctionThread::sDeleteList = *new std::set<RunFunctionThread*>;
Mutex& RunFunctionThread::sDeleteListMutex = *new Mutex;

RunFunctionThread::RunFunctionThread(Function function, char* argument, std::string const& name,
                                     Function skip, Condition* done, bool mustRun)
    : RunOnceThread(done, mustRun), mArgument(argument), mFunction(function), mName(name), mSkip(skip) {}

RunFunctionThread::~RunFunctionThread() = default;

std::string RunFunctionThread::GetMyClassName() const {
    return "RunFunctionThread for " + mName;
}

void RunFunctionThread::ThreadContent() {
    if (mFunction != nullptr)
        mFunction(mArgument);
}

// Start is still executing on this object when it calls here, so the task cannot delete itself.
void RunFunctionThread::DoSkip() {
    if (mSkip != nullptr)
        mSkip(mArgument);
    std::set<RunFunctionThread*> earlier;
    {
        MutexLocker lock(&sDeleteListMutex);
        // Swapping before inserting keeps this task out of the batch deleted below, which runs
        // without the list mutex.
        earlier.swap(sDeleteList);
        sDeleteList.insert(this);
    }
    for (RunFunctionThread* task : earlier)
        delete task;
}
