#include "BaseThread.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "AppState.h"
#include "Log.h"
#include "MutexLocker.h"
#include "ReleasableCondition.h"
#include "RunFunctionThread.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// StopAllThreads polls the registry in these steps and counts up to this many threads as done.
constexpr unsigned int kStopPollMs = 50;
constexpr size_t kStopRemainingAllowed = 2;
// WaitOnForAllThreadsPaused makes this many attempts, this far apart.
constexpr int kPauseAttempts = 30;
constexpr unsigned int kPauseAttemptMs = 100;
// Width of the class-name column of GetUndeletedThreads.
constexpr size_t kUndeletedNameWidth = 30;

// The registered thread object running on this OS thread, while its body runs.
thread_local BaseThread* tCurrentThread = nullptr;

std::string Hex(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

}  // namespace

std::set<BaseThread*>& BaseThread::runningThreads = *new std::set<BaseThread*>;
Mutex& BaseThread::runningThreadsMutex = *new Mutex;
std::set<BaseThread*>& BaseThread::gPendingExit = *new std::set<BaseThread*>;
Mutex& BaseThread::gPendingExitMutex = *new Mutex;
Mutex& BaseThread::mSetuidMutex = *new Mutex;
std::atomic<bool> BaseThread::stoppingThreads{false};

// Set while a clean-up pass collects the objects to delete.
static std::atomic<bool> isRecursing{false};

// Process exit. The clean-up pass runs on a pooled worker and may be under way while the
// process exits and destroys its static objects (the loggers among them). A handler that runs
// before those destructors stops new passes and waits briefly for a running one to finish.
static std::atomic<bool> processExiting{false};
static std::atomic<int> passesRunning{0};
constexpr int kExitWaitForPassMs = 2000;

static void StopPassesAtExit() {
    processExiting.store(true);
    const auto start = Clock::now();
    while (passesRunning.load() > 0 && MsSince(start) < kExitWaitForPassMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Registered at the first use, after every static object of the program has been built, so
// that it runs before any of them is destroyed.
static void WatchProcessExit() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(&StopPassesAtExit); });
}

BaseThread::BaseThread() = default;

BaseThread::~BaseThread() {
    {
        MutexLocker lock(&mSetuidMutex);
        if (mHasThread) {
            pthread_detach(mThread);
            mHasThread = false;
        }
    }
    ReleasableCondition* pause = nullptr;
    {
        MutexLocker lock(&mPauseMutex);
        pause = mPauseCondition;
        mPauseCondition = nullptr;
    }
    ReleasableCondition::ReleaseInstance(pause);
}

bool BaseThread::ThreadPreStart() {
    return true;
}

std::string BaseThread::GetMyClassName() const {
    return "BaseThread";
}

void BaseThread::StopWakeUp() {}

void BaseThread::Start() {
    if (stoppingThreads.load() || mStarted.exchange(true))
        return;
    WatchProcessExit();
    // The object is registered before its OS thread exists, so that a body that ends at once
    // always finds itself in the registry to take itself out of it.
    {
        MutexLocker lock(&runningThreadsMutex);
        runningThreads.insert(this);
    }
    int rc = 0;
    {
        MutexLocker lock(&mSetuidMutex);
        rc = pthread_create(&mThread, nullptr, &BaseThread::ThreadBody, this);
        mHasThread = (rc == 0);
        if (mHasThread)
            mThreadId.store(mThread);
    }
    if (rc != 0) {
        // No thread runs for this object: it must not stay registered as running. It takes
        // the way of a thread that ended at once, so its owner's references work as usual.
        logger.Write(Log::ERR, "BaseThread::Start: cannot create a thread for %s (%p): %s",
                     GetMyClassName().c_str(), static_cast<void*>(this), std::strerror(rc));
        {
            MutexLocker lock(&runningThreadsMutex);
            runningThreads.erase(this);
        }
        MutexLocker lock(&gPendingExitMutex);
        gPendingExit.insert(this);
    }
}

