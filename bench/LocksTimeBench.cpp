// Costs of the lock primitives and of the log time stamp, uncontended and with threads.

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Mutex.h"
#include "RWMutex.h"
#include "TimeClass.h"

namespace {

Mutex gMutex;
RWMutex gRWMutex;

void BM_MutexLockUnlock(benchmark::State& state) {
    for (auto _ : state) {
        gMutex.Lock();
        gMutex.Unlock();
    }
}
BENCHMARK(BM_MutexLockUnlock)->Threads(1)->Threads(4);

void BM_RWMutexReadLockUnlock(benchmark::State& state) {
    for (auto _ : state) {
        gRWMutex.ReadLock();
        gRWMutex.ReadUnlock();
    }
}
BENCHMARK(BM_RWMutexReadLockUnlock)->Threads(1)->Threads(4);

void BM_RWMutexWriteLockUnlock(benchmark::State& state) {
    for (auto _ : state) {
        gRWMutex.WriteLock();
        gRWMutex.WriteUnlock();
    }
}
BENCHMARK(BM_RWMutexWriteLockUnlock)->Threads(1);

// Read lock and unlock by 4 threads at once: RWMutex against a pthread rwlock, in one run,
// each phase timed from the start of its threads to the end of the last. RWMutex is expected
// within 2x.
template <class Op>
double TimedThreads(int threads, int64_t perThread, Op op) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            for (int64_t i = 0; i < perThread; ++i) op();
        });
    while (ready.load() != threads) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& th : pool) th.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_RWMutexReadVsPthreadRwlock(benchmark::State& state) {
    constexpr int kThreads = 4;
    constexpr int64_t kPerThread = 200000;
    RWMutex lock;
    pthread_rwlock_t plain = PTHREAD_RWLOCK_INITIALIZER;
    double subject = 0;
    double baseline = 0;
    for (auto _ : state) {
        baseline += TimedThreads(kThreads, kPerThread, [&] {
            pthread_rwlock_rdlock(&plain);
            pthread_rwlock_unlock(&plain);
        });
        subject += TimedThreads(kThreads, kPerThread, [&] {
            lock.ReadLock();
            lock.ReadUnlock();
        });
    }
    pthread_rwlock_destroy(&plain);
    const double ops = static_cast<double>(state.iterations() * kPerThread);  // per thread
    state.counters["subject_ns"] = subject / ops * 1e9;
    state.counters["baseline_ns"] = baseline / ops * 1e9;
    state.counters["ratio"] = baseline / subject;
    state.counters["target"] = 0.5;
}
BENCHMARK(BM_RWMutexReadVsPthreadRwlock)->Unit(benchmark::kMillisecond)->UseRealTime();

// The front of every log line.
void BM_LogTimeStamp(benchmark::State& state) {
    const TimeClass now(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(now.GetDateTime(true));
}
BENCHMARK(BM_LogTimeStamp);

}  // namespace
