// Log lines per second through Log: to a file the way every logger of the system writes (each
// line opens, appends, rewrites the counter line and closes; rotation every 20000 lines), with
// the file kept open, into the in-memory cache only, and dropped below the threshold.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Log.h"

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

} // namespace
