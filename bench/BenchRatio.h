#pragma once
// A subject and its baseline timed in alternating batches inside one benchmark, so that both
// see the same machine load. Reports both rates and "ratio" = subject speed / baseline speed
// (1.0: as fast as the baseline), beside "target", the ratio the subject is expected to reach.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace benchratio {

// subject(n) and baseline(n) each do n operations.
template <class Subject, class Baseline>
void Compare(benchmark::State& state, double target, int64_t batch, Subject&& subject, Baseline&& baseline)
{
    using Clock = std::chrono::steady_clock;
    double subjectSeconds = 0;
    double baselineSeconds = 0;
    int64_t ops = 0;
    subject(batch);  // warm both up before the first timed batch
    baseline(batch);
    for (auto _ : state) {
        auto t0 = Clock::now();
        baseline(batch);
        auto t1 = Clock::now();
        subject(batch);
        auto t2 = Clock::now();
        baselineSeconds += std::chrono::duration<double>(t1 - t0).count();
        subjectSeconds += std::chrono::duration<double>(t2 - t1).count();
        ops += batch;
    }
    if (ops == 0 || subjectSeconds <= 0 || baselineSeconds <= 0)
        return;
    state.counters["subject_per_s"] = static_cast<double>(ops) / subjectSeconds;
    state.counters["baseline_per_s"] = static_cast<double>(ops) / baselineSeconds;
    state.counters["ratio"] = baselineSeconds / subjectSeconds;
    state.counters["target"] = target;
}

}  // namespace benchratio
