// The root daemon TavoriaPlatform: answers "--version", ends older copies of itself, moves a
// legacy platform root into place and hands the main thread to the service host, which ends the
// process from its stop sequence.
//
// Exit status: 1 after "--version"; 2 when the start cannot go on (not root, no VPN adapter,
// no packet interceptor); 0 after a normal stop.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "BaseOsUtils.h"
#include "CertificateInfo.h"
#include "DnsInfo.h"
#include "Log.h"
#include "OsUtils.h"
#include "ProcessManager.h"
#include "ProtocolDecoders.h"
#include "pPlatformService.h"
#include "tav_build_info.h"

namespace {

constexpr int kExitVersion = 1;
constexpr int kExitStartFailed = 2;

// The static set-up: the daemon's message types, before main runs.
const bool gDecodersRegistered = [] {
    RegisterProtocolDecoders();
    return true;
}();

int PrintVersion() {
    std::printf("Build = %s\nDate = %s\nGit = %s\n", TAV_VERSION_TEXT, TAV_BUILD_DATE, TAV_SOURCE_COMMIT);
    std::printf("Build target = Public\n");
    CertificateInfo::SslInit();
    std::printf("OpenSSL %s\n", OpenSSL_version(OPENSSL_FULL_VERSION_STRING));
    std::printf("FIPS Enabled: %s\n", EVP_default_properties_is_fips_enabled(nullptr) ? "Yes" : "No");
    std::fflush(stdout);
    return kExitVersion;
}

std::string ProgramName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

}  // namespace

int main(int argc, char** argv) {
    (void)gDecodersRegistered;
    // Children are never left as zombies; the process starters wait for theirs with the default
    // disposition in place.
    OsUtils::Signal(SIGCHLD, SIG_IGN);
    OsUtils::Signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) return PrintVersion();

    // Until the start sequence sets up the log files, the process log writes to standard output.
    logger.SetLogMode(Log::MODE_CONSOLE | Log::MODE_FLUSH, "");
    const std::string name = ProgramName(argv[0]);
    const unsigned int me = static_cast<unsigned int>(::getpid());
    for (const ProcessInfo& process : ProcessManager::ListProcesses(name)) {
        if (process.GetFilename() != name || process.GetPid() == me) continue;
        logger.Write(Log::EVENT, "%s,%d: There is a %s already running as pid %d that will be killed", __FILE__,
                     __LINE__, name.c_str(), static_cast<int>(process.GetPid()));
        ProcessManager::KillDuplicateProcesses(true);
    }
    logger.Write(Log::EVENT, "%s,%d: Started TavoriaPlatform service pid %d", __FILE__, __LINE__, static_cast<int>(me));
    // An earlier daemon that died together with its watchdog left the system DNS on 127.0.0.1,
    // where nobody answers until this start binds port 53: it is given back first. A watchdog
    // still running gives it back itself when the start ends it.
    if (ProcessManager::NumberRunning("Nimbrel") == 0) DnsInfo::GetSingleton()->_RestoreLeftOverride();
    BaseOsUtils::MovePlatformRoot();
    pPlatformService::Start(argv[0], false, true);
    BaseOsUtils::Exiting = true;
    return kExitStartFailed;
}