void* BaseThread::ThreadBody(void* self) {
    auto* thread = static_cast<BaseThread*>(self);
    tCurrentThread = thread;
    thread->ThreadCallback();
    DeletePendingExitThreads();
    {
        MutexLocker lock(&runningThreadsMutex);
        runningThreads.erase(thread);
    }
    tCurrentThread = nullptr;
    {
        // A thread that ends on its own (its descriptor gone, all threads stopped) is joined by
        // no one while its object lives on: it gives its OS resources back itself. A joiner
        // that took the handle first waits for it as before; one that comes later finds the
        // object already handed to the clean-up, as after a join.
        MutexLocker lock(&mSetuidMutex);
        if (thread->mHasThread) {
            pthread_detach(pthread_self());
            thread->mHasThread = false;
        }
        MutexLocker pendingLock(&gPendingExitMutex);
        gPendingExit.insert(thread);
    }
    // From here on the object may already be deleted by a clean-up pass.
    return nullptr;
}

void BaseThread::ThreadCallback() {
    if (!ThreadPreStart())
        return;
    while (!mStop.load()) {
        WaitOnPause();
        if (mStop.load())
            break;
        ThreadIterate();
    }
    OnThreadStop();
}

void BaseThread::_StopNextLoop(bool join) {
    mStop.store(true);
    if (!join || !mStarted.load() || IsCurrentThread())
        return;
    // The handle is taken under the mutex, the wait for the end happens outside it: the ending
    // thread starts a clean-up pass on its way out, which may have to start a pooled worker,
    // and starting takes this mutex.
    pthread_t handle{};
    {
        MutexLocker lock(&mSetuidMutex);
        if (!mHasThread)
            return;
        handle = mThread;
        mHasThread = false;
    }
    pthread_join(handle, nullptr);
}

void BaseThread::StopNextLoop(bool join) {
    _StopNextLoop(join);
}

void BaseThread::OnThreadStop() {
    logger.Write(Log::INFO, "thread %s (%p) stopped", GetMyClassName().c_str(),
                 static_cast<void*>(this));
}

BaseThread* BaseThread::GetInstance() const {
    MutexLocker lock(&mRefMutex);
    ++mRefCount;
    return const_cast<BaseThread*>(this);
}

int32_t BaseThread::GetRefCount() const {
    MutexLocker lock(&mRefMutex);
    return mRefCount;
}

void BaseThread::ReleaseInstance(BaseThread* thread, std::string const& text) {
    if (thread == nullptr)
        return;
    MutexLocker lock(&thread->mRefMutex);
    if (thread->mRefCount == 0) {
        logger.Write(Log::ERR, "ReleaseInstance: Decrementing %s thread reference count `below zero",
                     thread->GetMyClassName().c_str());
        return;
    }
    if (--thread->mRefCount == 0 && !text.empty())
        logger.Write(Log::STATUS, "BaseThread::ReleaseIstance(%p) refCount==0: %s",
                     static_cast<void*>(thread), text.c_str());
}

BaseThread* BaseThread::CurrentThread() {
    BaseThread* self = tCurrentThread;
    return self ? self->GetInstance() : nullptr;
}

bool BaseThread::MyStopFlag() {
    BaseThread* self = tCurrentThread;
    return self ? self->mStop.load() : false;
}

bool BaseThread::IsCurrentThread() const {
    return tCurrentThread == this;
}

unsigned int BaseThread::ThreadSleep(unsigned int ms) {
    BaseThread* self = CurrentThread();
    if (self != nullptr) {
        unsigned int left = self->_ThreadSleep(ms);
        ReleaseInstance(self, "");
        return left;
    }
    static Condition& mySleep = *new Condition;  // outlives sleepers at exit
    mySleep.Wait(ms, 0);
    return 0;
}

