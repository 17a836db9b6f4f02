#include "RunOnceThread.h"

#include "Condition.h"
#include "MutexLocker.h"
#include "ReleasableCondition.h"
#include "ThreadPool.h"
#include "WorkThread.h"

ReleasableCondition* RunOnceThread::gPauseCondition = nullptr;
Mutex& RunOnceThread::gPauseConditionMutex = *new Mutex;

RunOnceThread::RunOnceThread(Condition* done, bool mustRun) : mDone(done), mMustRun(mustRun) {}

RunOnceThread::~RunOnceThread() = default;

std::string RunOnceThread::GetMyClassName() const {
    return "RunOnceThread";
}

bool RunOnceThread::Start(Condition* done) {
    return Start(nullptr, done);
}

bool RunOnceThread::StartNoWait(Condition* done) {
    mMustRun = false;
    return Start(done);
}

bool RunOnceThread::Start(WorkThread* worker, Condition* done) {
    mDone = done;
    if (worker == nullptr) {
        ThreadPool* pool = ThreadPool::GetSingleton();
        worker = pool->GetThread(kFirstWorkerWaitMs);
        while (worker == nullptr && mMustRun)
            worker = pool->GetThread(kMustRunRetryMs);
        if (worker == nullptr) {
            Done();
            DoSkip();
            return true;
        }
    }
    worker->DoThis(&RunOnceThread::DoContent, reinterpret_cast<char*>(this), GetMyClassName());
    return true;
}

void RunOnceThread::Done() {
    if (mDone != nullptr)
        mDone->Signal(1);
}

void RunOnceThread::DoSkip() {}

bool RunOnceThread::DoContent(char* argument) {
    auto* task = reinterpret_cast<RunOnceThread*>(argument);
    try {
        task->ThreadContent();
    } catch (...) {
        // The worker logs the exception; the task still completes, so that a starter waiting
        // on its completion is not left waiting and the task is not lost.
        task->Done();
        delete task;
        throw;
    }
    task->Done();
    delete task;
    return false;
}

void RunOnceThread::PauseAllThreads() {
    MutexLocker lock(&gPauseConditionMutex);
    if (gPauseCondition == nullptr)
        gPauseCondition = ReleasableCondition::Create();
}

void RunOnceThread::ResumeAllThreads() {
    MutexLocker lock(&gPauseConditionMutex);
    if (gPauseCondition == nullptr)
        return;
    gPauseCondition->Broadcast(1);
    ReleasableCondition::ReleaseInstance(gPauseCondition);
    gPauseCondition = nullptr;
}

void RunOnceThread::WaitOnPause() {
    ReleasableCondition* pause = nullptr;
    {
        MutexLocker lock(&gPauseConditionMutex);
        if (gPauseCondition == nullptr)
            return;
        pause = gPauseCondition->GetInstance();
    }
    // A returning wait clears the whole signal word, so a waiter that arrives just after
    // another one took the resume bit would sleep for ever; it therefore also looks, now and
    // then, whether the pause it waits on has been lifted.
    while (pause->Wait(kPauseRecheckMs, 0) == 0) {
        MutexLocker lock(&gPauseConditionMutex);
        if (gPauseCondition != pause)
            break;
    }
    ReleasableCondition::ReleaseInstance(pause);
}
