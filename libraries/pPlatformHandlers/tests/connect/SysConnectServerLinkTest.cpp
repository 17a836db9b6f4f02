// The connect-server link against the connect-server double over real TLS: the login, every
// reply code, the server check, the failure count, the blocked state, the manager's sharing of
// one socket between two names of one account, the cache-update exchange, and a set-up request
// relayed from one device to another.
//
//   [dev ns: links]   198.18.34.2 ---veth--- 198.18.34.1 [svc ns: double :443]
//   [dev2 ns: links]  198.18.36.2 ---veth--- 198.18.36.1 [svc ns]
//   [dev ns]          198.18.35.2 ---veth--- 198.18.35.1 [bad ns: openssl s_server :443]

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "AppState.h"
#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "CSSocketManager.h"
#include "CertStore.h"
#include "ClientServicesHost.h"
#include "ConnectLinkHost.h"
#include "ConnectServerDouble.h"
#include "InitiateConnection.h"
#include "IpDestination.h"
#include "KeyFileStore.h"
#include "LinkParams.h"
#include "LogCapture.h"
#include "MutexLocker.h"
#include "PkiStores.h"
#include "ProtocolDecoders.h"
#include "TestSupport.h"
#include "mtype.h"
#include "pCSSocket.h"
#include "pClientServices.h"
#include "pPlatformService.h"

