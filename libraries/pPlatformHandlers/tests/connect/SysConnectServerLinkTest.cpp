// The connect-server link against the connect-server double over real TLS: the login, every
// reply code with its audit record and metrics, the keep-alive count, the server check, the
// failure count, the blocked state, the manager's sharing of one socket between two names of one
// account, the cache-update exchange with its revocations and its "signer." rule, the registry's
// word on a name (only a definite refusal revokes), connection errors, and a set-up request
// relayed from one device to another.
//
//   [dev ns: links]   198.18.34.2 ---veth--- 198.18.34.1 [svc ns: double :443]
//   [dev2 ns: links]  198.18.36.2 ---veth--- 198.18.36.1 [svc ns]
//   [dev ns]          198.18.35.2 ---veth--- 198.18.35.1 [bad ns: openssl s_server :443]
//   [dev ns]          198.18.37.2 ---veth--- 198.18.37.1 [reg ns: registry double :443]
//   [dev ns]          198.18.38.2 ---veth--- 198.18.38.1 [plain ns: a double whose certificate the
//                                                          registrar root issued itself :443]

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>

#include "AppState.h"
#include "AuditLogCapture.h"
#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "CSSocketManager.h"
#include "ClientServicesHost.h"
#include "ConnectLinkHost.h"
#include "ConnectServerDouble.h"
#include "InitiateConnection.h"
#include "IpDestination.h"
#include "KeyFileStore.h"
#include "LinkParams.h"
#include "LogCapture.h"
#include "MetricsData.h"
#include "MutexLocker.h"
#include "PkiStores.h"
#include "ProtocolDecoders.h"
#include "RegistryDouble.h"
#include "RegistryRequest.h"
#include "SIEMlog.h"
#include "TestSupport.h"
#include "VpnConnectionError.h"
#include "mtype.h"
#include "pCSSocket.h"
#include "pClientServices.h"
#include "pPlatformService.h"

