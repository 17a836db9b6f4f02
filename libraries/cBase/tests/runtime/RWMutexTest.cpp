// Reader-writer lock: re-entry, writer preference, first-come writers, recursive writer,
// readers that ask to write, the scope holder, and a multi-thread stress run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "RWMutex.h"

using namespace std::chrono_literals;

namespace {

// Polls until the predicate holds; false after a generous limit.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

// True when a fresh thread could take a read lock now (it gives it back at once).
bool NewReaderGetsIn(RWMutex& m) {
    bool got = false;
    std::thread t([&] {
        got = m.TryReadLock();
        if (got)
            m.ReadUnlock();
    });
    t.join();
    return got;
}

// True when a fresh thread could take the write lock now (it gives it back at once).
bool NewWriterGetsIn(RWMutex& m) {
    bool got = false;
    std::thread t([&] {
        got = m.TryWriteLock();
        if (got)
            m.WriteUnlock();
    });
    t.join();
    return got;
}

}  // namespace

TEST(RWMutex, ReadersShareAndReenter) {
    RWMutex m;
    m.ReadLock();
    m.ReadLock();
    EXPECT_TRUE(NewReaderGetsIn(m));
    EXPECT_FALSE(NewWriterGetsIn(m));
    m.ReadUnlock();
    EXPECT_TRUE(m.HasRWLock(pthread_self()));
    EXPECT_FALSE(NewWriterGetsIn(m));
    m.ReadUnlock();
    EXPECT_FALSE(m.HasRWLock(pthread_self()));
    EXPECT_TRUE(NewWriterGetsIn(m));
}

TEST(RWMutex, QueuedWriterHoldsBackNewReadersButNotReentry) {
    RWMutex m;
    m.ReadLock();
    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        m.WriteLock();
        writerIn = true;
        m.WriteUnlock();
    });
    // Once the writer is queued a new reader is refused, while the lock itself is free.
    ASSERT_TRUE(Eventually([&] { return !NewReaderGetsIn(m); }));
    EXPECT_FALSE(writerIn.load());

    // The thread that already reads re-enters at once.
    m.ReadLock();
    m.ReadUnlock();

    // A new reader waits until the writer is done, and says so.
    LogCapture log;
    std::atomic<bool> readerIn{false};
    std::atomic<bool> writerWasDone{false};
    std::thread reader([&] {
        m.ReadLock();
        writerWasDone = writerIn.load();
        readerIn = true;
        m.ReadUnlock();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(readerIn.load());
    m.ReadUnlock();
    writer.join();
    reader.join();
    EXPECT_TRUE(writerIn.load());
    EXPECT_TRUE(writerWasDone.load()) << "the held-back reader got in before the queued writer";
    EXPECT_GE(log.Count(Log::ERR, "Mutex::ReadLock Thread [0-9a-f]+ waiting on 1 write locks, 1 read locks"), 1);
    EXPECT_GE(log.Count(Log::ERR, "Mutex::ReadLock Thread [0-9a-f]+ waiting complete: 1 write locks"), 1);
}

TEST(RWMutex, WritersAreServedInArrivalOrder) {
    RWMutex m;
    m.ReadLock();  // keeps every writer queued until released
    std::mutex orderMutex;
    std::vector<int> order;
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&, i] {
            m.WriteLock();
            {
                std::lock_guard<std::mutex> g(orderMutex);
                order.push_back(i);
            }
            m.WriteUnlock();
        });
        if (i == 0)
            ASSERT_TRUE(Eventually([&] { return !NewReaderGetsIn(m); }));
        else
            std::this_thread::sleep_for(150ms);  // lets writer i join the queue before i + 1
    }
    m.ReadUnlock();
    for (auto& t : writers)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(RWMutex, WriterIsRecursiveAndMayRead) {
    RWMutex m;
    m.WriteLock();
    m.WriteLock();
    EXPECT_TRUE(m.TryWriteLock());
    m.ReadLock();
    EXPECT_TRUE(m.TryReadLock());
    EXPECT_TRUE(m.HasRWLock(pthread_self()));
    m.ReadUnlock();
    m.ReadUnlock();
    m.WriteUnlock();
    m.WriteUnlock();
    EXPECT_FALSE(NewReaderGetsIn(m));
    m.WriteUnlock();
    EXPECT_FALSE(m.HasRWLock(pthread_self()));
    EXPECT_TRUE(NewReaderGetsIn(m));
    EXPECT_TRUE(NewWriterGetsIn(m));
}