namespace {

using namespace testsupport;

const std::string kSvcAddress = "198.18.34.1";
const std::string kDevAddress = "198.18.34.2";
const std::string kBadAddress = "198.18.35.1";
const std::string kBadDevAddress = "198.18.35.2";
const std::string kSvc2Address = "198.18.36.1";
const std::string kDev2Address = "198.18.36.2";
const std::string kBob = "laptop.bob.acme.tcom";
const std::string kLaptop = testbedpki::kAliceLaptopName;
const std::string kPhone = "phone.alice.acme.tcom";
const std::string kConnect = testbedpki::kConnectName;

// Records what the link asks of the later parts of the daemon.
class RecordingHost : public ConnectLinkHost {
public:
    bool ConnectionAllowed(const std::string&, const std::string&) override { return true; }
    void HandleInitiateConnection(InitiateConnection& request, pCSSocket*, const tav::IPAddr& source, bool) override {
        std::lock_guard<std::mutex> g(mMutex);
        mRequests.push_back(request.myCommonName + " " + request.requestedPeerName + " from " + source.GetStr());
    }
    void CheckCallBack(const std::string& peer, const tav::IPAddr&, int code) override {
        std::lock_guard<std::mutex> g(mMutex);
        mCallBacks.push_back(peer + " " + std::to_string(code));
    }
    std::vector<std::string> Requests() { return Get(mRequests); }
    std::vector<std::string> CallBacks() { return Get(mCallBacks); }
    void DisconnectIdentityVpns(const SecureName& name) override { Add(mDisconnected, name); }
    void ReconnectVpns(const SecureName& name, bool) override { Add(mReconnected, name); }
    void ProcessRevokeSecureNames(const std::set<SecureName>& names) override {
        for (const auto& n : names) Add(mRevoked, n);
    }
    std::vector<std::string> Disconnected() { return Get(mDisconnected); }
    std::vector<std::string> Reconnected() { return Get(mReconnected); }
    std::vector<std::string> Revoked() { return Get(mRevoked); }
    void Clear() {
        std::lock_guard<std::mutex> g(mMutex);
        mDisconnected.clear();
        mReconnected.clear();
        mRevoked.clear();
    }

private:
    void Add(std::vector<std::string>& to, const SecureName& name) {
        std::lock_guard<std::mutex> g(mMutex);
        to.push_back(name);
    }
    std::vector<std::string> Get(const std::vector<std::string>& from) {
        std::lock_guard<std::mutex> g(mMutex);
        return from;
    }
    std::mutex mMutex;
    std::vector<std::string> mDisconnected, mReconnected, mRevoked, mRequests, mCallBacks;
};

using Bytes = std::vector<unsigned char>;

// A piece of a hand-written block: raw bytes, or a text with its NUL.
struct Piece {
    Piece(std::initializer_list<unsigned char> raw) : bytes(raw) {}
    Piece(const char* text) : bytes(text, text + std::char_traits<char>::length(text) + 1) {}
    Piece(const Bytes& b) : bytes(b) {}
    Bytes bytes;
};

Bytes Join(std::initializer_list<Piece> pieces) {
    Bytes out;
    for (const Piece& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

// A packed time of s seconds and no microseconds.
Piece Seconds(unsigned char s) { return {s, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

std::string Hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

Bytes FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RecordingRevoker : public ClientServicesHost {
public:
    void OpenConnection(const SecureName&) override {}
    void RevokeSecureNames(const std::set<SecureName>& names) override {
        std::lock_guard<std::mutex> g(mMutex);
        for (const auto& n : names) mRevoked.push_back(n);
    }
    std::vector<std::string> Revoked() {
        std::lock_guard<std::mutex> g(mMutex);
        return mRevoked;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mRevoked;
};

// A program started in a namespace, killed with its process group at the end.
class Spawned {
public:
    Spawned(const NetNs& ns, const std::string& command, const std::string& outputFile) {
        mPid = ::fork();
        if (mPid == 0) {
            ::setsid();
            const int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            const std::string cmd = "exec " + command;
            ::execlp("ip", "ip", "netns", "exec", ns.Name().c_str(), "sh", "-c", cmd.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~Spawned() {
        if (mPid <= 0) return;
        ::kill(-mPid, SIGKILL);
        int status = 0;
        while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

private:
    pid_t mPid = -1;
};

struct World {
    TempDir dir;
    std::string pki = dir.Path() + "/pki";
    TempHome home;
    NetNs svc;
    NetNs dev;
    NetNs bad;
    Veth link{svc, kSvcAddress, dev, kDevAddress};
    Veth badLink{bad, kBadAddress, dev, kBadDevAddress};
    NetNs dev2;
    Veth link2{svc, kSvc2Address, dev2, kDev2Address};
    std::unique_ptr<ConnectServerDouble> server;

    void Start() {
        MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + pki + "' 2>&1");
        server = std::make_unique<ConnectServerDouble>(pki, svc);
        BaseOsUtils::SetDefaultHKey(home.Path() + "/settings.ini");
        const std::string keys = dir.Path() + "/keystore";
        std::filesystem::create_directories(keys);
        std::filesystem::permissions(keys, std::filesystem::perms::owner_all);
        platform::KeyFileStore::SetDirectory(keys);
        std::string error;
        if (!testbedpki::InstallStores(pki, "id-alice-laptop", kLaptop, 0, error)) throw std::runtime_error(error);
        AddIdentity("id-alice-phone", kPhone);
        AddIdentity("id-bob-laptop", kBob);
        // The second device reaches the double's first address through its own link.
        dev2.MustExec("ip route add 198.18.34.0/24 via " + kSvc2Address);
        RegisterProtocolDecoders();
    }
    // A second identity of the account in "Tavoria-My", with its key.
    void AddIdentity(const std::string& file, const std::string& name) {
        FILE* f = std::fopen((pki + "/" + file + ".pem").c_str(), "r");
        if (f == nullptr) throw std::runtime_error("no " + file);
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        if (x == nullptr || !CertStore::SaveCertToStore(CertStore::kMyStore, x)) throw std::runtime_error("cert");
        X509_free(x);
        f = std::fopen((pki + "/" + file + ".key").c_str(), "r");
        EVP_PKEY* key = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
        if (f != nullptr) std::fclose(f);
        if (key == nullptr || !CertStore::SavePrivateKey(key, name, 0, false, nullptr, nullptr))
            throw std::runtime_error("key");
        EVP_PKEY_free(key);
    }
    ~World() {
        server.reset();
        Socket::WaitOnCloseAllSockets(10000);
        platform::KeyFileStore::SetDirectory("");
        BaseOsUtils::SetDefaultHKey("");
    }
};
World* gWorld = nullptr;
std::string gSetUpError;

// One reference of a socket, closed and released at the end.
struct Held {
    explicit Held(pCSSocket* s) : socket(s) { socket->GetInstance(); }
    ~Held() {
        socket->CloseSocket();
        BaseThread::ReleaseInstance(socket, "");
    }
    pCSSocket* operator->() const { return socket; }
    pCSSocket* socket;
};

class SysConnectServerLink : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (!CanUseNamespaces()) return;
        try {
            gWorld = new World;
            gWorld->Start();
        } catch (const std::exception& e) {
            gSetUpError = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete gWorld;
        gWorld = nullptr;
    }

protected:
    void SetUp() override {
        if (gWorld == nullptr) GTEST_SKIP() << "needs root and network namespaces";
        ASSERT_TRUE(gSetUpError.empty()) << gSetUpError;
        gWorld->server->SetControl("{}");
        mOldLevel = logger.GetLogLevel();
        logger.SetLogLevel(Log::INFO, false);
        ConnectLinkHost::Set(&mHost);
        // Sockets open only from the device namespaces: a reopen task elsewhere finds no network.
        AppState::SetNetworkConnection(false);
        pCSSocket::ZeroAllConnectFailures();
        Locate(kSvcAddress);
    }
    void TearDown() override {
        ConnectLinkHost::Set(nullptr);
        if (gWorld != nullptr) logger.SetLogLevel(mOldLevel, false);
    }

    static ConnectServerDouble& Double() { return *gWorld->server; }
    // Where the link finds "connect.acme.tcom".
    static void Locate(const std::string& address) {
        tav::IPAddr a;
        a.Put(address);
        MutexLocker lock(&pCSSocket::gConnectFailuresMutex);
        pCSSocket::gCSLocationMap[kConnect] = a;
    }
    static uint32_t Failures(const std::string& name) {
        MutexLocker lock(&pCSSocket::gConnectFailuresMutex);
        const auto it = pCSSocket::gConnectFailures.find(SecureName(name));
        return it == pCSSocket::gConnectFailures.end() ? 0 : it->second;
    }
    // A new link of alice's laptop, started from the device namespace.
    static pCSSocket* StartLink(const std::string& name = kLaptop, const NetNs* ns = nullptr) {
        pCSSocket* socket = nullptr;
        (ns != nullptr ? *ns : gWorld->dev).RunOnThread([&] {
            socket = new pCSSocket(false, false, LinkParams(name, 0, kConnect, nullptr));
            socket->GetInstance();
            socket->Connect();
        });
        return socket;
    }
    // Identities of the client-services instance (kept for the rest of the process).
    static void AddIdentities(const std::vector<std::string>& names) {
        pClientServices* services = pClientServices::GetSingleton();
        services->mIdentitiesLock.WriteLock();
        for (const std::string& n : names)
            if (services->mIdentities.count(SecureName(n)) == 0)
                services->mIdentities[SecureName(n)] = services->NewIdentityInfo(SecureName(n));
        services->mIdentitiesLock.WriteUnlock();
    }
    static std::vector<std::string> Blocked() {
        std::vector<std::string> names;
        BaseOsUtils::GetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), pCSSocket::kConnectionKey,
                                            pCSSocket::kBlockedValue, names, {});
        return names;
    }

    RecordingHost mHost;
    Log::LOG_LEVEL mOldLevel = Log::ERR;
};

TEST_F(SysConnectServerLink, TheLoginReachesTheDoubleAndEveryReplyCodeIsCarriedOut) {
    enum Outcome { kLoggedIn, kEnded, kKept };
    struct Case {
        const char* name;
        std::string ack;
        Outcome outcome;
        std::vector<std::string> reconnected, disconnected, revoked;
        std::string logLine;  // a line the reply writes (a regular expression)
    } cases[] = {
        {"connected, three names", R"({"code": 0, "names": ["Tablet.Alice.acme.tcom", "laptop.alice.acme.tcom", "phone.alice.acme.tcom"]})",
         kLoggedIn, {"laptop.alice.acme.tcom", "phone.alice.acme.tcom", "tablet.alice.acme.tcom"}, {}, {},
         "pCSSocket::HandleClientConnectAck_CONNECTED called for \\[tablet.alice.acme.tcom\\]"},
        {"connected, no names", R"({"code": 0, "names": []})", kLoggedIn, {kLaptop}, {}, {},
         "pCSSocket::HandleClientConnectAck_CONNECTED called for \\[laptop.alice.acme.tcom\\]"},
        {"version refused", R"({"code": 2})", kKept, {}, {}, {}, ".*: VERSION_ERROR"},
        {"name revoked", R"({"code": 3, "names": ["laptop.alice.acme.tcom"]})", kKept, {}, {}, {kLaptop},
         ".* NAME_REVOKED: laptop.alice.acme.tcom "},
        {"connect error", R"({"code": 4})", kEnded, {}, {}, {}, ".*: CONNECT_ERROR"},
        {"database error", R"({"code": 5})", kEnded, {}, {}, {}, ".*: DATABASE_ERROR"},
        {"name blocked", R"({"code": 6})", kKept, {}, {kLaptop}, {}, ".*: NAME_BLOCK"},
        {"unknown code", R"({"code": 9})", kEnded, {}, {}, {},
         "pCSSocket::HandleClientConnectAck from connect.acme.tcom: UNKNOWN:9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mHost.Clear();
        Double().SetControl(std::string(R"({"ack": )") + c.ack + "}");
        const size_t logins = Double().Received(mtype::ClientConnect, kLaptop).size();
        LogCapture log;
        Held link(StartLink());
        ASSERT_TRUE(WaitFor([&] { return Double().Received(mtype::ClientConnect, kLaptop).size() > logins; }, 60000))
            << Double().Messages();
        const std::string login = Double().Received(mtype::ClientConnect, kLaptop).back();
        EXPECT_NE(login.find(R"("fields": {"mVersion": "1.12.0", "mArchitecture": 5)"), std::string::npos) << login;
        ASSERT_TRUE(WaitFor([&] { return log.Count(Log::ERR, c.logLine) + log.Count(Log::EVENT, c.logLine) > 0; },
                            60000));
        switch (c.outcome) {
            case kLoggedIn:
                ASSERT_TRUE(WaitFor([&] { return !link->AwaitingConnectAck(); }, 60000));
                EXPECT_TRUE(link->IsAccepted());
                EXPECT_TRUE(link->IsValid());
                EXPECT_EQ(mHost.Reconnected(), c.reconnected);
                break;
            case kEnded:
                EXPECT_TRUE(WaitFor([&] { return !link->IsValid() && link->mLost.load(); }, 60000));
                EXPECT_FALSE(link->IsAccepted());
                break;
            case kKept:
                EXPECT_TRUE(link->IsValid());
                EXPECT_TRUE(link->AwaitingConnectAck());
                EXPECT_FALSE(link->IsAccepted());
                break;
        }
        EXPECT_EQ(mHost.Disconnected(), c.disconnected);
        EXPECT_EQ(mHost.Revoked(), c.revoked);
        // A good server check clears the count.
        EXPECT_EQ(Failures(kLaptop), 0u);
    }
    EXPECT_FALSE(pClientServices::GetSingleton()->mVersionAccepted.load());
}

TEST_F(SysConnectServerLink, ReconnectSaysGoodbyeEndsTheLinkAndAsksForANewOne) {
    Double().SetControl(R"({"ack": {"code": 1, "reconnect": {"address": "198.18.34.9", "port": 443, "host": "connect2.acme.tcom"}}})");
    const size_t goodbyes = Double().Received(mtype::Disconnect, kLaptop).size();
    LogCapture log;
    Held link(StartLink());
    ASSERT_TRUE(WaitFor([&] { return Double().Received(mtype::Disconnect, kLaptop).size() > goodbyes; }, 60000))
        << Double().Messages();
    EXPECT_TRUE(WaitFor([&] { return !link->IsValid(); }, 60000));
    EXPECT_EQ(log.Count(Log::ERR, ".*: RECONNECT connect2.acme.tcom"), 1);
    // The manager's reopen task runs; without a network it gives up after its wait.
    EXPECT_TRUE(WaitFor([&] { return log.Count(Log::EVENT, "CSSocketManager::OpenSocket: failed waiting on Network State.*") == 1; },
                        60000));
}

TEST_F(SysConnectServerLink, ABlockedLoginIsStoredAndShownOnceWithinSixSeconds) {
    Double().SetControl(R"({"ack": {"code": 0, "blocked": true}})");
    LogCapture log;
    for (int round = 0; round < 2; ++round) {
        Held link(StartLink());
        ASSERT_TRUE(WaitFor([&] { return !link->AwaitingConnectAck(); }, 60000));
        // A blocked name is stored, and its VPNs go instead of being set up again.
        EXPECT_EQ(Blocked(), std::vector<std::string>{kLaptop});
        // Newly blocked only the first time: the dialog is shown once.
        EXPECT_EQ(log.Count(Log::ERR, ".*- \\[laptop.alice.acme.tcom\\] is newly \\[blocked\\]\\."), 1);
    }
    EXPECT_EQ(mHost.Disconnected(), (std::vector<std::string>{kLaptop, kLaptop}));
    EXPECT_TRUE(mHost.Reconnected().empty());
    EXPECT_EQ(log.Count(Log::EVENT, "issuing blocked alert in .*"), 1);
    // Unblocked again: the name leaves the list.
    Double().SetControl(R"({"ack": {"code": 0, "blocked": false}})");
    Held link(StartLink());
    ASSERT_TRUE(WaitFor([&] { return !link->AwaitingConnectAck(); }, 60000));
    EXPECT_TRUE(Blocked().empty());
    EXPECT_EQ(log.Count(Log::ERR, ".*- \\[laptop.alice.acme.tcom\\] is newly \\[unblocked\\]\\."), 1);
    // The address the link used is the service-location cache entry.
    std::string address;
    BaseOsUtils::GetRegistryString(BaseOsUtils::GetDefaultHKey(),
                                   std::string(IpDestination::kSrvLocationsKey) + kConnect + "\\_tcs._tcp", "IPAddress",
                                   address, "");
    EXPECT_EQ(address, kSvcAddress);
}

TEST_F(SysConnectServerLink, AServerWithoutTheConnectionUsageOrOfAnotherNameIsRefusedAndCounted) {
    for (const std::string file : {"wrong-usage", "wrong-cn"}) {
        SCOPED_TRACE(file);
        const std::string out = gWorld->dir.Path() + "/s_server." + file;
        const std::string p = gWorld->pki + "/";
        Spawned server(gWorld->bad,
                       "openssl s_server -quiet -accept 443 -cert " + p + file + ".pem -key " + p + file +
                           ".key -cert_chain " + p + "registrar-chain.pem -CAfile " + p + "platform-ca.pem -Verify 2",
                       out);
        ASSERT_TRUE(WaitFor([&] { return gWorld->bad.Exec("ss -ltn | grep -q ':443 '").status == 0; }, 20000));
        Locate(kBadAddress);
        const uint32_t before = Failures(kLaptop);
        Held link(StartLink());
        ASSERT_TRUE(WaitFor([&] { return Failures(kLaptop) == before + 1; }, 60000));
        EXPECT_TRUE(WaitFor([&] { return !link->IsValid(); }, 60000));
        EXPECT_FALSE(link->IsAccepted());
        EXPECT_EQ(Failures(kLaptop), before + 1);
    }
}

TEST(ConnectServerBackOff, TheWaitGrowsWithTheFailuresInARow) {
    const struct {
        uint32_t failures;
        long long waitMs;
    } table[] = {{0, 2000}, {4, 2000}, {5, 30000}, {9, 30000}, {10, 60000}, {14, 60000}, {15, 90000}, {49, 270000},
                 {50, 300000}, {1000, 300000}};
    for (const auto& row : table) EXPECT_EQ(pCSSocket::ReconnectDelayMs(row.failures), row.waitMs) << row.failures;

    const std::string name = "backoff.alice.acme.tcom";
    auto* socket = new pCSSocket(false, false, LinkParams(name, 0, "connect.acme.tcom", nullptr));
    Held held(socket);
    pCSSocket::ZeroAllConnectFailures();
    EXPECT_TRUE(socket->OkayToReconnect());  // no entry
    const struct {
        uint32_t failures;
        long long createdSecsAgo;
        bool okay;
    } cases[] = {{4, 1, false}, {4, 3, true}, {5, 3, false}, {5, 31, true}, {50, 299, false}, {50, 301, true}};
    for (const auto& c : cases) {
        {
            MutexLocker lock(&pCSSocket::gConnectFailuresMutex);
            pCSSocket::gConnectFailures[SecureName(name)] = c.failures;
        }
        socket->mConnectTime = TimeClass(-c.createdSecsAgo);
        EXPECT_EQ(socket->OkayToReconnect(), c.okay) << c.failures << " " << c.createdSecsAgo;
    }
    // The fourth failure in a row forgets every resolved server address; the third does not.
    {
        MutexLocker lock(&pCSSocket::gConnectFailuresMutex);
        pCSSocket::gConnectFailures[SecureName(name)] = 2;
        pCSSocket::gCSLocationMap["connect.acme.tcom"] = tav::IPAddr();
    }
    EXPECT_EQ(socket->IncrementConnectFailures(), 3u);
    EXPECT_EQ(pCSSocket::gCSLocationMap.size(), 1u);
    auto* second = new pCSSocket(false, false, LinkParams(name, 0, "connect.acme.tcom", nullptr));
    Held secondHeld(second);
    EXPECT_EQ(second->IncrementConnectFailures(), 4u);
    EXPECT_TRUE(pCSSocket::gCSLocationMap.empty());
    // One socket, one attempt: a second report of the same failure does not count again.
    EXPECT_EQ(second->IncrementConnectFailures(), 4u);
    pCSSocket::ZeroAllConnectFailures();
}

TEST_F(SysConnectServerLink, TwoNamesOfOneAccountShareASocketUntilTheLastIsRemoved) {
    pClientServices* services = pClientServices::GetSingleton();
    AddIdentities({kLaptop, kPhone});
    CSSocketManager* manager = CSSocketManager::GetSingleton();
    AppState::SetNetworkConnection(true);
    AppState::mPrimaryIP.Put(kDevAddress);
    pPlatformService::bRunning = true;
    pPlatformService::gPlatformReady = true;
    LogCapture log;
    const size_t requests = Double().Received(mtype::UpdateClientCache, kLaptop).size();
    // The status thread's check: the first name without a link opens its account's socket.
    bool needed = false;
    gWorld->dev.RunOnThread([&] { needed = services->NeedsCSConnection(); });
    EXPECT_TRUE(needed);
    EXPECT_EQ(log.Count(Log::EVENT, "pClientServices::NeedsCSConnection\\(\\) \\[laptop.alice.acme.tcom\\] not connected yet"), 1);
    ASSERT_TRUE(WaitFor([&] { return manager->IsConnected(SecureName(kLaptop)); }, 60000)) << Double().Messages();
    AppState::SetNetworkConnection(false);
    EXPECT_FALSE(manager->IsRegistered(SecureName(kPhone)));
    // The next check finds the phone without a link; its account's ready socket takes it.
    EXPECT_TRUE(services->NeedsCSConnection());
    EXPECT_EQ(log.Count(Log::EVENT, "pClientServices::NeedsCSConnection\\(\\) \\[phone.alice.acme.tcom\\] not connected yet"), 1);
    EXPECT_TRUE(manager->IsRegistered(SecureName(kPhone)));
    EXPECT_FALSE(services->NeedsCSConnection());
    pCSSocket* first = manager->GetSocket(SecureName(kLaptop));
    pCSSocket* second = manager->GetSocket(SecureName(kPhone));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, first);
    // The new name's cache is asked for over the shared link; its account has no cache yet.
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string& r : Double().Received(mtype::UpdateClientCache, kLaptop))
            if (r.find("\"sender\": \"" + kPhone + "\"") != std::string::npos) return true;
        return false;
    }, 60000)) << Double().Messages();
    EXPECT_GT(Double().Received(mtype::UpdateClientCache, kLaptop).size(), requests);
    for (const std::string& r : Double().Received(mtype::UpdateClientCache, kLaptop))
        EXPECT_NE(r.find("mInit =         true"), std::string::npos) << r;
    BaseThread::ReleaseInstance(first, "");
    BaseThread::ReleaseInstance(second, "");

    manager->RemoveSocket(SecureName(kLaptop));
    EXPECT_TRUE(manager->IsConnected(SecureName(kPhone)));
    EXPECT_TRUE(first->IsValid());
    manager->RemoveSocket(SecureName(kPhone));
    EXPECT_FALSE(manager->IsRegistered(SecureName(kPhone)));
    {
        MutexLocker lock(&manager->Lock());
        EXPECT_TRUE(manager->mSockets.empty());
    }
    EXPECT_TRUE(WaitFor([] { return Double().Connections().find(R"("event": "closed", "peer": ")" + kLaptop) !=
                                    std::string::npos; },
                        60000));
    pPlatformService::bRunning = false;
    pPlatformService::gPlatformReady = false;
    AppState::SetNetworkConnection(false);
}

TEST_F(SysConnectServerLink, TheCacheAnswerWritesTheAccountCachesAndRevokesOnlyAUserTheAccountLost) {
    AddIdentities({kLaptop});
    RecordingRevoker revoker;
    ClientServicesHost::Set(&revoker);
    CSSocketManager* manager = CSSocketManager::GetSingleton();
    AppState::SetNetworkConnection(true);
    AppState::mPrimaryIP.Put(kDevAddress);
    const size_t requests = Double().Received(mtype::UpdateClientCache, kLaptop).size();
    pCSSocket* link = nullptr;
    gWorld->dev.RunOnThread([&] { link = manager->GetSocket(SecureName(kLaptop)); });
    ASSERT_NE(link, nullptr);
    AppState::SetNetworkConnection(false);
    // The login finds the identity's cache out of date and asks for all of it: its account has
    // no cache yet.
    ASSERT_TRUE(WaitFor([&] { return Double().Received(mtype::UpdateClientCache, kLaptop).size() > requests; }, 60000))
        << Double().Messages();
    EXPECT_NE(Double().Received(mtype::UpdateClientCache, kLaptop).back().find("mInit =         true"),
              std::string::npos);

    // The PeerSecurity record as the connect server sends it.
    const Bytes record = Join({
        {0x71, 0x00, 0x00, 0x00},                 // block length 113
        {0x00, 0x00}, {0x0b, 0x00},               // flags 0, version 11
        "alice.acme.tcom",                        // UserName
        {0x01, 0x00}, "Eng",                      // one group
        {0x01, 0x00}, "dave.acme.tcom",           // one user
        {0x01, 0x00}, "*.dave.acme.tcom",         // one peer
        {0x01, 0x00}, "laptop.alice.acme.tcom",   // one device
        {0x00, 0x80}, {0x01, 0x00}, {0x00, 0x00}, // policy words
        Seconds(5),                               // TimeStamp
    });
    auto answer = [&](const Bytes& accounts) {
        return Join({
            {0x77, 0x00, 0x01, 0x0b},  // UpdateClientCacheAck, version 1.11
            "connect.acme.tcom",       // senderCommonName
            {0x01, 0x00},              // one item:
            {0x00, 0x00}, Seconds(5),  //   PeerSecurity and its time
            record,                    //   the record
            {0x00, 0x00},              // no peer cards
            {0x00, 0x00},              // no groups
            {0x00, 0x00}, {0x00, 0x00},  // nothing removed
            accounts,                  // mAccounts
            "laptop.alice.acme.tcom",  // mCacheIdentity
        });
    };
    const std::string file = gWorld->home.Path() + "/.tavoria/cache/alice.acme.tcom/PeerSecurity";
    LogCapture log;
    auto exchange = [&](const Bytes& accounts) {
        const int before = log.Count(Log::INFO, "pCSSocket::HandleUpdateClientCacheAck called for \\[laptop.alice.acme.tcom\\]");
        Double().SetControl(R"({"cacheAck": ")" + Hex(answer(accounts)) + R"("})");
        link->SendUpdateClientCache(SecureName(kLaptop), true);
        ASSERT_TRUE(WaitFor([&] { return log.Count(Log::INFO, "pCSSocket::HandleUpdateClientCacheAck called for \\[laptop.alice.acme.tcom\\]") > before; }, 60000))
            << Double().Messages();
    };
    // An answer without the account's names writes the caches and revokes nothing.
    exchange(Bytes{0x00, 0x00});
    EXPECT_TRUE(WaitFor([&] { return FileBytes(file) == record; }, 60000));
    EXPECT_TRUE(manager->IsRegistered(SecureName(kLaptop)));
    // An answer whose names lack alice: her laptop is revoked, its VPNs go and so does its socket
    // (and the answer before revoked nothing).
    exchange(Join({{0x01, 0x00}, "bob.acme.tcom"}));
    ASSERT_TRUE(WaitFor([&] { return !manager->IsRegistered(SecureName(kLaptop)); }, 60000));
    EXPECT_EQ(revoker.Revoked(), std::vector<std::string>{kLaptop});
    EXPECT_EQ(mHost.Disconnected(), std::vector<std::string>{kLaptop});
    EXPECT_FALSE(manager->IsRegistered(SecureName(kLaptop)));
    BaseThread::ReleaseInstance(link, "");
    ClientServicesHost::Set(nullptr);
    AppState::SetNetworkConnection(false);
}

TEST_F(SysConnectServerLink, ASetUpRequestReachesTheOtherDeviceWithTheAddressTheServerSaw) {
    Held alice(StartLink(kLaptop, &gWorld->dev));
    Held bob(StartLink(kBob, &gWorld->dev2));
    ASSERT_TRUE(WaitFor([&] { return !alice->AwaitingConnectAck() && !bob->AwaitingConnectAck(); }, 60000))
        << Double().Messages();
    InitiateConnection request;
    request.myCommonName = kLaptop;
    request.requestedPeerName = kBob;
    ASSERT_TRUE(alice->SendMessage(request, Socket::TRANSPORT_TCP));
    ASSERT_TRUE(WaitFor([&] { return !mHost.Requests().empty(); }, 60000)) << Double().Messages();
    EXPECT_EQ(mHost.Requests(), std::vector<std::string>{kLaptop + " " + kBob + " from " + kDevAddress});
    // A peer the server does not know: the requester hears so, and the waiting queries are answered.
    request.requestedPeerName = "nobody.carol.acme.tcom";
    ASSERT_TRUE(alice->SendMessage(request, Socket::TRANSPORT_TCP));
    ASSERT_TRUE(WaitFor([&] { return !mHost.CallBacks().empty(); }, 60000)) << Double().Messages();
    EXPECT_EQ(mHost.CallBacks(), std::vector<std::string>{"nobody.carol.acme.tcom 1"});
    EXPECT_EQ(mHost.Requests().size(), 1u);
}

}  // namespace
