// The daemon's start sequence: every part of the daemon started in a fixed order, each step
// timed in the process log.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <exception>
#include <string>

#include "AccountInfo.h"
#include "AuditMessage.h"
#include "BaseMessage.h"
#include "BaseOsUtils.h"
#include "CertificateInfo.h"
#include "Condition.h"
#include "DeviceServicesHost.h"
#include "WebDeviceServicesHost.h"
#include "DNSPacket.h"
#include "DnsCap.h"
#include "Firewall.h"
#include "HttpClient.h"
#include "InterceptThread.h"
#include "Log.h"
#include "MutexLocker.h"
#include "MacOSDevice.h"
#include "NetworkAdapter.h"
#include "OsUtils.h"
#include "PacketIntercept.h"
#include "PoolClient.h"
#include "ProcessManager.h"
#include "RegistryRequest.h"
#include "RunFunctionThread.h"
#include "SIEM_Connection_Request.h"
#include "SecureName.h"
#include "Services.h"
#include "SslSocket.h"
#include "SvcStatusUpdate.h"
#include "ThreadPool.h"
#include "UserTree.h"
#include "VpnSender.h"
#include "pClientServices.h"
#include "pPlatformService.h"
#include "tav_build_info.h"

TimeClass pPlatformService::mStartTime;
SvcStatusUpdate* pPlatformService::mStatusUpdater = nullptr;
Mutex pPlatformService::sleepWakeMutex;
bool pPlatformService::mShouldSleep = false;
bool pPlatformService::mIsSleeping = false;
bool pPlatformService::mIsActivationApp = false;
std::atomic<int> pPlatformService::mPendingSignal{0};

