#include "RWMutex.h"

#include <chrono>
#include <cstdint>
#include <ios>
#include <sstream>
#include <typeinfo>

namespace {

// How long a writer waits for readers before it reports them, and how long a held-back reader
// waits for queued writers before it looks again.
constexpr unsigned int kWriterWaitMs = 5000;
constexpr unsigned int kReaderWaitMs = 10000;

bool Same(pthread_t a, pthread_t b) {
    return a != pthread_t{} && pthread_equal(a, b);
}

}  // namespace

RWMutex::RWMutex() = default;

RWMutex::~RWMutex() = default;

bool RWMutex::EnterRead(pthread_t self) {
    auto it = mReaders.find(self);
    if (it != mReaders.end()) {
        ++it->second;
        return true;
    }
    if (mWriters.empty() || Same(mWriteOwner.load(std::memory_order_relaxed), self)) {
        mReaders.emplace(self, 1);
        return true;
    }
    return false;
}

void RWMutex::ReadLock() {
    const pthread_t self = pthread_self();
    for (;;) {
        mMutex.Lock();
        if (EnterRead(self)) {
            mMutex.Unlock();
            return;
        }
        const size_t writers = mWriters.size();
        const size_t readers = mReaders.size();
        // Taken before letting go of the internal mutex: a final WriteUnlock after this point
        // ends the wait below at once.
        const int32_t generation = mWritersDone.Generation();
        mMutex.Unlock();
        ReportReaderWait(self, writers, readers);
        mWritersDone.WaitFrom(generation, true, kReaderWaitMs, 0);
        ReportReaderWaitDone(self, writers);
    }
}

void RWMutex::ReadUnlock() {
    const pthread_t self = pthread_self();
    mMutex.Lock();
    auto it = mReaders.find(self);
    if (it != mReaders.end() && --it->second == 0)
        mReaders.erase(it);
    mMutex.Unlock();
    mReadersChanged.Broadcast(1);
}

void RWMutex::WriteLock() {
    const pthread_t self = pthread_self();
    mMutex.Lock();
    if (Same(mWriteOwner.load(std::memory_order_relaxed), self)) {
        ++mWriteCount;
        return;  // the internal mutex stays locked once more
    }
    mWriters.push_back(self);

    // A reader that asks to write gives up its reads while it waits, or it would wait for
    // itself; they come back once it has the lock.
    uint32_t savedReads = 0;
    auto mine = mReaders.find(self);
    if (mine != mReaders.end()) {
        ReportReaderUpgrade();
        savedReads = mine->second;
        mReaders.erase(mine);
        // Writers queued ahead of this one may have waited only for these reads to end.
        mReadersChanged.Broadcast(1);
    }

    auto start = std::chrono::steady_clock::now();
    unsigned int reports = 0;
    while (!mReaders.empty() || !Same(mWriters.front(), self)) {
        const int32_t generation = mReadersChanged.Generation();
        mMutex.Unlock();
        mReadersChanged.WaitFrom(generation, true, kWriterWaitMs, 0);
        mMutex.Lock();
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5) && !mReaders.empty()) {
            ++reports;
            LogReadLocks(Log::ERR, reports);
            start = std::chrono::steady_clock::now();
        }
    }
    mWriters.pop_front();
    if (savedReads != 0)
        mReaders[self] = savedReads;
    mWriteOwner.store(self, std::memory_order_relaxed);
    mWriteCount = 1;
    // Returns with the internal mutex locked: it is the write lock.
}

void RWMutex::WriteUnlock() {
    const pthread_t self = pthread_self();
    bool released = false;
    bool noWriterQueued = false;
    if (Same(mWriteOwner.load(std::memory_order_relaxed), self)) {
        if (--mWriteCount <= 0) {
            mWriteCount = 0;
            mWriteOwner.store(pthread_t{}, std::memory_order_relaxed);
            released = true;
            noWriterQueued = mWriters.empty();
        }
    }
    mMutex.Unlock();  // nothing happens for a caller that does not hold it
    if (released) {
        if (noWriterQueued)
            mWritersDone.Broadcast(1);
        mReadersChanged.Broadcast(1);
    }
}

bool RWMutex::TryReadLock() {
    if (!mMutex.TryLock())
        return false;
    const bool got = EnterRead(pthread_self());
    mMutex.Unlock();
    return got;
}

bool RWMutex::TryWriteLock() {
    if (!mMutex.TryLock())
        return false;
    const pthread_t self = pthread_self();
    if (Same(mWriteOwner.load(std::memory_order_relaxed), self)) {
        ++mWriteCount;
        return true;
    }
    bool othersRead = false;
    for (const auto& [thread, count] : mReaders)
        if (!Same(thread, self))
            othersRead = true;
    if (mWriters.empty() && !othersRead) {
        mWriteOwner.store(self, std::memory_order_relaxed);
        mWriteCount = 1;
        return true;  // keeps the internal mutex
    }
    mMutex.Unlock();
    return false;
}

bool RWMutex::HasRWLock(pthread_t const& thread) {
    mMutex.Lock();
    const bool has = mReaders.count(thread) != 0 || Same(mWriteOwner.load(std::memory_order_relaxed), thread);
    mMutex.Unlock();
    return has;
}

void RWMutex::ReportReaderWait(pthread_t self, size_t writers, size_t readers) {
    logger.Write(Log::ERR, "Mutex::ReadLock Thread %x waiting on %d write locks, %d read locks",
                 static_cast<unsigned int>(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(self))),
                 static_cast<int>(writers), static_cast<int>(readers));
}

void RWMutex::ReportReaderWaitDone(pthread_t self, size_t writers) {
    logger.Write(Log::ERR, "Mutex::ReadLock Thread %x waiting complete: %d write locks",
                 static_cast<unsigned int>(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(self))),
                 static_cast<int>(writers));
}

void RWMutex::ReportReaderUpgrade() {
    logger.WriteCallStack(Log::ERR, "RWMutex::WriteLock ERROR: SHOULD NOT HAVE READLOCKS AT THIS POINT");
}

void RWMutex::LogReadLocks(Log::LOG_LEVEL, unsigned int count) {
    mMutex.Lock();
    try {
        std::ostringstream lines;
        lines.exceptions(std::ios_base::badbit | std::ios_base::failbit);
        for (const auto& [thread, reads] : mReaders)
            lines << "ThreadId" << "(" << reinterpret_cast<void*>(thread) << "):" << reads << "\n";
        logger.Write(Log::ERR, "RWMutex waited 5 seconds, count: %d\nReadLocks:\n%s", static_cast<int>(count),
                     lines.str().c_str());
    } catch (const std::ios_base::failure& e) {
        logger.Write(Log::ERR,
                     "caught ios_base::failure exception in RWMutex::LogReadLocks.  Error Code: %d.  Error: %s",
                     e.code().value(), e.what());
    } catch (const std::bad_cast& e) {
        logger.Write(Log::ERR, "caught std::bad_cast exception in RWMutex::LogReadLocks.  Error: %s", e.what());
    } catch (const std::exception& e) {
        logger.Write(Log::ERR, "caught std::exception in RWMutex::LogReadLocks.  Error: %s", e.what());
    }
    mMutex.Unlock();
}

RWMutexLocker::~RWMutexLocker() {
    if (mLock != nullptr) {
        if (mMode == 1)
            mLock->WriteUnlock();
        else if (mMode == 0)
            mLock->ReadUnlock();
    }
    mLock = nullptr;
}
