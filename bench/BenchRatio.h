#pragma once
// A subject and its baseline timed in alternating batches inside one benchmark, so that both
// see the same machine load. Reports both rates and "ratio" = subject speed / baseline speed
// (1.0: as fast as the baseline), beside "target", the ratio the subject is expected to reach.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>

namespace benchratio {

// subject(n) and baseline(n) each do n operations. A side that returns a double gives its own
// duration in seconds (for example up to the arrival of the last of its n operations at the far
// side); otherwise the call itself is timed.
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
        if constexpr (std::is_same_v<decltype(run(n)), double>) {
            return run(n);
        } else {
            const auto start = Clock::now();
            run(n);
            return std::chrono::duration<double>(Clock::now() - start).count();
        }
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

// After Compare over a path that can lose what it carries: the rates and "ratio" become those
// of what arrived (operations sent per second times the share that the far side counted), and
// "delivered" / "baseline_delivered" give those shares. A side of which nothing arrived fails the
// benchmark by name, so that a dead path never reads as a speed.
inline void Arrived(benchmark::State& state, uint64_t subjectSent, uint64_t subjectGot, uint64_t baselineSent,
                    uint64_t baselineGot)
{
    const auto share = [](uint64_t got, uint64_t sent) {
        return sent == 0 ? 0.0 : static_cast<double>(got) / static_cast<double>(sent);
    };
    const double subjectShare = share(subjectGot, subjectSent);
    const double baselineShare = share(baselineGot, baselineSent);
    state.counters["delivered"] = subjectShare;
    state.counters["baseline_delivered"] = baselineShare;
    if (subjectGot == 0 || baselineGot == 0) {
        const std::string which = subjectGot == 0 ? (baselineGot == 0 ? "either side" : "the subject")
                                                  : "the baseline";
        state.SkipWithError(("nothing arrived from " + which + " (sent " + std::to_string(subjectSent) + " and " +
                             std::to_string(baselineSent) + ")")
                                .c_str());
        return;
    }
    const double subjectRate = state.counters["subject_per_s"] * subjectShare;
    const double baselineRate = state.counters["baseline_per_s"] * baselineShare;
    state.counters["subject_per_s"] = subjectRate;
    state.counters["baseline_per_s"] = baselineRate;
    if (baselineRate > 0)
        state.counters["ratio"] = subjectRate / baselineRate;
}

// A single path that can lose what it carries: "delivered" is the share that arrived, and a
// run in which nothing arrived fails.
inline void Arrived(benchmark::State& state, uint64_t sent, uint64_t got)
{
    state.counters["delivered"] = sent == 0 ? 0.0 : static_cast<double>(got) / static_cast<double>(sent);
    if (got == 0)
        state.SkipWithError(("nothing arrived (sent " + std::to_string(sent) + ")").c_str());
}

}  // namespace benchratio
