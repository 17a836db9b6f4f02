#pragma once
// The base of every long-lived thread. A started object runs ThreadIterate turns on its own OS
// thread until its stop flag is set. Every started thread is entered in one process-wide
// registry, through which the whole process can be paused, resumed and stopped. Objects are
// reference-counted and never deleted by their own thread: once a thread has ended, its object
// waits in the pending-exit set until a clean-up pass (a one-shot task started whenever another
// thread ends) finds its reference count at 0 and deletes it.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "Condition.h"
#include "Mutex.h"

class ReleasableCondition;

class BaseThread {
public:
    BaseThread();
    BaseThread(const BaseThread&) = delete;
    BaseThread& operator=(const BaseThread&) = delete;

    // Runs first on the new thread; false ends the thread at once (no loop, no OnThreadStop).
    virtual bool ThreadPreStart();
    // One turn of the thread's work.
    virtual void ThreadIterate() = 0;
    // Detaches a still-held OS thread and releases the pause condition; does not stop the thread.
    virtual ~BaseThread();
    // The class name used in logs, in pausing by name and by StopAllThreads.
    virtual std::string GetMyClassName() const;
    // Asks the thread to block at the start of its next turn until Resume.
    virtual bool Pause();
    // Cancels a pause, or lets a thread that is blocked on it go on.
    virtual void Resume();
    // True while the thread is blocked on a pause.
    bool IsPaused() const { return mPaused.load(); }
    // Sets the stop flag (and, in subclasses, wakes their own waits); with join, also waits
    // for the OS thread to end.
    virtual void StopNextLoop(bool join);
    virtual void _StopNextLoop(bool join);
    // Runs on the thread after its loop has ended.
    virtual void OnThreadStop();
    // Takes one reference and returns the object; give it back with ReleaseInstance.
    virtual BaseThread* GetInstance() const;
    // The stop wake-up of the socket pool and the packet interceptor. StopAllThreads calls it,
    // after StopNextLoop, only on threads whose class name is exactly kSocketPoolClass or
    // kPacketInterceptClass: the socket pool ends its current poll wait (SignalSelect(1)), the
    // packet interceptor wakes its tunnel read loop (PacketIntercept::SignalSelect()). Those
    // classes override it; the base does nothing. Called with runningThreadsMutex held.
    virtual void StopWakeUp();

    // Creates the OS thread and registers the object; nothing once started or once the process
    // is stopping its threads.
    void Start();
    // Whether the caller runs on this object's OS thread.
    bool IsCurrentThread() const;
    // The id of the OS thread once Start has created it (zero before); it stays after the
    // thread ends. Takes no lock, so that the pool can ask while holding its own.
    pthread_t GetThreadHandle() const { return mThreadId.load(); }
    // Sets the pending-exit flag; true when it was clear.
    bool SetPendingExitFlg();
    // Blocks the calling thread (this object's own) while a pause is asked for.
    void WaitOnPause();
    // Sleeps on this thread's own Condition; see ThreadSleep.
    unsigned int _ThreadSleep(unsigned int ms);

    // Gives back one reference taken by GetInstance or CurrentThread; never deletes.
    static void ReleaseInstance(BaseThread* thread, std::string const& text);
    // The registered object whose OS thread is the caller, with one reference taken; null for
    // any other caller.
    static BaseThread* CurrentThread();
    // The stop flag of the calling registered thread; false for any other caller.
    static bool MyStopFlag();
    // Sleeps at most ms. A registered thread sleeps on its own Condition and may be woken early:
    // then the milliseconds left are returned; a full sleep returns 0. Other callers always sleep
    // the full time and get 0.
    static unsigned int ThreadSleep(unsigned int ms);

    static void ResumeAllThreads();
    static void PauseThread(std::string const& name);
    static void ResumeThread(std::string const& name);
    // Waits (about 3 s at most) until every registered thread that is not pause-exempt is
    // blocked on its pause condition, and logs how many did not get there.
    static void WaitOnForAllThreadsPaused();

    // Asks every registered thread to stop and waits for them within the budget of ms: at least
    // a quarter of it, at most all of it. Once called, no thread can be started again.
    static void StopAllThreads(int ms);
    // Hands a never-started object to the clean-up pass; a started one is left alone.
    static void RemoveThread(BaseThread* thread);
    // Starts a clean-up pass as a one-shot task unless the process is stopping.
    static void DeletePendingExitThreads();
    // The clean-up pass itself: deletes every pending-exit object whose reference count is 0.
    static void _DeletePendingExitThreads(char* unused);
    static void GetUndeletedThreads(std::string& out);
    static void GetCpuUsages(std::string& out);
    static size_t NumberRunning();
    static bool IsRunning(BaseThread* thread);
    // The references taken and not yet given back (for reports).
    int32_t GetRefCount() const;

    // Class names whose threads StopAllThreads also wakes through StopWakeUp.
    static constexpr const char* kSocketPoolClass = "SocketPool";
    static constexpr const char* kPacketInterceptClass = "PacketIntercept";

    // The process-wide objects below are never destroyed: threads may still use them while
    // the process exits.
    // Started objects whose body has not yet ended.
    static std::set<BaseThread*>& runningThreads;
    static Mutex& runningThreadsMutex;
    // Objects of ended (or never-started, removed) threads waiting for deletion.
    static std::set<BaseThread*>& gPendingExit;
    static Mutex& gPendingExitMutex;
    // Serialises creating, joining and detaching OS threads with the process starter's fork.
    static Mutex& mSetuidMutex;
    // Set by StopAllThreads and never cleared.
    static std::atomic<bool> stoppingThreads;

protected:
    // Set by subclasses that the sleep sequence must not wait for (pooled workers and the like).
    bool mPauseExempt = false;
    // The lock that Pause, Resume and the pause wait take, for a thread that must not serve
    // work while a pause is being arranged: TryLockPause never waits.
    bool TryLockPause() { return mPauseMutex.TryLock(); }
    void UnlockPause() { mPauseMutex.Unlock(); }
    // True while a pause is asked for that this thread has not yet blocked on: a long wait
    // inside an iteration ends early, so that the loop reaches the pause.
    bool PauseRequested();

private:
    static void* ThreadBody(void* self);
    void ThreadCallback();

    pthread_t mThread{};
    bool mHasThread = false;  // mThread holds a handle not yet joined or detached
    std::atomic<pthread_t> mThreadId{};
    Condition mCondition;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mStarted{false};
    Mutex mPendingExitMutex;
    bool mPendingExit = false;
    mutable Mutex mRefMutex;
    mutable int32_t mRefCount = 0;
    ReleasableCondition* mPauseCondition = nullptr;
    Mutex mPauseMutex;
    std::atomic<bool> mPaused{false};
};
