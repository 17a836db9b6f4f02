// Log lines per second through Log: to a file the way every logger of the system writes (each
// line opens, appends, rewrites the counter line and closes; rotation every 20000 lines), with
// the file kept open, into the in-memory cache only, and dropped below the threshold.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchRatio.h"
#include "Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

class TempLogDir {
public:
    TempLogDir()
    {
        char tmpl[] = "/tmp/tavlogbenchXXXXXX";
        const char* made = mkdtemp(tmpl);
        mPath = made != nullptr ? made : "/tmp";
    }
    ~TempLogDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(mPath, ec);
    }
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

void LinesToFile(benchmark::State& state, unsigned int extraMode)
{
    TempLogDir dir;
    {
        Log log;
        log.SetLogMode(Log::MODE_FILE | extraMode, dir.Path() + "/bench.log");
        int i = 0;
        for (auto _ : state)
            log.Write(Log::ERR, "%s connection %d closed after %d bytes", "pPlatformService::Stop()", ++i, 4096);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LogLineToFile(benchmark::State& state)
{
    LinesToFile(state, 0);
}
BENCHMARK(BM_LogLineToFile);

void BM_LogLineToFileKeepOpen(benchmark::State& state)
{
    LinesToFile(state, Log::MODE_KEEP_OPEN);
}
BENCHMARK(BM_LogLineToFileKeepOpen);

void BM_LogLineToCache(benchmark::State& state)
{
    Log log;
    log.SetLogMode(0, "");
    log.EnableCache(Log::INFO, 20, 3600);
    int i = 0;
    for (auto _ : state)
        log.Write(Log::INFO, "cached line %d", ++i);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineToCache);

void BM_LogLineBelowThreshold(benchmark::State& state)
{
    Log log;
    log.SetLogLevel(Log::ERR, false);
    int i = 0;
    for (auto _ : state)
        log.Write(Log::DEBUG1, "dropped line %d", ++i);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineBelowThreshold);

void BM_LogWriteStr2000ToFile(benchmark::State& state)
{
    TempLogDir dir;
    const std::string text(2000, 'x');
    {
        Log log;
        log.SetLogMode(Log::MODE_FILE, dir.Path() + "/str.log");
        for (auto _ : state)
            log.WriteStr(Log::ERR, text);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LogWriteStr2000ToFile);

// A log line to its file against one plain write of a line of the same length to an open
// file, in one run: the line is expected within 2x. Both files are kept open (the log with
// MODE_KEEP_OPEN); the file mode that opens the file for every line is reported beside it.
void LineVsPlainWrite(benchmark::State& state, unsigned int extraMode, double target)
{
    TempLogDir dir;
    Log log;
    log.SetLogMode(Log::MODE_FILE | extraMode, dir.Path() + "/ratio.log");
    log.SetMaxLines(1u << 30);  // no rotation inside the measurement
    const int fd = ::open((dir.Path() + "/plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    char line[160];
    const int length = std::snprintf(line, sizeof line, "12/14/2026 - 17:00:00-ERR: %s connection %d closed after %d bytes\n",
                                     "pPlatformService::Stop()", 123456, 4096);
    int i = 0;
    benchratio::Compare(
        state, target, 64,
        [&](int64_t n) {
            for (int64_t k = 0; k < n; ++k)
                log.Write(Log::ERR, "%s connection %d closed after %d bytes", "pPlatformService::Stop()", ++i, 4096);
        },
        [&](int64_t n) {
            for (int64_t k = 0; k < n; ++k)
                if (::write(fd, line, static_cast<size_t>(length)) != length) state.SkipWithError("write failed");
        });
    ::close(fd);
    state.SetItemsProcessed(state.iterations() * 64);
}

void BM_LogLineKeepOpenVsPlainWrite(benchmark::State& state)
{
    LineVsPlainWrite(state, Log::MODE_KEEP_OPEN, 0.5);
}
BENCHMARK(BM_LogLineKeepOpenVsPlainWrite);

void BM_LogLineOpenPerLineVsPlainWrite(benchmark::State& state)
{
    LineVsPlainWrite(state, 0, 0.0);
}
BENCHMARK(BM_LogLineOpenPerLineVsPlainWrite);

} // namespace
