#pragma once
// A reader-writer lock. Readers count per thread and may re-enter; the writer is recursive and
// may also read. Writers are served first come, first served, and a queued writer holds back
// new readers (threads that already read go on, so they never deadlock against it). The write
// owner keeps the internal mutex for as long as it holds the write lock, so every other thread
// that touches this lock waits while a writer is in.
//
// Reads take no lock while no writer waits or writes: each reading thread counts its reads in a
// slot of its own (claimed once under the internal mutex and found again through a per-thread
// cache), and a writer announces itself in a gate counter before it looks at the slots. A
// reader that finds the gate set after counting itself in steps back and queues behind the
// writer. Threads beyond the slots count their reads in a table under the internal mutex.

#include <pthread.h>

#include <array>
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
    static constexpr size_t kSlots = 64;
    struct alignas(64) Slot {
        std::atomic<uint64_t> state{0};  // reading thread's tag << 32 | its read count
        pthread_t thread{};              // that thread; written and read under mMutex
    };

    // Steps 2-3 of a read lock, under the internal mutex: true when the caller may read now.
    bool EnterRead(pthread_t self, uint32_t tag);
    // The lock-free read: true when the caller now reads (a re-entry, or a first read while no
    // writer is queued or in, or the write owner reading).
    bool FastRead(pthread_t self, uint32_t tag);
    // The caller's slot from its cache, or null.
    Slot* CachedSlot(uint32_t tag);
    // Under mMutex: the caller's slot, claimed when it has none (null when all are taken).
    Slot* ClaimSlot(pthread_t self, uint32_t tag);
    // Under mMutex: the caller's reads (slot or table) and their change.
    uint32_t ReadsOf(pthread_t self, uint32_t tag);
    void SetReads(pthread_t self, uint32_t tag, uint32_t n);
    // Under mMutex: whether a thread other than `except` (any thread when null) reads.
    bool OthersRead(const pthread_t* except);
    // After a read count reached 0: wakes a waiting writer.
    void ReaderLeft();
    // Diagnostics of long waits and of a reader that asks to write.
    void ReportReaderWait(pthread_t self, size_t writers, size_t readers);
    void ReportReaderWaitDone(pthread_t self, size_t writers);
    void ReportReaderUpgrade();

    Mutex mMutex;
    Condition mReadersChanged;
    Condition mWritersDone;
    std::array<Slot, kSlots> mSlots{};
    std::map<pthread_t, uint32_t> mReaders;  // readers without a slot
    std::deque<pthread_t> mWriters;
    // Writers queued plus the one writing: new readers keep off while it is not 0.
    std::atomic<int32_t> mWriterGate{0};
    const uint64_t mId;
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
