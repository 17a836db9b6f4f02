#pragma once
// A reader-writer lock. Readers count per thread and may re-enter; the writer is recursive and
// may also read. Writers are served first come, first served, and a queued writer holds back
// new readers (threads that already read go on, so they never deadlock against it). The write
// owner keeps the internal mutex for as long as it holds the write lock, so every other thread
// that touches this lock waits while a writer is in.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>

#include "Condition.h"
#include "Log.h"
#include "Mutex.h"

class RWMutex {
public:
    RWMutex();
    virtual ~RWMutex();
    RWMutex(const RWMutex&) = delete;
    RWMutex& operator=(const RWMutex&) = delete;

    void ReadLock();
    void ReadUnlock();
    void WriteLock();
    void WriteUnlock();
    // Without waiting; true when the lock was taken.
    bool TryReadLock();
    bool TryWriteLock();
    // True when the thread reads or is the write owner.
    bool HasRWLock(pthread_t const& thread);
    // The report of a writer that has waited for readers: every reader and its read count,
    // logged at ERR (whatever level is passed) with the report number.
    void LogReadLocks(Log::LOG_LEVEL level, unsigned int count);

private:
    // Steps 2-3 of a read lock, under the internal mutex: true when the caller may read now.
    bool EnterRead(pthread_t self);
    // Diagnostics of long waits and of a reader that asks to write.
    void ReportReaderWait(pthread_t self, size_t writers, size_t readers);
    void ReportReaderWaitDone(pthread_t self, size_t writers);
    void ReportReaderUpgrade();

    Mutex mMutex;
    Condition mReadersChanged;
    Condition mWritersDone;
    std::map<pthread_t, uint32_t> mReaders;
    std::deque<pthread_t> mWriters;
    // Read without the internal mutex by WriteUnlock to learn whether the caller owns it; only
    // the owner itself can find its own handle here.
    std::atomic<pthread_t> mWriteOwner{};
    int32_t mWriteCount = 0;
};

// Releases a held RWMutex at scope end. The holder is set up in place: store the lock and the
// mode (0 read, 1 write), then take the lock in that mode:
//     RWMutexLocker held;
//     held.mLock = &lock;
//     held.mMode = 1;
//     lock.WriteLock();
class RWMutexLocker {
public:
    virtual ~RWMutexLocker();

    RWMutex* mLock = nullptr;  // null once released
    int32_t mMode = 0;         // 0 read, 1 write; any other mode releases nothing
};