TEST(RWMutex, WriteUnlockByNonOwnerChangesNothing) {
    RWMutex m;
    m.WriteLock();
    std::thread t([&] { m.WriteUnlock(); });
    t.join();
    EXPECT_FALSE(NewReaderGetsIn(m));
    EXPECT_FALSE(NewWriterGetsIn(m));
    m.WriteUnlock();
    EXPECT_TRUE(NewReaderGetsIn(m));
}

TEST(RWMutex, ReaderAskingToWriteWaitsUntilAloneAndKeepsItsReads) {
    RWMutex m;
    m.ReadLock();
    m.ReadLock();
    std::atomic<bool> otherReads{true};
    std::atomic<bool> release{false};
    std::thread other([&] {
        m.ReadLock();
        otherReads = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
        otherReads = false;
        m.ReadUnlock();
    });
    ASSERT_TRUE(Eventually([&] { return m.HasRWLock(other.native_handle()); }));

    std::atomic<bool> wrote{false};
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(wrote.load());
        release = true;
    });
    LogCapture log;
    m.WriteLock();
    wrote = true;
    EXPECT_FALSE(otherReads.load()) << "the write lock came while another thread read";
    EXPECT_EQ(log.Count(Log::ERR, "RWMutex::WriteLock ERROR: SHOULD NOT HAVE READLOCKS AT THIS POINT"), 1);
    m.WriteUnlock();
    releaser.join();
    other.join();

    // Both read levels are still held.
    EXPECT_TRUE(m.HasRWLock(pthread_self()));
    EXPECT_FALSE(NewWriterGetsIn(m));
    m.ReadUnlock();
    EXPECT_FALSE(NewWriterGetsIn(m));
    m.ReadUnlock();
    EXPECT_TRUE(NewWriterGetsIn(m));
}

TEST(RWMutex, TryWriteLockUpgradesOnlyTheSoleReader) {
    RWMutex m;
    m.ReadLock();
    ASSERT_TRUE(m.TryWriteLock());
    EXPECT_FALSE(NewReaderGetsIn(m));
    m.WriteUnlock();
    EXPECT_TRUE(m.HasRWLock(pthread_self())) << "the read lock stays";

    std::atomic<bool> release{false};
    std::thread second([&] {
        m.ReadLock();
        while (!release)
            std::this_thread::sleep_for(1ms);
        m.ReadUnlock();
    });
    ASSERT_TRUE(Eventually([&] { return m.HasRWLock(second.native_handle()); }));
    EXPECT_FALSE(m.TryWriteLock());
    release = true;
    second.join();
    m.ReadUnlock();
    EXPECT_TRUE(NewWriterGetsIn(m));
}

TEST(RWMutex, TryReadLockRefusedWhileAWriterWaits) {
    RWMutex m;
    m.ReadLock();
    std::thread writer([&] {
        m.WriteLock();
        m.WriteUnlock();
    });
    ASSERT_TRUE(Eventually([&] { return !NewReaderGetsIn(m); }));
    EXPECT_TRUE(m.TryReadLock()) << "a thread that reads may re-enter";
    m.ReadUnlock();
    m.ReadUnlock();
    writer.join();
    EXPECT_TRUE(NewReaderGetsIn(m));
}

