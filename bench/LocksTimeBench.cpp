// Costs of the lock primitives and of the log time stamp, uncontended and with threads.

#include <benchmark/benchmark.h>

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

// The front of every log line.
void BM_LogTimeStamp(benchmark::State& state) {
    const TimeClass now(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(now.GetDateTime(true));
}
BENCHMARK(BM_LogTimeStamp);

}  // namespace
