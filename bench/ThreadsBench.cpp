// Cost of handing short jobs to the worker pool: one one-shot task from start to completion,
// and one job given straight to a pooled worker.

#include <benchmark/benchmark.h>

#include "Condition.h"
#include "Log.h"
#include "RunFunctionThread.h"
#include "ThreadPool.h"
#include "WorkThread.h"

namespace {

void Nothing(char*) {}

bool SignalJob(char* argument) {
    reinterpret_cast<Condition*>(argument)->Signal(1);
    return false;
}

void BM_OneShotTaskRoundTrip(benchmark::State& state) {
    logger.SetLogLevel(Log::NONE, false);
    Condition done;
    for (auto _ : state) {
        (new RunFunctionThread(&Nothing, nullptr, "Bench::Nothing"))->Start(&done);
        done.Wait(5000, 1);
    }
}
BENCHMARK(BM_OneShotTaskRoundTrip);

void BM_PooledWorkerJob(benchmark::State& state) {
    logger.SetLogLevel(Log::NONE, false);
    Condition done;
    ThreadPool* pool = ThreadPool::GetSingleton();
    for (auto _ : state) {
        WorkThread* worker = pool->GetThread(5000);
        worker->DoThis(&SignalJob, reinterpret_cast<char*>(&done), "Bench::SignalJob");
        done.Wait(5000, 1);
    }
}
BENCHMARK(BM_PooledWorkerJob);

}  // namespace