namespace {

using Clock = std::chrono::steady_clock;

// The program start and the previous step line; only the step timing uses them.
const Clock::time_point start = Clock::now();
Clock::time_point last = start;

long long MsSince(Clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

void StepLine(const char* step) {
    const std::string text = std::string("[") + step + "] Last took " + std::to_string(MsSince(last)) +
                             "ms , Total Elapsed " + std::to_string(MsSince(start)) + "ms\n";
    logger.Write(Log::EVENT, "%s", text.c_str());
    last = Clock::now();
}

const std::string& Hive() { return BaseOsUtils::GetDefaultHKey(); }
constexpr const char* kMainKey = BaseOsUtils::ConnectionSettingsKey;
constexpr const char* kServiceKey = BaseOsUtils::ServiceSettingsKey;

std::string AfterLastSlash(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Settings files of a version before 4 start again from the defaults. The file lies in the
// user's folder: it is removed, and the new one handed to root, through the safe path facility.
void ResetOldSettings() {
    unsigned int version = 0;
    BaseOsUtils::GetRegistryULong(Hive(), kMainKey, "ConfigVersion", version, 0);
    if (version > 3) return;
    const std::string path = BaseOsUtils::GetDefaultRegistryFileLocation();
    if (path.empty()) return;
    UserTree::Unlink(path);
    BaseOsUtils::SetRegistryULong(Hive(), kMainKey, "ConfigVersion", 4);
    UserTree::Lchown(path, 0, 0);
    if (UserTree::Fd fd = UserTree::OpenFile(path, O_RDONLY | O_NOFOLLOW); fd.Get() >= 0) ::fchmod(fd.Get(), 0644);
    UserTree::Lchown(path + ".lck", 0, 0);
}

void LogBanner(const std::string& programPath) {
    int major = 0, minor = 0;
    std::string osText;
    OsUtils::GetOsVersion(major, minor, osText);
    const std::string banner = "\n\n****** Starting id: " + std::to_string(::getpid()) + " " + AfterLastSlash(programPath) +
                               " on OSX " + std::to_string(major) + "." + std::to_string(minor) + " (" + osText +
                               ") " + " ******\n Version: " + TAV_VERSION_TEXT + " Built on " + TAV_BUILD_DATE +
                               "\n Git: " + TAV_SOURCE_COMMIT + "\n Exportable outside US\n\n";
    logger.Write(Log::EVENT, "%s", banner.c_str());
}

void KillOlderCopies(const std::string& programPath) {
    const std::string name = AfterLastSlash(programPath);
    if (name.empty()) return;
    const unsigned int me = static_cast<unsigned int>(::getpid());
    for (const ProcessInfo& process : ProcessManager::ListProcesses(name)) {
        logger.Write(Log::INFO, "Kill %s? %d %d", name.c_str(), static_cast<int>(process.GetPid()), static_cast<int>(me));
        if (process.GetPid() == me) continue;
        OsUtils::System("kill -SIGKILL " + std::to_string(process.GetPid()), false, 500);
        logger.Write(Log::ERR, "Terminating: %d", static_cast<int>(process.GetPid()));
    }
}

}  // namespace

void pPlatformService::Start(const std::string& programPath, bool, bool runInline) {
    static bool _startedFlg = false;
    static bool _networkMonitorEnabled = false;

    if (bRunning) {
        logger.Write(Log::ERR,
                     "pPlatformService::Start was called when the platform was already running.  Returning from this start");
        return;
    }
    ResetOldSettings();
    SetInitialLogging(false);
    mStartTime = TimeClass(0);
    BaseOsUtils::SetRegistryULong(Hive(), kMainKey, "StartTimestamp", static_cast<unsigned int>(::time(nullptr)));

    logger.Write(Log::EVENT, "Starting TavoriaOne Platform Service");
    {
        MutexLocker files(&auditLogger.FileMutex());
        files.Lock(&auditLogger.ConsoleMutex());
        auditLogger.SetNoHeading(true);
        auditLogger.WriteStr(Log::AUDIT, "--------------------");
        auditLogger.SetNoHeading(false);
    }
    AuditMessage("Platform", TimeClass(0), "", "", "Starting SecurityPlatform").LogMessage(auditLogger);
    SetMessageLogging();

    if (_startedFlg) {
        logger.Write(Log::ERR, "pPlatformService::Start has been called multiple times, should just call once.");
        return;
    }
    _startedFlg = true;
    CertificateInfo::SslInit();
    // Certificate validation (the fingerprint checks, the registrar's registry and certificates),
    // the top-level names and the address blocks reach the registry web service through this
    // client from here on.
    RegistryRequest::InstallRegistryClient();

    StepLine("NewWebService (starting from pPlatformService)");
    pClientServices* clientServices = pClientServices::GetSingleton();
    // The web API comes up first (it answers NOTREADY until the start is done): its host is the
    // one that the service hooks install again below.
    WebDeviceServicesHost::Install();
    clientServices->StartPreTavSvcs();

    unsigned int developer = 0;
    BaseOsUtils::GetRegistryULong(Hive(), kMainKey, "Developer", developer, 0);
    if (developer == 0) BaseOsUtils::SetRegistryString(Hive(), kMainKey, "LogLevel", "ERR");
    Services().SetDeviceType();
    SetMaximumThreads();
    BaseOsUtils::SetRegistryULong(Hive(), kServiceKey, "UpdatesReadyToBeInstalled", 0);
    LogBanner(programPath);
    KillOlderCopies(programPath);

    if (::geteuid() != 0) {
        logger.Write(Log::ERR, "not running as root!\n");
        return;
    }
    HttpClient::ReplaceCAFile();
    NetworkAdapter::HasTunDevice();

    StepLine("InitNet");
    PoolClient::InitNet();
    StepLine("InitFirewall");
    (new RunFunctionThread(&InitFirewall, nullptr, "pPlatormService::InitFirewall"))->Start(nullptr);
    // The device facts of the security-event records come from OS tools that can take minutes
    // (an update check among them). Gathered here on a worker, so that the first record of a
    // connection does not gather them on the thread that is setting the connection up.
    (new RunFunctionThread([](char*) { SIEM_Connection_Request::GetDeviceData(); }, nullptr,
                           "DeviceMetadata"))->Start(nullptr);
    StepLine("CheckCache");
    AccountInfo::CheckCacheVersion();
    StepLine("GetPrivateAddressBlocks");
    BaseOsUtils::GetVpnPrivateAddressBlocks();

    StepLine("StartPacketIntercept");
    PacketIntercept* intercept = nullptr;
    try {
        intercept = PacketIntercept::GetSingleton(true);
    } catch (const std::exception& e) {
        // Without the interceptor nothing can run: the daemon ends (with a failure status).
        logger.Write(Log::FATAL, "pPlatformService::Start - no packet interceptor: %s", e.what());
        return;
    }
    ConnectServiceHooks();
    // The interceptor lives until the process ends; its thread object never destroys it.
    auto* interceptThread = new InterceptThread(intercept);
    interceptThread->GetInstance();
    interceptThread->Start();

    StepLine("StartDnsCap");
    (new RunFunctionThread(&DnsCap::StartCap, nullptr, "DnsCap::StartCap"))->Start(nullptr);
    if (!_networkMonitorEnabled) {
        MacOSDevice::MonitorNetworkChange();
        _networkMonitorEnabled = true;
        StepLine("Starting MonitorNetworkChange");
    }
    SecureName::GetTopLevelNames();

    StepLine("Check Certificates");
    clientServices->mLoadingStatus = pClientServices::kStartupInProcess;
    StepLine("VpnAdapter?");
    if (!NetworkAdapter::VpnAdapterIsValid()) {
        logger.Write(Log::ERR, "pPlatformService::Start - VPN Adapter is not valid, exiting Sorvane");
        return;
    }
    StepLine("clientServices->Startup()");
    clientServices->Startup();
    StepLine("CreateSvcStatusUpdate");
    mStatusUpdater = new SvcStatusUpdate(intercept);
    mStatusUpdater->GetInstance();

    std::set<SecureName> names;
    clientServices->GetMyNames(names);
    DNSPacket::PutPersonalNames(names);
    AccountInfo::ClearExtraneousAccounts(names);

    StepLine("StartVpnSender");
    VpnSender::GetSingleton()->Start();
    StepLine("StartSvcStatusUpdate");
    mStatusUpdater->Start();
    (new RunFunctionThread(&AsyncInit, nullptr, "PlatformService::AsncInit"))->Start(nullptr);

    StepLine("Adding Interrupt Signals");
    // Installed directly rather than through the signal registry: the registry sets its
    // signals to their defaults in this process around every child start, and a stop request
    // in that window would end the daemon without its stop sequence. A child's exec resets
    // handled signals by itself.
    struct sigaction action {};
    action.sa_handler = &InterruptApplication;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    SslSocket::mExportEncryptByteLimit = 0x2CC0000;
    SslSocket::mExportDecryptByteLimit = 0x2CC0000;
    StepLine(" *********** Running Tavoria Platform *********** ");
    bRunning = true;
    gPlatformReady = true;
    gPlatformReadyCond.Signal(1);

    if (runInline) {
        SorvaneRun();
    } else {
        (new RunFunctionThread([](char*) { SorvaneRun(); }, nullptr, "SorvaneThread"))->Start(nullptr);
    }
}

void pPlatformService::ConnectServiceHooks() {
    DeviceServicesHost::InstallDeviceHooks();
    // The daemon's host also brings the local web API up and down with client services.
    WebDeviceServicesHost::Install();
}

void pPlatformService::SetInitialLogging(bool toConsole) {
    const std::string name = ProcessManager::GetMyProcessName();
    Log::SetUpDaemonLoggers(name);
    if (toConsole) logger.SetLogMode(Log::MODE_CONSOLE, "");
}

void pPlatformService::SetMaximumThreads() {
    if (!BaseOsUtils::CheckRegistryValExists(Hive(), kMainKey, "MaxThreads")) return;
    unsigned int threads = 40;
    BaseOsUtils::GetRegistryULong(Hive(), kMainKey, "MaxThreads", threads, 40);
    ThreadPool::numberOfThreads = threads;
}

void pPlatformService::CheckMessageLogging(mtype::MessageGroup group, const char* name) {
    std::string value;
    BaseOsUtils::GetRegistryString(Hive(), kServiceKey, name, value, "none");
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool print = value == "print";
    const bool track = print || value == "track";
    BaseMessage::EnableMessageLog(group, track, print);
}

void pPlatformService::SetMessageLogging() {
    for (int group = mtype::kFirstMessageGroup; group <= mtype::kLastMessageGroup; ++group)
        CheckMessageLogging(static_cast<mtype::MessageGroup>(group), BaseMessage::gMessageGroupNames[group]);
}

void pPlatformService::InitFirewall(char*) {
    {
        MutexLocker lock(&Firewall::commandMutex);
        Firewall::Init();
        Firewall::Enable();
    }
    pClientServices::_StartVpnListener();
}

void pPlatformService::AsyncInit(char*) {
    pClientServices::GetSingleton()->AsyncInit();
    (new RunFunctionThread(&pClientServices::AsyncCollectAndSendMetadata, nullptr, "pPlatformService::AsyncInit"))
        ->Start(nullptr);
}