unsigned int BaseThread::_ThreadSleep(unsigned int ms) {
    const auto start = Clock::now();
    if (mCondition.Wait(ms, 0) == 0)
        return 0;
    const long long elapsed = MsSince(start);
    return elapsed >= ms ? 0 : static_cast<unsigned int>(ms - elapsed);
}

bool BaseThread::Pause() {
    MutexLocker lock(&mPauseMutex);
    if (mPauseCondition == nullptr)
        mPauseCondition = ReleasableCondition::Create();
    logger.Write(Log::INFO, "BaseThread::Pause: Pause %s thread mPauseCondition: %p",
                 GetMyClassName().c_str(), static_cast<void*>(mPauseCondition));
    return true;
}

void BaseThread::Resume() {
    MutexLocker lock(&mPauseMutex);
    mCondition.ResetSignals(~0u);
    if (mPauseCondition == nullptr)
        return;
    if (mPaused.load()) {
        // The blocked thread releases the condition itself when it wakes.
        mPauseCondition->Signal(1);
    } else {
        ReleasableCondition::ReleaseInstance(mPauseCondition);
        mPauseCondition = nullptr;
    }
}

bool BaseThread::PauseRequested() {
    MutexLocker lock(&mPauseMutex);
    return mPauseCondition != nullptr && !mPaused.load();
}

void BaseThread::WaitOnPause() {
    MutexLocker lock(&mPauseMutex);
    if (mPauseCondition == nullptr)
        return;
    mPaused.store(true);
    ReleasableCondition* pause = mPauseCondition;
    lock.Unlock(&mPauseMutex);
    pause->Wait();
    lock.Lock(&mPauseMutex);
    ReleasableCondition::ReleaseInstance(pause);
    mPauseCondition = nullptr;
    mPaused.store(false);
}

void BaseThread::ResumeAllThreads() {
    MutexLocker lock(&runningThreadsMutex);
    for (BaseThread* thread : runningThreads)
        thread->Resume();
}

void BaseThread::PauseThread(std::string const& name) {
    MutexLocker lock(&runningThreadsMutex);
    for (BaseThread* thread : runningThreads)
        if (thread->GetMyClassName() == name)
            thread->Pause();
}

void BaseThread::ResumeThread(std::string const& name) {
    MutexLocker lock(&runningThreadsMutex);
    for (BaseThread* thread : runningThreads)
        if (thread->GetMyClassName() == name)
            thread->Resume();
}

void BaseThread::WaitOnForAllThreadsPaused() {
    const auto start = Clock::now();
    int notPaused = 0;
    for (int attempt = 0; attempt < kPauseAttempts; ++attempt) {
        notPaused = 0;
        {
            MutexLocker lock(&runningThreadsMutex);
            for (BaseThread* thread : runningThreads) {
                if (thread->mPauseExempt || thread->mPaused.load())
                    continue;
                // Ends a sleep so that the thread reaches its pause point.
                thread->mCondition.Signal(1);
                void* pause = nullptr;
                {
                    MutexLocker pauseLock(&thread->mPauseMutex);
                    pause = thread->mPauseCondition;
                }
                logger.Write(Log::INFO,
                             "BaseThreaed::WaitOnForAllThreadsPaused; Waiting on %s mPauseCondition: %p",
                             thread->GetMyClassName().c_str(), pause);
                ++notPaused;
            }
        }
        if (notPaused == 0)
            break;
        ThreadSleep(kPauseAttemptMs);
    }
    logger.Write(Log::ERR, "BaseThreaed::WaitOnForAllThreadsPaused; Waited %d msecs, %d threads remain",
                 static_cast<int>(MsSince(start)), notPaused);
}