namespace {

using namespace testsupport;

// The third octet names the veth pair (34 to 38), so the address handed to Locate() alone decides
// which namespace, and so which server, a link meets.
const std::string kSvcAddress = "198.18.34.1";
const std::string kDevAddress = "198.18.34.2";
const std::string kBadAddress = "198.18.35.1";
const std::string kBadDevAddress = "198.18.35.2";
const std::string kSvc2Address = "198.18.36.1";
const std::string kDev2Address = "198.18.36.2";
const std::string kRegAddress = "198.18.37.1";
const std::string kRegDevAddress = "198.18.37.2";
const std::string kPlainAddress = "198.18.38.1";
const std::string kPlainDevAddress = "198.18.38.2";
// Bob belongs to another account than alice, and his link runs in the second device namespace. The
// other device names here are alice's.
const std::string kBob = "laptop.bob.acme.tcom";
const std::string kLaptop = testbedpki::kAliceLaptopName;
const std::string kPhone = "phone.alice.acme.tcom";
const std::string kConnect = testbedpki::kConnectName;
// Alice's tablet holds a certificate issued by the registrar root itself, not by its signer.
const std::string kTablet = "tablet.alice.acme.tcom";
// An identity whose certificate expired.
const std::string kOld = "old.alice.acme.tcom";

// Records what the link asks of the later parts of the daemon.
class RecordingHost : public ConnectLinkHost {
public:
    // Says yes to each pair of names, so a relayed request is not stopped by this host and can
    // show up in mRequests.
    bool ConnectionAllowed(const std::string&, const std::string&) override { return true; }
    // Kept as one line of text, "requester peer from address", so that a test can compare names
    // and source address in one step. The links call in from their own threads, hence the lock.
    void HandleInitiateConnection(InitiateConnection& request, pCSSocket*, const tav::IPAddr& source, bool) override {
        std::lock_guard<std::mutex> g(mMutex);
        mRequests.push_back(request.myCommonName + " " + request.requestedPeerName + " from " + source.GetStr());
    }
    void CheckCallBack(const std::string& peer, const tav::IPAddr&, int code) override {
        std::lock_guard<std::mutex> g(mMutex);
        mCallBacks.push_back(peer + " " + std::to_string(code));
    }
    // The getters return copies, so a test can poll them through WaitFor while a link is still
    // adding entries.
    std::vector<std::string> Requests() { return Get(mRequests); }
    std::vector<std::string> CallBacks() { return Get(mCallBacks); }
    void DisconnectIdentityVpns(const SecureName& name) override { Add(mDisconnected, name); }
    void ReconnectVpns(const SecureName& name, bool) override { Add(mReconnected, name); }
    // The pair is joined into one "local peer" entry so that it can go through the same Add() as
    // the single names.
    void CheckPeerLink(const SecureName& local, const SecureName& peer) override {
        Add(mPeerChecks, SecureName(std::string(local) + " " + std::string(peer)));
    }
    std::vector<std::string> PeerChecks() { return Get(mPeerChecks); }
    // The names come out of a set, so they are recorded in the set's order and not in the order
    // the server sent them. Expected lists with more than one name must follow that order.
    void ProcessRevokeSecureNames(const std::set<SecureName>& names) override {
        for (const auto& n : names) Add(mRevoked, n);
    }
    void ReactivateName(const SecureName& name) override { Add(mReactivated, name); }
    std::vector<std::string> Disconnected() { return Get(mDisconnected); }
    std::vector<std::string> Reconnected() { return Get(mReconnected); }
    std::vector<std::string> Revoked() { return Get(mRevoked); }
    std::vector<std::string> Reactivated() { return Get(mReactivated); }
    // Tables of cases call this between rows so that each row sees its own calls. mRequests is
    // left out: the test that reads it has a fresh host from its fixture and compares the whole
    // list.
    void Clear() {
        std::lock_guard<std::mutex> g(mMutex);
        mDisconnected.clear();
        mReconnected.clear();
        mRevoked.clear();
        mReactivated.clear();
        mCallBacks.clear();
        mPeerChecks.clear();
    }

private:
    // Takes the lock itself, and std::mutex is not recursive, so a caller must not hold mMutex.
    // That is why ProcessRevokeSecureNames calls it without a lock, once per name.
    void Add(std::vector<std::string>& to, const SecureName& name) {
        std::lock_guard<std::mutex> g(mMutex);
        to.push_back(name);
    }
    // The list is passed by reference and copied in the return statement, which runs before the
    // guard is released. Reading the member therefore happens under the lock although the caller
    // holds none.
    std::vector<std::string> Get(const std::vector<std::string>& from) {
        std::lock_guard<std::mutex> g(mMutex);
        return from;
    }
    std::mutex mMutex;
    std::vector<std::string> mDisconnected, mReconnected, mRevoked, mReactivated, mRequests, mCallBacks, mPeerChecks;
};

using Bytes = std::vector<unsigned char>;

// A piece of a hand-written block: raw bytes, or a text with its NUL.
struct Piece {
    // The constructors are implicit on purpose: a braced list passed to Join can mix raw bytes,
    // texts and finished blocks. A text brings its closing NUL with it, so "Eng" becomes four
    // bytes.
    Piece(std::initializer_list<unsigned char> raw) : bytes(raw) {}
    Piece(const char* text) : bytes(text, text + std::char_traits<char>::length(text) + 1) {}
    Piece(const Bytes& b) : bytes(b) {}
    Bytes bytes;
};

// Puts the pieces end to end and adds neither lengths nor separators. Counts and block lengths
// have to be written out by the caller and kept in step with what follows them.
Bytes Join(std::initializer_list<Piece> pieces) {
    Bytes out;
    for (const Piece& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

// A packed time of s seconds and no microseconds.
Piece Seconds(unsigned char s) { return {s, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

// Two lower-case digits per byte, high half first: 0x0b gives digits[0] and digits[11], so "0b".
// The double's "cacheAck" control takes the bytes in this form.
std::string Hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A file that does not exist gives an empty result and no error, so a test can poll with this
// until the file has been written.
Bytes FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An UpdateClientCacheAck as the connect server packs it (after the block header): the items
// block, then no peer cards or groups, nothing removed, the account's names and the identity.
Bytes CacheAck(const Bytes& items, const Bytes& accounts, const std::string& identity) {
    // Counts are two bytes, low byte first, so an empty list is just 0x00 0x00. The identity goes
    // in through c_str() because Piece takes a C text and supplies the NUL from it.
    return Join({
        {0x77, 0x00, 0x01, 0x0b},    // UpdateClientCacheAck, version 1.11
        "connect.acme.tcom",         // senderCommonName
        items,                       // mItems
        {0x00, 0x00},                // no peer cards
        {0x00, 0x00},                // no groups
        {0x00, 0x00}, {0x00, 0x00},  // nothing removed
        accounts,                    // mAccounts
        identity.c_str(),            // mCacheIdentity
    });
}
// A zero count with nothing after it. In the place of the account names it means that the answer
// says nothing about them, which must not be read as every user being gone.
const Bytes kNoItems{0x00, 0x00};
const Bytes kNoAccounts{0x00, 0x00};

// Stands in for the client services and notes the names the daemon asks them to revoke; opening
// connections does nothing. The host pointer set to it must be cleared before it goes out of
// scope.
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
    // Forks, and the child turns into the command inside the namespace. The constructor returns at
    // once, so a caller that needs a listening server has to wait for its port.
    Spawned(const NetNs& ns, const std::string& command, const std::string& outputFile) {
        mPid = ::fork();
        // setsid() makes the child the leader of a new process group whose id is its own pid,
        // which is what lets the destructor signal the group. _exit(127) is reached when execlp
        // fails, and it leaves without running the test program's exit handlers in the child.
        if (mPid == 0) {
            ::setsid();
            const int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            // With "exec" the shell is replaced by the command instead of waiting beside it, so
            // mPid stays the pid of the program itself.
            const std::string cmd = "exec " + command;
            ::execlp("ip", "ip", "netns", "exec", ns.Name().c_str(), "sh", "-c", cmd.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~Spawned() {
        // A failed fork leaves -1 here. Without this check -mPid would be 1, and the signal would
        // go to process 1.
        if (mPid <= 0) return;
        ::kill(-mPid, SIGKILL);
        int status = 0;
        // Reaps the child so that no zombie is left, and tries again when a signal interrupts the
        // wait. When this returns, the program is gone and the next one can listen on the same
        // port.
        while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // A copy would hold the same pid and kill and reap it a second time.
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

private:
    pid_t mPid = -1;
};

// The namespaces, links and server shared by the tests of the suite. The order of the members
// matters: each Veth is built from namespaces declared above it, and since members are destroyed
// in reverse, links go before the namespaces they join and the server before both.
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
    NetNs reg;
    Veth regLink{reg, kRegAddress, dev, kRegDevAddress};
    NetNs plain;
    Veth plainLink{plain, kPlainAddress, dev, kPlainDevAddress};
    std::unique_ptr<ConnectServerDouble> server;

    // Steps build on each other: the PKI has to exist before the double loads from it and before
    // identities can be taken out of it, and the settings and key directory are set before
    // certificates are installed. A step that fails throws, and SetUpTestSuite keeps the text.
    void Start() {
        MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + pki + "' 2>&1");
        // Issued by the registrar root and not by its signer; this one difference is what the
        // renewal tests compare with the laptop's certificate.
        MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-cert --dir '" + pki +
                  "' --issuer regroot --name id-alice-tablet --cn " + kTablet +
                  " --email alice@acme.tcom --usage 129 2>&1");
        server = std::make_unique<ConnectServerDouble>(pki, svc);
        // Puts the daemon's settings into a file under the temporary home, so the blocked list and
        // the service locations the tests read back come from this run.
        BaseOsUtils::SetDefaultHKey(home.Path() + "/settings.ini");
        const std::string keys = dir.Path() + "/keystore";
        std::filesystem::create_directories(keys);
        std::filesystem::permissions(keys, std::filesystem::perms::owner_all);
        platform::KeyFileStore::SetDirectory(keys);
        std::string error;
        // The first identity sets up the stores; the further ones are added to them below, so this
        // call has to come first.
        if (!testbedpki::InstallStores(pki, "id-alice-laptop", kLaptop, 0, error)) throw std::runtime_error(error);
        AddIdentity("id-alice-phone", kPhone);
        AddIdentity("id-bob-laptop", kBob);
        AddIdentity("id-alice-tablet", kTablet);
        AddIdentity("expired", kOld);
        // The second device reaches the double's first address through its own link.
        dev2.MustExec("ip route add 198.18.34.0/24 via " + kSvc2Address);
        RegisterProtocolDecoders();
    }
    // A further identity in "Tavoria-My", with its key.
    void AddIdentity(const std::string& file, const std::string& name) {
        std::string error;
        if (!testbedpki::AddOwnCertificate(pki, file, name, 0, error)) throw std::runtime_error(error);
    }
    // Order matters: the double stops first, then open sockets get up to ten seconds to close, and
    // after that the key directory and settings are reset. The temporary directories go later
    // still, when the members are destroyed, so a closing link still finds its files.
    ~World() {
        server.reset();
        Socket::WaitOnCloseAllSockets(10000);
        platform::KeyFileStore::SetDirectory("");
        BaseOsUtils::SetDefaultHKey("");
    }
};
// SetUp skips the test while this is null.
World* gWorld = nullptr;
// The text of an exception thrown while the world was being built. SetUp fails the test with it
// instead of letting it run against a half-built world.
std::string gSetUpError;

// One reference of a socket, closed and released at the end.
struct Held {
    explicit Held(pCSSocket* s) : socket(s) { socket->GetInstance(); }
    ~Held() {
        // Closed while the reference is still held; after the release the object may be gone.
        socket->CloseSocket();
        BaseThread::ReleaseInstance(socket, "");
    }
    pCSSocket* operator->() const { return socket; }
    pCSSocket* socket;
};

class SysConnectServerLink : public ::testing::Test {
public:
    // Building the PKI and the namespaces is done once for the suite, so the double's record of
    // messages grows from test to test. That is why tests count what is there before they act and
    // wait for more.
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
    // Puts the process-wide state back to a known start for each test: the double's answers, the
    // host, the network flag, the failure counts and the server address. Tests may leave the
    // address pointing elsewhere, so they rely on this being done anew.
    void SetUp() override {
        if (gWorld == nullptr) GTEST_SKIP() << "needs root and network namespaces";
        ASSERT_TRUE(gSetUpError.empty()) << gSetUpError;
        gWorld->server->SetControl("{}");
        mOldLevel = logger.GetLogLevel();
        // Some tests count lines written at INFO, which a higher threshold would hold back.
        logger.SetLogLevel(Log::INFO, false);
        ConnectLinkHost::Set(&mHost);
        // Sockets open only from the device namespaces: a reopen task elsewhere finds no network.
        AppState::SetNetworkConnection(false);
        pCSSocket::ZeroAllConnectFailures();
        Locate(kSvcAddress);
    }
    void TearDown() override {
        ConnectLinkHost::Set(nullptr);
        // TearDown runs for a skipped test too, and there SetUp never stored the old level.
        if (gWorld != nullptr) logger.SetLogLevel(mOldLevel, false);
    }

    static ConnectServerDouble& Double() { return *gWorld->server; }
    // Where the link finds "connect.acme.tcom".
    static void Locate(const std::string& address) {
        // The location map is guarded by the same mutex as the failure counts. An entry placed
        // here takes the place of the earlier one, so a test can move the server between two
        // links.
        tav::IPAddr a;
        a.Put(address);
        MutexLocker lock(&pCSSocket::gConnectFailuresMutex);
        pCSSocket::gCSLocationMap[kConnect] = a;
    }
    // Uses find, so that looking does not create an entry. A name without an entry counts as zero
    // failures.
    static uint32_t Failures(const std::string& name) {
        MutexLocker lock(&pCSSocket::gConnectFailuresMutex);
        const auto it = pCSSocket::gConnectFailures.find(SecureName(name));
        return it == pCSSocket::gConnectFailures.end() ? 0 : it->second;
    }
    // A new link of alice's laptop, started from the device namespace.
    static pCSSocket* StartLink(const std::string& name = kLaptop, const NetNs* ns = nullptr) {
        // The socket is created and connected on a thread inside the namespace, because on Linux a
        // socket belongs to the network namespace of the thread that opens it. The pointer comes
        // back before the login is over; callers wait on AwaitingConnectAck() or on the failure
        // count.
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
        // Works on the instance's own map under its write lock. Names already present are left as
        // they are, so tests that add the same laptop do not replace the entry other code may be
        // using.
        pClientServices* services = pClientServices::GetSingleton();
        services->mIdentitiesLock.WriteLock();
        for (const std::string& n : names)
            if (services->mIdentities.count(SecureName(n)) == 0)
                services->mIdentities[SecureName(n)] = services->NewIdentityInfo(SecureName(n));
        services->mIdentitiesLock.WriteUnlock();
    }
    static std::vector<std::string> Blocked() {
        std::vector<std::string> names;
        // Read from the stored settings and not from a flag in memory, so a test that uses this
        // also proves that the list was written.
        BaseOsUtils::GetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), pCSSocket::kConnectionKey,
                                            pCSSocket::kBlockedValue, names, {});
        return names;
    }

    // The registry double in its own namespace, reached from the device namespace; the process
    // asks it (and not its cache) from the first check on, until the test ends.
    struct Registry {
        // The registry must be running and the process pointed at it before the fingerprint state
        // is reset, since from then on a check goes to the double.
        Registry() : registry(std::make_unique<RegistryDouble>(gWorld->pki, gWorld->reg)) {
            PointAtRegistryDouble(gWorld->pki, kRegAddress, "registry.tavoria.test");
            RegistryRequest::ResetFingerPrintState(true);
        }
        // The body of the destructor runs before the members are destroyed, so the fingerprint
        // state is put back first and the double stops afterwards.
        ~Registry() { RegistryRequest::ResetFingerPrintState(false); }
        // A pointer, so that a test can stop the registry halfway with reset() and see what the
        // daemon does when nobody answers.
        std::unique_ptr<RegistryDouble> registry;
    };
    // The registry's answer for a name's fingerprint check.
    static void Fingerprint(const RegistryDouble& registry, const std::string& name, const std::string& reply) {
        // For the tablet and the reply "0" the pieces give {"fingerprints":
        // {"tablet.alice.acme.tcom": "0"}}. The text is not escaped, so neither part may contain a
        // quote.
        registry.SetControl(R"({"fingerprints": {")" + name + R"(": ")" + reply + R"("}})");
    }
    // Waits until the link has handled everything the double sent it so far: the double's
    // keep-alive is answered only after the messages before it.
    static bool Drain(const std::string& name, const ConnectServerDouble& server = Double()) {
        // Counted before the command is sent, so acknowledgements of earlier keep-alives are not
        // taken for this one. The result is false when the double cannot send to that name or no
        // new answer comes within a minute.
        const size_t acks = server.Received(mtype::KeepAliveAck, name).size();
        if (server.Command("keepalive", name) != "ok") return false;
        return WaitFor([&] { return server.Received(mtype::KeepAliveAck, name).size() > acks; }, 60000);
    }
    // Asks for a full cache over the link and waits until the answer has been handled.
    static bool Exchange(pCSSocket* link, const std::string& name, const ConnectServerDouble& server = Double()) {
        // Waits for the request to arrive before Drain sends its keep-alive. Without that first
        // wait the keep-alive could go out ahead of the cache answer, and its acknowledgement
        // would prove nothing about that answer.
        const size_t requests = server.Received(mtype::UpdateClientCache, name).size();
        link->SendUpdateClientCache(SecureName(name), true);
        return WaitFor([&] { return server.Received(mtype::UpdateClientCache, name).size() > requests; }, 60000) &&
               Drain(name, server);
    }

    RecordingHost mHost;
    Log::LOG_LEVEL mOldLevel = Log::ERR;
};

TEST_F(SysConnectServerLink, TheLoginReachesTheDoubleAndEveryReplyCodeIsCarriedOut) {
    // A login reply leaves the link in one of three states: accepted, closed and marked lost, or
    // still open but never accepted, with the reply still counted as awaited.
    enum Outcome { kLoggedIn, kEnded, kKept };
    // One reply of the server and what the daemon must do with it. Lists left empty are checked as
    // well: the reply must not reconnect, disconnect or revoke any name that is not given here.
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
        // The double still holds the logins of earlier rows and tests, so the wait below is for
        // one more than there were before.
        const size_t logins = Double().Received(mtype::ClientConnect, kLaptop).size();
        LogCapture log;
        Held link(StartLink());
        ASSERT_TRUE(WaitFor([&] { return Double().Received(mtype::ClientConnect, kLaptop).size() > logins; }, 60000))
            << Double().Messages();
        const std::string login = Double().Received(mtype::ClientConnect, kLaptop).back();
        EXPECT_NE(login.find(R"("fields": {"mVersion": "1.12.0", "mArchitecture": 5)"), std::string::npos) << login;
        // The successful replies write their line at EVENT and the refusals at ERR, so both are
        // counted. For a link that is kept open this line is the sign that the reply has arrived,
        // because its state does not change.
        ASSERT_TRUE(WaitFor([&] { return log.Count(Log::ERR, c.logLine) + log.Count(Log::EVENT, c.logLine) > 0; },
                            60000));
        switch (c.outcome) {
            case kLoggedIn:
                ASSERT_TRUE(WaitFor([&] { return !link->AwaitingConnectAck(); }, 60000));
                EXPECT_TRUE(link->IsAccepted());
                EXPECT_TRUE(link->IsValid());
                // The first row sends "Tablet.Alice.acme.tcom" first and in mixed case; it is
                // expected in lower case and last, after the laptop and the phone. The row without
                // names falls back to the name that logged in.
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
    // Both successful logins stand before the refused version in the table, so no accepted login
    // comes between that refusal and this check. Keep that order when adding rows.
    EXPECT_FALSE(pClientServices::GetSingleton()->mVersionAccepted.load());
}

TEST_F(SysConnectServerLink, ReconnectSaysGoodbyeEndsTheLinkAndAsksForANewOne) {
    Double().SetControl(R"({"ack": {"code": 1, "reconnect": {"address": "198.18.34.9", "port": 443, "host": "connect2.acme.tcom"}}})");
    // Taken before the link starts, since other tests also leave goodbyes of the laptop in the
    // record.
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
    // Declared outside the loop, so its counts run over both rounds: the "newly blocked" line must
    // still be at one after the second login.
    LogCapture log;
    for (int round = 0; round < 2; ++round) {
        Held link(StartLink());
        ASSERT_TRUE(WaitFor([&] { return !link->AwaitingConnectAck(); }, 60000));
        // A blocked name is stored, and its VPNs go instead of being set up again.
        EXPECT_EQ(Blocked(), std::vector<std::string>{kLaptop});
        // Newly blocked only the first time: the dialog is shown once.
        EXPECT_EQ(log.Count(Log::ERR, ".*- \\[laptop.alice.acme.tcom\\] is newly \\[blocked\\]\\."), 1);
    }
    // The VPNs are taken down at each blocked login, twice here, while the alert below appears
    // once. A repeated block is thus acted on again but not announced again.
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
    // The default is an empty text, so a missing entry fails the comparison instead of passing
    // unnoticed.
    BaseOsUtils::GetRegistryString(BaseOsUtils::GetDefaultHKey(),
                                   std::string(IpDestination::kSrvLocationsKey) + kConnect + "\\_tcs._tcp", "IPAddress",
                                   address, "");
    EXPECT_EQ(address, kSvcAddress);
}

// Each file holds a certificate that fails one check, the usage or the name. The link must end
// without being accepted, and the attempt must count as exactly one failure.
TEST_F(SysConnectServerLink, AServerWithoutTheConnectionUsageOrOfAnotherNameIsRefusedAndCounted) {
    for (const std::string file : {"wrong-usage", "wrong-cn"}) {
        SCOPED_TRACE(file);
        const std::string out = gWorld->dir.Path() + "/s_server." + file;
        const std::string p = gWorld->pki + "/";
        Spawned server(gWorld->bad,
                       "openssl s_server -quiet -accept 443 -cert " + p + file + ".pem -key " + p + file +
                           ".key -cert_chain " + p + "registrar-chain.pem -CAfile " + p + "platform-ca.pem -Verify 2",
                       out);
        // Waits for the listener first. A dial to a closed port also counts as a failure, so
        // without this the test could succeed without the certificate ever being looked at.
        ASSERT_TRUE(WaitFor([&] { return gWorld->bad.Exec("ss -ltn | grep -q ':443 '").status == 0; }, 20000));
        Locate(kBadAddress);
        // Compared with the count before, because the second round starts from what the first one
        // left.
        const uint32_t before = Failures(kLaptop);
        Held link(StartLink());
        ASSERT_TRUE(WaitFor([&] { return Failures(kLaptop) == before + 1; }, 60000));
        EXPECT_TRUE(WaitFor([&] { return !link->IsValid(); }, 60000));
        EXPECT_FALSE(link->IsAccepted());
        // Read again once the link has ended: closing it must not count the same attempt a second
        // time.
        EXPECT_EQ(Failures(kLaptop), before + 1);
    }
}

// A plain TEST without the fixture: it opens no connection, so it needs neither root nor
// namespaces.
TEST(ConnectServerBackOff, TheWaitGrowsWithTheFailuresInARow) {
    // The rows expect 2 s below five failures, then 30 s for each full five: 9 gives 30 s, 15
    // gives 3 x 30 = 90 s, 49 gives 9 x 30 = 270 s. From 50 on the wait stays at 300 s, however
    // large the count.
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
    // Pairs on both sides of a limit. With 4 failures the wait is 2 s, so 1 s is too early and 3 s
    // is enough; with 5 it is 30 s, so the same 3 s no longer do; with 50 the limit lies between
    // 299 s and 301 s.
    const struct {
        uint32_t failures;
        long long createdSecsAgo;
        bool okay;
    } cases[] = {{4, 1, false}, {4, 3, true}, {5, 3, false}, {5, 31, true}, {50, 299, false}, {50, 301, true}};
    for (const auto& c : cases) {
        {
            // The inner block ends the lock before OkayToReconnect is asked.
            MutexLocker lock(&pCSSocket::gConnectFailuresMutex);
            pCSSocket::gConnectFailures[SecureName(name)] = c.failures;
        }
        // Moves the socket's connect time into the past, so waits of up to five minutes are tested
        // without sleeping.
        socket->mConnectTime = TimeClass(-c.createdSecsAgo);
        EXPECT_EQ(socket->OkayToReconnect(), c.okay) << c.failures << " " << c.createdSecsAgo;
    }
    // The fourth failure in a row forgets every resolved server address; the third does not.
    {
        MutexLocker lock(&pCSSocket::gConnectFailuresMutex);
        // Starts at 2 so that the first report makes 3 and the next socket's makes 4. The map gets
        // an entry so that its clearing can be seen.
        pCSSocket::gConnectFailures[SecureName(name)] = 2;
        pCSSocket::gCSLocationMap["connect.acme.tcom"] = tav::IPAddr();
    }
    EXPECT_EQ(socket->IncrementConnectFailures(), 3u);
    EXPECT_EQ(pCSSocket::gCSLocationMap.size(), 1u);
    // A socket reports its failure once, so reaching four takes a second socket of the same name.
    auto* second = new pCSSocket(false, false, LinkParams(name, 0, "connect.acme.tcom", nullptr));
    Held secondHeld(second);
    EXPECT_EQ(second->IncrementConnectFailures(), 4u);
    EXPECT_TRUE(pCSSocket::gCSLocationMap.empty());
    // One socket, one attempt: a second report of the same failure does not count again.
    EXPECT_EQ(second->IncrementConnectFailures(), 4u);
    pCSSocket::ZeroAllConnectFailures();
}

// Follows the manager from the first check of the status thread to the removal of the last name.
// The socket is opened for the laptop, the phone joins it, and it has to outlive the first removal
// because the phone still uses it.
TEST_F(SysConnectServerLink, TwoNamesOfOneAccountShareASocketUntilTheLastIsRemoved) {
    pClientServices* services = pClientServices::GetSingleton();
    AddIdentities({kLaptop, kPhone});
    CSSocketManager* manager = CSSocketManager::GetSingleton();
    // The fixture switches the network off; the manager needs it on, with an address, to open a
    // socket. These flags belong to the whole process and are put back at the end.
    AppState::SetNetworkConnection(true);
    AppState::mPrimaryIP.Put(kDevAddress);
    pPlatformService::bRunning = true;
    pPlatformService::gPlatformReady = true;
    LogCapture log;
    const size_t requests = Double().Received(mtype::UpdateClientCache, kLaptop).size();
    // The status thread's check: the first name without a link opens its account's socket.
    bool needed = false;
    // This call opens the socket, so it has to run inside the device namespace. The later calls
    // run on the test's own thread, since they find a ready socket and dial nothing.
    gWorld->dev.RunOnThread([&] { needed = services->NeedsCSConnection(); });
    EXPECT_TRUE(needed);
    EXPECT_EQ(log.Count(Log::EVENT, "pClientServices::NeedsCSConnection\\(\\) \\[laptop.alice.acme.tcom\\] not connected yet"), 1);
    ASSERT_TRUE(WaitFor([&] { return manager->IsConnected(SecureName(kLaptop)); }, 60000)) << Double().Messages();
    // Off again as soon as the link is up, so that a task which tries to open a socket from
    // outside the namespace finds no network.
    AppState::SetNetworkConnection(false);
    EXPECT_FALSE(manager->IsRegistered(SecureName(kPhone)));
    // The next check finds the phone without a link; its account's ready socket takes it.
    EXPECT_TRUE(services->NeedsCSConnection());
    EXPECT_EQ(log.Count(Log::EVENT, "pClientServices::NeedsCSConnection\\(\\) \\[phone.alice.acme.tcom\\] not connected yet"), 1);
    EXPECT_TRUE(manager->IsRegistered(SecureName(kPhone)));
    // False now that both names are registered: the check returned true once for each name it had
    // to deal with.
    EXPECT_FALSE(services->NeedsCSConnection());
    // GetSocket hands out a reference with each call, so two are held on the same object here and
    // both are released below.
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

    // One name leaves and the other must notice nothing: still connected, on a socket that is
    // still valid. The second removal empties the manager's map.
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
    // Revocations of this test go to two places: the names to the revoker, the ending of the VPNs
    // to mHost. The revoker is a local object, so the pointer is cleared before the test returns.
    ClientServicesHost::Set(&revoker);
    CSSocketManager* manager = CSSocketManager::GetSingleton();
    AppState::SetNetworkConnection(true);
    AppState::mPrimaryIP.Put(kDevAddress);
    const size_t requests = Double().Received(mtype::UpdateClientCache, kLaptop).size();
    pCSSocket* link = nullptr;
    // The manager opens the socket in this call, so it must run in the device namespace. The
    // returned reference is released at the end.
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
    // Wraps the record as the single item of an answer and leaves the account names to the caller,
    // since they are what differs between the two exchanges. The item carries the same time as the
    // record inside it.
    auto answer = [&](const Bytes& accounts) {
        const Bytes items = Join({
            {0x01, 0x00},              // one item:
            {0x00, 0x00}, Seconds(5),  //   PeerSecurity and its time
            record,                    //   the record
        });
        return CacheAck(items, accounts, kLaptop);
    };
    // The directory is named after the user's account, not after the laptop that asked, so devices
    // of one account share it.
    const std::string file = gWorld->home.Path() + "/.tavoria/cache/alice.acme.tcom/PeerSecurity";
    LogCapture log;
    // The answer is set before the request goes out, because the double replies from its current
    // control. The number of handler lines is compared with the one before, so that an earlier
    // answer is not mistaken for this one.
    auto exchange = [&](const Bytes& accounts) {
        const int before = log.Count(Log::INFO, "pCSSocket::HandleUpdateClientCacheAck called for \\[laptop.alice.acme.tcom\\]");
        Double().SetControl(R"({"cacheAck": ")" + Hex(answer(accounts)) + R"("})");
        link->SendUpdateClientCache(SecureName(kLaptop), true);
        ASSERT_TRUE(WaitFor([&] { return log.Count(Log::INFO, "pCSSocket::HandleUpdateClientCacheAck called for \\[laptop.alice.acme.tcom\\]") > before; }, 60000))
            << Double().Messages();
    };
    // An answer without the account's names writes the caches and revokes nothing.
    exchange(Bytes{0x00, 0x00});
    // Polled, because the line exchange() waits for says just that the handler was called. The
    // file must match the record byte for byte, length field included.
    EXPECT_TRUE(WaitFor([&] { return FileBytes(file) == record; }, 60000));
    EXPECT_TRUE(manager->IsRegistered(SecureName(kLaptop)));
    // An answer whose names lack alice: her laptop is revoked, its VPNs go and so does its socket
    // (and the answer before revoked nothing).
    exchange(Join({{0x01, 0x00}, "bob.acme.tcom"}));
    ASSERT_TRUE(WaitFor([&] { return !manager->IsRegistered(SecureName(kLaptop)); }, 60000));
    // The revoker has been recording since before the first answer, so exactly one entry also
    // proves that the answer without names revoked nothing.
    EXPECT_EQ(revoker.Revoked(), std::vector<std::string>{kLaptop});
    EXPECT_EQ(mHost.Disconnected(), std::vector<std::string>{kLaptop});
    EXPECT_FALSE(manager->IsRegistered(SecureName(kLaptop)));
    // Both certificates come from the registrar's signer: no renewal.
    EXPECT_TRUE(mHost.Reactivated().empty());
    BaseThread::ReleaseInstance(link, "");
    ClientServicesHost::Set(nullptr);
    AppState::SetNetworkConnection(false);
}

TEST_F(SysConnectServerLink, ASetUpRequestReachesTheOtherDeviceWithTheAddressTheServerSaw) {
    // Both devices live in this one process and report to the same mHost. What sets them apart is
    // the namespace, and so the address from which the server sees them.
    Held alice(StartLink(kLaptop, &gWorld->dev));
    Held bob(StartLink(kBob, &gWorld->dev2));
    // Both logins must be finished first: the server can pass a request on only to a peer it
    // knows.
    ASSERT_TRUE(WaitFor([&] { return !alice->AwaitingConnectAck() && !bob->AwaitingConnectAck(); }, 60000))
        << Double().Messages();
    InitiateConnection request;
    request.myCommonName = kLaptop;
    request.requestedPeerName = kBob;
    ASSERT_TRUE(alice->SendMessage(request, Socket::TRANSPORT_TCP));
    ASSERT_TRUE(WaitFor([&] { return !mHost.Requests().empty(); }, 60000)) << Double().Messages();
    // The address is the laptop's end of its veth pair. The request never mentions it, so it must
    // have been added on the way by the server that saw the connection.
    EXPECT_EQ(mHost.Requests(), std::vector<std::string>{kLaptop + " " + kBob + " from " + kDevAddress});
    // A peer the server does not know: the requester hears so, and the waiting queries are answered.
    request.requestedPeerName = "nobody.carol.acme.tcom";
    ASSERT_TRUE(alice->SendMessage(request, Socket::TRANSPORT_TCP));
    ASSERT_TRUE(WaitFor([&] { return !mHost.CallBacks().empty(); }, 60000)) << Double().Messages();
    EXPECT_EQ(mHost.CallBacks(), std::vector<std::string>{"nobody.carol.acme.tcom 1"});
    // Still the one request from before: the one for the unknown peer was delivered to nobody.
    EXPECT_EQ(mHost.Requests().size(), 1u);
}

TEST_F(SysConnectServerLink, TheLoginReplyIsAuditedAndTimedAndEveryFiftiethKeepAliveIsLogged) {
    vpntest::AuditLogCapture audit;
    {
        MutexLocker lock(&AuditMessage::gEnabledCategoriesMutex);
        // The category has to be in both sets for the audit capture to see its records.
        AuditMessage::gAvailableCategories.insert("CSSocket");
        AuditMessage::gEnabledCategories.insert("CSSocket");
    }
    // Adds up the counts over all time values, because nobody can say which one a login will fall
    // under. One login must raise the sum by exactly one.
    auto timed = [] {
        MutexLocker lock(&MetricsData::gMetricsMutex);
        uint32_t n = 0;
        for (const auto& [ms, count] : MetricsData::gCurrentMetrics.mCSSocketData.ConnectTime) n += count;
        return n;
    };
    const uint32_t before = timed();
    LogCapture log;
    Held link(StartLink());
    ASSERT_TRUE(WaitFor([&] { return !link->AwaitingConnectAck(); }, 60000)) << Double().Messages();
    int records = 0;
    // A line counts when it holds the category, the name, the server and the measured time
    // together, so records of other events are passed over.
    for (const std::string& line : audit.Lines())
        if (line.find("CSSocket") != std::string::npos && line.find(kLaptop) != std::string::npos &&
            line.find(kConnect) != std::string::npos &&
            std::regex_search(line, std::regex("HandleConnectAck code Connected connect time [0-9]+ ms")))
            ++records;
    EXPECT_EQ(records, 1);
    EXPECT_EQ(timed(), before + 1);

    // Keep-alives of both directions count; the 1st and the 51st are logged.
    const std::string line = "pCSSocket laptop.alice.acme.tcom KeepAlive count: %d, uptime: 0:0[0-9]:[0-9][0-9]";
    auto lines = [&](int count) {
        char pattern[160];
        std::snprintf(pattern, sizeof pattern, line.c_str(), count);
        return log.Count(Log::EVENT, pattern);
    };
    // With 51 sent the count is sure to reach 51, whatever the link adds by itself.
    for (int i = 0; i < 51; ++i) ASSERT_EQ(Double().Command("keepalive", kLaptop), "ok");
    ASSERT_TRUE(WaitFor([&] { return lines(51) == 1; }, 60000));
    EXPECT_EQ(lines(1), 1);
    // One line in fifty: only the counts 1 and 51 may appear, nothing in between.
    EXPECT_EQ(log.Count(Log::EVENT, "pCSSocket laptop.alice.acme.tcom KeepAlive count: .*"), 2);
}

TEST_F(SysConnectServerLink, AVerificationFailureRevokesTheRequesterAndAsksForAFullCache) {
    vpntest::AuditLogCapture audit;
    {
        MutexLocker lock(&AuditMessage::gEnabledCategoriesMutex);
        AuditMessage::gAvailableCategories.insert("VpnConnect");
        AuditMessage::gEnabledCategories.insert("VpnConnect");
    }
    const std::string siem = gWorld->dir.Path() + "/siem.log";
    // Kept so that the logger, which other tests share, can be put back at the end.
    const unsigned int siemMode = SIEMlogger.GetLogMode();
    SIEMlogger.SetLogMode(Log::MODE_FILE, siem);
    Held link(StartLink());
    ASSERT_TRUE(WaitFor([&] { return !link->AwaitingConnectAck(); }, 60000)) << Double().Messages();
    const struct {
        short code;
        const char* text;
        std::vector<std::string> revoked;
        // How many new full-cache requests the error must bring about; zero means that it must
        // cause none.
        size_t cacheRequests;
        bool peerChecked;  // the peer's session is gone: a link with it checks that it answers
    } cases[] = {
        {VpnConnectionError::NameNotFound, "NameNotFound", {}, 0, true},
        {VpnConnectionError::NameOffline, "NameOffline", {}, 0, true},
        {VpnConnectionError::VerificationFailure, "VerificationFailure", {kLaptop}, 1, false},
        {VpnConnectionError::TunnelLimit, "TunnelLimit", {}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        mHost.Clear();
        const size_t requests = Double().Received(mtype::UpdateClientCache, kLaptop).size();
        tav::UUID uuid;
        const VpnConnectionError error(uuid, kConnect, kLaptop, "pc.carol.acme.tcom", c.code);
        Binary packed;
        error.Pack(packed);
        // Push takes the message without its block header, so the first kHeaderSize bytes of the
        // packed form are left out.
        ASSERT_EQ(Double().Push(Bytes(packed.GetData() + Binary::kHeaderSize, packed.GetData() + packed.GetTotalSize()),
                                "VpnConnectionError", kLaptop),
                  "ok");
        // After this the error has been handled, which gives the empty lists below their meaning:
        // the call did not happen, rather than not yet.
        ASSERT_TRUE(Drain(kLaptop));
        // The waiting queries for the peer are answered with the code either way.
        EXPECT_EQ(mHost.CallBacks(), std::vector<std::string>{"pc.carol.acme.tcom " + std::to_string(c.code)});
        EXPECT_EQ(mHost.Revoked(), c.revoked);
        EXPECT_EQ(mHost.PeerChecks(), c.peerChecked ? std::vector<std::string>{kLaptop + " pc.carol.acme.tcom"}
                                                    : std::vector<std::string>{});
        ASSERT_TRUE(WaitFor([&] {
            return Double().Received(mtype::UpdateClientCache, kLaptop).size() == requests + c.cacheRequests;
        }, 60000));
        if (c.cacheRequests != 0) {
            EXPECT_NE(Double().Received(mtype::UpdateClientCache, kLaptop).back().find("mInit =         true"),
                      std::string::npos);
        }
        // The audit capture runs over all rows, but each row has a different text, so one match
        // per row is right.
        int records = 0;
        for (const std::string& l : audit.Lines())
            records += l.find(std::string("VpnConnection Error: ") + c.text) != std::string::npos ? 1 : 0;
        EXPECT_EQ(records, 1);
        // The file grows from row to row and is read whole each time; the id of this row's error
        // is what is looked for.
        std::ifstream in(siem);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(uuid.ToString()), std::string::npos) << text;
    }
    SIEMlogger.SetLogMode(siemMode, "");
}

TEST_F(SysConnectServerLink, AConnectServerCertificateNotFromASignerRenewsNoOwnCertificate) {
    // The same PKI, but the connect server's certificate issued by the registrar root itself.
    const std::string plainPki = gWorld->dir.Path() + "/pki-plain";
    MustShell("rm -rf '" + plainPki + "' && cp -a '" + gWorld->pki + "' '" + plainPki + "' && " +
              std::string(TAV_TESTBED_DIR) + "/pki/make-cert --dir '" + plainPki +
              "' --issuer regroot --name connect --cn " + kConnect + " --usage 4 --id 0x04000001 2>&1");
    // A second double, in a namespace of its own, with the copied PKI. The helpers use the suite's
    // double by default, so Exchange has to be given this one.
    ConnectServerDouble plain(plainPki, gWorld->plain);
    Locate(kPlainAddress);
    // Own certificates from the signer (the laptop) and from the root (the tablet).
    for (const std::string& name : {kLaptop, kTablet}) {
        SCOPED_TRACE(name);
        mHost.Clear();
        Held link(StartLink(name));
        ASSERT_TRUE(WaitFor([&] { return !link->AwaitingConnectAck(); }, 60000)) << plain.Messages();
        plain.SetControl(R"({"cacheAck": ")" + Hex(CacheAck(kNoItems, kNoAccounts, name)) + R"("})");
        ASSERT_TRUE(Exchange(link.socket, name, plain));
        EXPECT_TRUE(mHost.Reactivated().empty());
        EXPECT_TRUE(mHost.Revoked().empty());
    }
}

TEST_F(SysConnectServerLink, AnOwnCertificateNotFromTheSignerIsRenewedAndRevokedOnlyWhenTheRegistryRefusesIt) {
    Registry world;
    // A reference to the pointer itself, so that registry.reset() below really stops the double.
    // Nothing starts it again, so the row without a registry has to be the last.
    auto& registry = world.registry;
    Held link(StartLink(kTablet));
    ASSERT_TRUE(WaitFor([&] { return !link->AwaitingConnectAck(); }, 60000)) << Double().Messages();
    EXPECT_TRUE(link->IsAccepted());
    // The same empty answer serves each row; what varies is the registry's reply alone.
    Double().SetControl(R"({"cacheAck": ")" + Hex(CacheAck(kNoItems, kNoAccounts, kTablet)) + R"("})");
    const struct {
        const char* name;
        const char* reply;  // null: the registry is gone
        std::vector<std::string> revoked;
    } cases[] = {
        {"the registry refuses the certificate", "0", {kTablet}},
        {"the registry knows it", "1", {}},
        {"the registry answers something else", "busy", {}},
        {"the registry is gone", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mHost.Clear();
        if (c.reply != nullptr)
            Fingerprint(*registry, kTablet, c.reply);
        else
            registry.reset();
        ASSERT_TRUE(Exchange(link.socket, kTablet));
        // The connect server's certificate comes from "signer.acme.tcom", the tablet's from "acme.tcom".
        EXPECT_EQ(mHost.Reactivated(), std::vector<std::string>{kTablet});
        EXPECT_EQ(mHost.Revoked(), c.revoked);
    }
}

// The manager checks the certificate before it opens a socket, so GetSocket returns null in each
// row. What differs is whether the name is revoked: "0" does it, an unclear answer or silence does
// not.
TEST_F(SysConnectServerLink, AnExpiredOwnCertificateIsRevokedOnlyWhenTheRegistryRefusesIt) {
    Registry world;
    auto& registry = world.registry;
    CSSocketManager* manager = CSSocketManager::GetSingleton();
    // With the network off the manager would wait for it and give up before it came to the
    // certificate.
    AppState::SetNetworkConnection(true);
    AppState::mPrimaryIP.Put(kDevAddress);
    const struct {
        const char* name;
        const char* reply;  // null: the registry is gone
        std::vector<std::string> revoked;
    } cases[] = {
        {"the registry refuses the certificate", "0", {kOld}},
        {"the registry answers something else", "busy", {}},
        {"the registry is gone", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mHost.Clear();
        if (c.reply != nullptr)
            Fingerprint(*registry, kOld, c.reply);
        else
            registry.reset();
        // A new capture for each row, so the count of the "Valid cert" line starts at zero.
        LogCapture log;
        pCSSocket* socket = nullptr;
        gWorld->dev.RunOnThread([&] { socket = manager->GetSocket(SecureName(kOld)); });
        EXPECT_EQ(socket, nullptr);
        EXPECT_EQ(mHost.Revoked(), c.revoked);
        // A name kept goes on to the socket, which its certificate does not get.
        EXPECT_EQ(log.Count(Log::ERR, "CSSocketManager::OpenSocket: old.alice.acme.tcom Valid cert not found."),
                  c.revoked.empty() ? 1 : 0);
    }
    EXPECT_FALSE(manager->IsRegistered(SecureName(kOld)));
    AppState::SetNetworkConnection(false);
}

TEST_F(SysConnectServerLink, AFailedDialWithAnExpiredOwnCertificateRevokesNothing) {
    // Nothing listens at the bad namespace's address now: the TCP connect is refused.
    Locate(kBadAddress);
    // The laptop is the counterpart: the same refused dial with a valid certificate must write the
    // failure line but not the one about the certificate. StartLink goes past the manager, which
    // would not give the expired name a socket.
    for (const std::string& name : {kOld, kLaptop}) {
        SCOPED_TRACE(name);
        mHost.Clear();
        LogCapture log;
        const uint32_t before = Failures(name);
        Held link(StartLink(name));
        // Waits for the count and the lost mark together, so the failure has been dealt with
        // before the log lines are counted.
        ASSERT_TRUE(WaitFor([&] { return Failures(name) == before + 1 && link->mLost.load(); }, 60000));
        EXPECT_EQ(log.Count(Log::ERR, "pCSSocket::ConnectionFailed " + name + " with - connect.acme.tcom -> " +
                                          kBadAddress + ":443, count: [0-9]+"),
                  1);
        EXPECT_EQ(log.Count(Log::ERR, "pCSSocket::ConnectionFailed " + name +
                                          ": own certificate missing or outside its validity period"),
                  name == kOld ? 1 : 0);
        // A failed dial is no word from the registry, so even an expired certificate leads just to
        // a log line here.
        EXPECT_TRUE(mHost.Revoked().empty());
        EXPECT_TRUE(mHost.Disconnected().empty());
    }
    // Leaves no failures behind that would make a later link wait.
    pCSSocket::ZeroAllConnectFailures();
}

}  // namespace
