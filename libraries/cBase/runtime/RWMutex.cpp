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
constexpr uint64_t kCountMask = 0xffffffffULL;
constexpr size_t kCacheEntries = 8;

bool Same(pthread_t a, pthread_t b) {
    return a != pthread_t{} && pthread_equal(a, b);
}

// Every lock and every thread gets a number of its own, never reused, so that a thread's cache
// of its slots cannot mistake a new lock at an old address for the old one.
std::atomic<uint64_t> gNextLockId{1};
std::atomic<uint32_t> gNextThreadTag{1};

struct SlotCacheEntry {
    uint64_t lockId = 0;
    uint32_t slot = 0;
};
thread_local uint32_t tTag = 0;
thread_local SlotCacheEntry tSlotCache[kCacheEntries];

uint32_t MyTag() {
    if (tTag == 0) {
        do
            tTag = gNextThreadTag.fetch_add(1, std::memory_order_relaxed);
        while (tTag == 0);
    }
    return tTag;
}

uint64_t State(uint32_t tag, uint32_t count) {
    return (static_cast<uint64_t>(tag) << 32) | count;
}

uint32_t TagOf(uint64_t state) {
    return static_cast<uint32_t>(state >> 32);
}

uint32_t CountOf(uint64_t state) {
    return static_cast<uint32_t>(state & kCountMask);
}

}  // namespace

RWMutex::RWMutex() : mId(gNextLockId.fetch_add(1, std::memory_order_relaxed)) {}

RWMutex::~RWMutex() = default;

RWMutex::Slot* RWMutex::CachedSlot(uint32_t tag) {
    const SlotCacheEntry& e = tSlotCache[mId % kCacheEntries];
    if (e.lockId != mId)
        return nullptr;
    Slot* s = &mSlots[e.slot];
    // Taken over by another thread while this one did not read (see ClaimSlot).
    return TagOf(s->state.load(std::memory_order_relaxed)) == tag ? s : nullptr;
}

RWMutex::Slot* RWMutex::ClaimSlot(pthread_t self, uint32_t tag) {
    if (Slot* s = CachedSlot(tag))
        return s;
    auto remember = [&](size_t i) {
        tSlotCache[mId % kCacheEntries] = SlotCacheEntry{mId, static_cast<uint32_t>(i)};
        mSlots[i].thread = self;
        return &mSlots[i];
    };
    for (size_t i = 0; i < kSlots; ++i)
        if (TagOf(mSlots[i].state.load()) == tag)
            return remember(i);
    // A never used slot first, then one whose thread does not read now. Its thread may be
    // counting itself in at this moment: whichever exchange comes first wins.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < kSlots; ++i) {
            uint64_t st = mSlots[i].state.load();
            const bool candidate = pass == 0 ? st == 0 : CountOf(st) == 0;
            if (candidate && mSlots[i].state.compare_exchange_strong(st, State(tag, 0)))
                return remember(i);
        }
    }
    return nullptr;
}

uint32_t RWMutex::ReadsOf(pthread_t self, uint32_t tag) {
    auto it = mReaders.find(self);
    if (it != mReaders.end())
        return it->second;
    if (Slot* s = CachedSlot(tag))
        return CountOf(s->state.load());
    for (const Slot& s : mSlots) {
        const uint64_t st = s.state.load();
        if (TagOf(st) == tag)
            return CountOf(st);
    }
    return 0;
}

void RWMutex::SetReads(pthread_t self, uint32_t tag, uint32_t n) {
    auto it = mReaders.find(self);
    if (it != mReaders.end()) {
        if (n == 0)
            mReaders.erase(it);
        else
            it->second = n;
        return;
    }
    if (n == 0) {
        for (Slot& s : mSlots)
            if (TagOf(s.state.load()) == tag)
                s.state.store(State(tag, 0));
        return;
    }
    if (Slot* s = ClaimSlot(self, tag))
        s->state.store(State(tag, n));  // only its own thread changes a count above 0
    else
        mReaders[self] = n;
}

bool RWMutex::OthersRead(const pthread_t* except) {
    for (const Slot& s : mSlots)
        if (CountOf(s.state.load()) != 0 && (except == nullptr || !Same(s.thread, *except)))
            return true;
    for (const auto& [thread, count] : mReaders)
        if (except == nullptr || !Same(thread, *except))
            return true;
    return false;
}

void RWMutex::ReaderLeft() {
    if (mWriterGate.load() != 0)
        mReadersChanged.Broadcast(1);
}