void BaseThread::StopAllThreads(int ms) {
    const auto start = Clock::now();
    stoppingThreads.store(true);
    MutexLocker lock(&runningThreadsMutex);
    for (BaseThread* thread : runningThreads) {
        const std::string name = thread->GetMyClassName();
        logger.Write(Log::EVENT, "stopping thread %s %p", name.c_str(), static_cast<void*>(thread));
        thread->StopNextLoop(false);
        if (name == kSocketPoolClass || name == kPacketInterceptClass)
            thread->StopWakeUp();
        thread->mCondition.Signal(1);
    }
    kill(getpid(), SIGPIPE);

    const long long quarter = ms / 4;
    for (;;) {
        const long long elapsed = MsSince(start);
        if (elapsed >= ms)
            break;
        if (runningThreads.size() <= kStopRemainingAllowed && elapsed >= quarter)
            break;
        lock.Unlock(&runningThreadsMutex);
        ThreadSleep(kStopPollMs);
        lock.Lock(&runningThreadsMutex);
    }

    const long long elapsed = MsSince(start);
    if (!runningThreads.empty()) {
        std::string record = "StopAllThreads finished in " + std::to_string(elapsed) +
                             " msec with remaining threads: \n";
        for (BaseThread* thread : runningThreads)
            record += thread->GetMyClassName() + " " + Hex(thread) + "\n";
        logger.WriteStr(Log::EVENT, record);
    } else {
        logger.Write(Log::EVENT, "StopAllThreads stopped all threads in %d msec", static_cast<int>(elapsed));
    }
}

bool BaseThread::SetPendingExitFlg() {
    MutexLocker lock(&mPendingExitMutex);
    const bool wasClear = !mPendingExit;
    mPendingExit = true;
    return wasClear;
}

void BaseThread::RemoveThread(BaseThread* thread) {
    if (thread == nullptr || thread->mStarted.load())
        return;
    if (!thread->SetPendingExitFlg())
        return;
    DeletePendingExitThreads();
    MutexLocker lock(&gPendingExitMutex);
    gPendingExit.insert(thread);
}

void BaseThread::DeletePendingExitThreads() {
    if (AppState::IsStopping() || processExiting.load())
        return;
    WatchProcessExit();
    auto* task = new RunFunctionThread(&BaseThread::_DeletePendingExitThreads, nullptr,
                                       "BaseThread::_DeletePendingExitThreads");
    task->StartNoWait(nullptr);
}

void BaseThread::_DeletePendingExitThreads(char*) {
    ++passesRunning;
    struct PassDone {
        ~PassDone() { --passesRunning; }
    } passDone;
    if (isRecursing.load() || processExiting.load())
        return;
    std::vector<BaseThread*> doomed;
    {
        MutexLocker lock(&gPendingExitMutex);
        isRecursing.store(true);
        for (auto it = gPendingExit.begin(); it != gPendingExit.end();) {
            if ((*it)->GetRefCount() == 0) {
                doomed.push_back(*it);
                it = gPendingExit.erase(it);
            } else {
                ++it;
            }
        }
        isRecursing.store(false);
    }
    for (BaseThread* thread : doomed) {
        logger.Write(Log::INFO, "Deleting %s (%p)", thread->GetMyClassName().c_str(),
                     static_cast<void*>(thread));
        delete thread;
    }
}

void BaseThread::GetUndeletedThreads(std::string& out) {
    out = "      ThreadClass            ";
    out += "Ref Count \n";
    MutexLocker lock(&gPendingExitMutex);
    for (BaseThread* thread : gPendingExit) {
        std::string name = thread->GetMyClassName();
        if (name.size() < kUndeletedNameWidth)
            name.append(kUndeletedNameWidth - name.size(), ' ');
        out += name + std::to_string(thread->GetRefCount()) + "\n";
    }
}

void BaseThread::GetCpuUsages(std::string& out) {
    out = "Not currently supported for OSX\n";
}

size_t BaseThread::NumberRunning() {
    MutexLocker lock(&runningThreadsMutex);
    return runningThreads.size();
}

bool BaseThread::IsRunning(BaseThread* thread) {
    MutexLocker lock(&runningThreadsMutex);
    return runningThreads.count(thread) != 0;
}