TEST(RWMutexLocker, ReleasesInItsMode) {
    RWMutex m;
    {
        RWMutexLocker held;
        held.mLock = &m;
        held.mMode = 1;
        m.WriteLock();
        EXPECT_FALSE(NewReaderGetsIn(m));
    }
    EXPECT_TRUE(NewWriterGetsIn(m));
    {
        RWMutexLocker held;
        held.mLock = &m;
        held.mMode = 0;
        m.ReadLock();
        EXPECT_FALSE(NewWriterGetsIn(m));
    }
    EXPECT_TRUE(NewWriterGetsIn(m));
    {
        RWMutexLocker held;
        held.mLock = &m;
        held.mMode = 7;  // releases nothing
        m.ReadLock();
    }
    EXPECT_FALSE(NewWriterGetsIn(m));
    m.ReadUnlock();
    EXPECT_TRUE(NewWriterGetsIn(m));
}

// Readers that keep the lock busy without a break, writers that lock recursively and read
// inside, and readers that ask to write. Writers must never meet anybody inside, readers never
// a writer, and the writers must finish although the readers never let go of the lock as a group.
TEST(RWMutex, StressKeepsExclusionPreferenceAndRecursion) {
    RWMutex m;
    std::atomic<int> readersIn{0};
    std::atomic<int> writersIn{0};
    std::atomic<int> violations{0};
    std::atomic<bool> writersDone{false};
    std::atomic<long> reads{0};
    long shared = 0;  // changed only under the write lock

    constexpr int kWriters = 3;
    constexpr int kUpgraders = 2;
    constexpr int kReaders = 6;
    constexpr int kWriteRounds = 1500;

    auto writeSection = [&] {
        if (writersIn.fetch_add(1) != 0 || readersIn.load() != 0)
            ++violations;
        ++shared;
        writersIn.fetch_sub(1);
    };

    std::vector<std::thread> ts;
    for (int r = 0; r < kReaders; ++r)
        ts.emplace_back([&, r] {
            const auto stop = std::chrono::steady_clock::now() + 60s;
            while (!writersDone && std::chrono::steady_clock::now() < stop) {
                m.ReadLock();
                if (r % 2)
                    m.ReadLock();
                readersIn.fetch_add(1);
                if (writersIn.load() != 0)
                    ++violations;
                const long seen = shared;
                (void)seen;
                ++reads;
                readersIn.fetch_sub(1);
                if (r % 2)
                    m.ReadUnlock();
                m.ReadUnlock();
            }
        });
    std::atomic<int> writersFinished{0};
    for (int w = 0; w < kWriters; ++w)
        ts.emplace_back([&] {
            for (int i = 0; i < kWriteRounds; ++i) {
                m.WriteLock();
                m.WriteLock();
                writeSection();
                m.ReadLock();  // the owner may read
                m.ReadUnlock();
                m.WriteUnlock();
                m.WriteUnlock();
            }
            if (++writersFinished == kWriters + kUpgraders)
                writersDone = true;
        });
    for (int u = 0; u < kUpgraders; ++u)
        ts.emplace_back([&] {
            for (int i = 0; i < kWriteRounds / 3; ++i) {
                m.ReadLock();
                m.WriteLock();
                writeSection();
                m.WriteUnlock();
                if (!m.HasRWLock(pthread_self()))
                    ++violations;  // the read lock must survive the write
                m.ReadUnlock();
            }
            if (++writersFinished == kWriters + kUpgraders)
                writersDone = true;
        });
    for (auto& t : ts)
        t.join();

    EXPECT_TRUE(writersDone.load()) << "writers starved by continuous readers";
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(shared, long{kWriters * kWriteRounds + kUpgraders * (kWriteRounds / 3)});
    EXPECT_GT(reads.load(), 0);
    EXPECT_TRUE(NewWriterGetsIn(m));
}