bool RWMutex::FastRead(pthread_t self, uint32_t tag) {
    Slot* s = CachedSlot(tag);
    if (s == nullptr)
        return false;
    uint64_t st = s->state.load(std::memory_order_relaxed);
    if (TagOf(st) != tag)
        return false;
    if (CountOf(st) != 0) {
        // A re-entry goes on whatever writers wait; no other thread changes this count now.
        s->state.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    // Count in first, then look at the gate; a writer sets the gate first, then looks at the
    // slots (both in one total order), so one of the two always sees the other.
    if (!s->state.compare_exchange_strong(st, State(tag, 1)))
        return false;  // the slot was just taken over
    if (mWriterGate.load() == 0 || Same(mWriteOwner.load(std::memory_order_relaxed), self))
        return true;
    s->state.fetch_sub(1);
    ReaderLeft();
    return false;
}

bool RWMutex::EnterRead(pthread_t self, uint32_t tag) {
    const uint32_t reads = ReadsOf(self, tag);
    if (reads != 0 || mWriters.empty() || Same(mWriteOwner.load(std::memory_order_relaxed), self)) {
        SetReads(self, tag, reads + 1);
        return true;
    }
    return false;
}

void RWMutex::ReadLock() {
    const pthread_t self = pthread_self();
    const uint32_t tag = MyTag();
    if (FastRead(self, tag))
        return;
    for (;;) {
        mMutex.Lock();
        if (EnterRead(self, tag)) {
            mMutex.Unlock();
            return;
        }
        const size_t writers = mWriters.size();
        size_t readers = mReaders.size();
        for (const Slot& s : mSlots)
            if (CountOf(s.state.load()) != 0)
                ++readers;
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
    const uint32_t tag = MyTag();
    if (Slot* s = CachedSlot(tag)) {
        const uint64_t st = s->state.load(std::memory_order_relaxed);
        if (TagOf(st) == tag && CountOf(st) != 0) {
            if (CountOf(s->state.fetch_sub(1)) == 1)
                ReaderLeft();
            return;
        }
    }
    const pthread_t self = pthread_self();
    mMutex.Lock();
    const uint32_t reads = ReadsOf(self, tag);
    if (reads != 0)
        SetReads(self, tag, reads - 1);
    mMutex.Unlock();
    mReadersChanged.Broadcast(1);
}

void RWMutex::WriteLock() {
    const pthread_t self = pthread_self();
    const uint32_t tag = MyTag();
    mMutex.Lock();
    if (Same(mWriteOwner.load(std::memory_order_relaxed), self)) {
        ++mWriteCount;
        return;  // the internal mutex stays locked once more
    }
    mWriters.push_back(self);
    mWriterGate.fetch_add(1);

    // A reader that asks to write gives up its reads while it waits, or it would wait for
    // itself; they come back once it has the lock.
    const uint32_t savedReads = ReadsOf(self, tag);
    if (savedReads != 0) {
        ReportReaderUpgrade();
        SetReads(self, tag, 0);
        // Writers queued ahead of this one may have waited only for these reads to end.
        mReadersChanged.Broadcast(1);
    }

    auto start = std::chrono::steady_clock::now();
    unsigned int reports = 0;
    for (;;) {
        // Taken before the look at the readers: a reader leaving after the look ends the wait.
        const int32_t generation = mReadersChanged.Generation();
        if (!OthersRead(nullptr) && Same(mWriters.front(), self))
            break;
        mMutex.Unlock();
        mReadersChanged.WaitFrom(generation, true, kWriterWaitMs, 0);
        mMutex.Lock();
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5) && OthersRead(nullptr)) {
            ++reports;
            LogReadLocks(Log::ERR, reports);
            start = std::chrono::steady_clock::now();
        }
    }
    mWriters.pop_front();
    if (savedReads != 0)
        SetReads(self, tag, savedReads);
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
            mWriterGate.fetch_sub(1);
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
    const pthread_t self = pthread_self();
    const uint32_t tag = MyTag();
    if (FastRead(self, tag))
        return true;
    if (!mMutex.TryLock())
        return false;
    const bool got = EnterRead(self, tag);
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
    if (!mWriters.empty()) {
        mMutex.Unlock();
        return false;
    }
    // The gate goes up before the look at the readers, as in WriteLock.
    mWriterGate.fetch_add(1);
    if (!OthersRead(&self)) {
        mWriteOwner.store(self, std::memory_order_relaxed);
        mWriteCount = 1;
        return true;  // keeps the internal mutex
    }
    mWriterGate.fetch_sub(1);
    mMutex.Unlock();
    return false;
}

bool RWMutex::HasRWLock(pthread_t const& thread) {
    mMutex.Lock();
    bool has = mReaders.count(thread) != 0 || Same(mWriteOwner.load(std::memory_order_relaxed), thread);
    for (const Slot& s : mSlots)
        if (CountOf(s.state.load()) != 0 && Same(s.thread, thread))
            has = true;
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
        for (const Slot& s : mSlots)
            if (const uint32_t reads = CountOf(s.state.load()); reads != 0)
                lines << "ThreadId" << "(" << reinterpret_cast<void*>(s.thread) << "):" << reads << "\n";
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
