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
    bool baselineFirst = true;
    auto timed = [](auto& run, int64_t n) {
        const auto start = Clock::now();
        run(n);
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    for (auto _ : state) {
        // The order changes every round, so that neither side always runs right after the
        // other (and pays for what the other left behind, such as queued network work).
        if (baselineFirst) {
            baselineSeconds += timed(baseline, batch);
            subjectSeconds += timed(subject, batch);
        } else {
            subjectSeconds += timed(subject, batch);
            baselineSeconds += timed(baseline, batch);
        }
        baselineFirst = !baselineFirst;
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