// A writer queued behind the last reader, which then asks to write itself: giving up that read
// must wake the queued writer, so both writes follow at once rather than after a 5 s poll.
TEST(RWMutex, ReaderAskingToWriteWakesTheWriterQueuedAhead) {
    RWMutex m;
    m.ReadLock();
    std::atomic<bool> firstDone{false};
    std::thread writer([&] {
        m.WriteLock();
        firstDone = true;
        m.WriteUnlock();
    });
    ASSERT_TRUE(Eventually([&] { return !NewReaderGetsIn(m); }));
    const auto start = std::chrono::steady_clock::now();
    m.WriteLock();
    EXPECT_TRUE(firstDone.load()) << "the writer queued first is served first";
    m.WriteUnlock();
    writer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    m.ReadUnlock();
}

TEST(RWMutex, LogReadLocksListsEveryReader) {
    RWMutex m;
    m.ReadLock();
    m.ReadLock();
    std::atomic<bool> release{false};
    std::thread other([&] {
        m.ReadLock();
        while (!release)
            std::this_thread::sleep_for(1ms);
        m.ReadUnlock();
    });
    ASSERT_TRUE(Eventually([&] { return m.HasRWLock(other.native_handle()); }));
    LogCapture log;
    m.LogReadLocks(Log::INFO, 3);  // written at ERR whatever the level
    const std::string entry = "ThreadId\\(0x[0-9a-f]+\\):";
    EXPECT_EQ(log.Count(Log::ERR, "RWMutex waited 5 seconds, count: 3\nReadLocks:\n(" + entry + "[12]\n){1}" + entry +
                                      "[12]"),
              1);
    EXPECT_EQ(log.Count(Log::ERR, "(.|\n)*:2(.|\n)*"), 1) << "this thread's two reads";
    release = true;
    other.join();
    m.ReadUnlock();
    m.ReadUnlock();
}

// More reading threads than the lock has slots for: the ones beyond count in the table, and a
// writer waits for every one of them, whichever way it counts.
TEST(RWMutex, WriterWaitsForReadersBeyondTheSlots) {
    RWMutex m;
    constexpr int kReaders = 80;
    std::atomic<int> reading{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&] {
            m.ReadLock();
            m.ReadLock();  // re-entry, whichever way this thread counts
            m.ReadUnlock();
            ++reading;
            while (!release)
                std::this_thread::sleep_for(1ms);
            m.ReadUnlock();
        });
    ASSERT_TRUE(Eventually([&] { return reading.load() == kReaders; }));
    for (auto& t : readers)
        EXPECT_TRUE(m.HasRWLock(t.native_handle()));
    EXPECT_FALSE(NewWriterGetsIn(m));
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        m.WriteLock();
        wrote = true;
        m.WriteUnlock();
    });
    ASSERT_TRUE(Eventually([&] { return !NewReaderGetsIn(m); }));  // the queued writer holds new readers back
    EXPECT_FALSE(wrote.load());
    release = true;
    for (auto& t : readers)
        t.join();
    writer.join();
    EXPECT_TRUE(wrote.load());
    EXPECT_TRUE(NewReaderGetsIn(m));
    EXPECT_TRUE(NewWriterGetsIn(m));
}

// Threads that read and go on, many more of them over time than there are slots, with a writer
// among them: slots are taken over from threads that no longer read, and exclusion holds.
TEST(RWMutex, SlotsPassFromThreadToThread) {
    RWMutex m;
    int shared = 0;
    std::atomic<int> torn{0};
    for (int round = 0; round < 6; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 40; ++i)
            threads.emplace_back([&, i] {
                for (int k = 0; k < 200; ++k) {
                    if ((i + k) % 17 == 0) {
                        m.WriteLock();
                        const int v = ++shared;
                        std::this_thread::yield();
                        if (shared != v)
                            ++torn;
                        m.WriteUnlock();
                    } else {
                        m.ReadLock();
                        const int v = shared;
                        std::this_thread::yield();
                        if (shared != v)
                            ++torn;
                        m.ReadUnlock();
                    }
                }
            });
        for (auto& t : threads)
            t.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(NewWriterGetsIn(m));
}
