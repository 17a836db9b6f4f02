// The same-LAN check of the answering side: two devices on one bridge, each in a network
// namespace of its own, and a TCP answerer that speaks like the asker's link before TLS.

#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <span>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "Binary.h"
#include "CertStore.h"
#include "HwAddrCheck.h"
#include "HwAddrCheckReply.h"
#include "KeyFileStore.h"
#include "Log.h"
#include "LogCapture.h"
#include "MacAddress.h"
#include "NetworkAdapter.h"
#include "PkiStores.h"
#include "ProtocolDecoders.h"
#include "ReleasableCondition.h"
#include "RunFunctionThread.h"
#include "TestSupport.h"
#include "ThreadPool.h"
#include "VpnListener.h"
#include "mtype.h"
#include "pClientServices.h"

namespace {

using testsupport::NetNs;
using testsupport::WaitFor;

constexpr uint16_t kPort = 17770;
const std::string kAlice = "laptop.alice.acme.tcom";
const std::string kBob = "laptop.bob.acme.tcom";
const std::string kCarol = "laptop.carol.acme.tcom";
const std::string kAliceIp = "198.18.44.1";
const std::string kBobIp = "198.18.44.2";

tav::IPAddr Ip(const std::string& text) {
    tav::IPAddr address;
    address.Put(text);
    return address;
}

class TestServices : public pClientServices {};

// A listener held for the test's life and stopped at its end.
struct HeldListener {
    explicit HeldListener(VpnListener* l) : listener(l) { listener->GetInstance(); }
    ~HeldListener() {
        listener->StopNextLoop(true);
        BaseThread::ReleaseInstance(listener, "");
    }
    HeldListener(const HeldListener&) = delete;
    HeldListener& operator=(const HeldListener&) = delete;
    VpnListener* operator->() const { return listener; }
    VpnListener* listener;
};

// Answers same-LAN checks over TCP as the asking device's link does before TLS (one block in,
// one block out), or in one of the ways a stranger or a forger would; records what it saw.
class ProbeAnswerer {
public:
    enum Mode { kAnswer, kOtherSender, kBadSignature, kWrongType, kTruncated, kSilent };

    ~ProbeAnswerer() { Stop(); }

    // Listens on the calling thread's network namespace (port 0: any free port).
    bool Listen(const std::string& address, uint16_t port) {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (mFd < 0) return false;
        const int on = 1;
        ::setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(mFd, 4) != 0) return false;
        socklen_t length = sizeof a;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &length);
        mPort = ntohs(a.sin_port);
        // Signed ahead: the probe waits only a second for the answer, which a loaded machine
        // could spend on signing.
        HwAddrCheckReply(SecureName(kBob), SecureName(kAlice), mac).Pack(mAnswer);
        HwAddrCheckReply(SecureName(kCarol), SecureName(kAlice), mac).Pack(mOtherAnswer);
        mThread = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        if (mFd >= 0) ::close(mFd);
        mFd = -1;
    }
    uint16_t Port() const { return mPort; }

    std::atomic<Mode> mode{kAnswer};
    MacAddress mac{"02:00:00:00:44:02"};
    std::atomic<int> checks{0}, answers{0}, disconnects{0}, finished{0};

private:
    void Run() {
        while (!mStop) {
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept(mFd, nullptr, nullptr);
            if (fd < 0) continue;
            const timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            Serve(fd);
            ::close(fd);
            ++finished;
        }
    }

    // Reads until the bytes hold one whole block; false on EOF or time-out first.
    static bool ReadBlock(int fd, std::vector<unsigned char>& bytes) {
        unsigned char buffer[4096];
        for (;;) {
            if (bytes.size() >= Binary::kHeaderSize) {
                Binary probe(std::span<unsigned char>(bytes.data(), bytes.size()));
                if (!probe.GetError()) return true;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
    }

    static void SendBytes(int fd, const unsigned char* data, size_t length) {
        while (length > 0) {
            const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
            if (n <= 0) return;
            data += n;
            length -= static_cast<size_t>(n);
        }
    }

    void Serve(int fd) {
        std::vector<unsigned char> in;
        if (!ReadBlock(fd, in)) return;
        Binary block(std::span<unsigned char>(in.data(), in.size()));
        if (BaseMessage::CheckVersion(block) != mtype::HwAddrCheck) return;

        // The answer goes out first; the check is verified afterwards, for the record.
        std::vector<unsigned char> out;
        const Binary& answer = mode == kOtherSender ? mOtherAnswer : mAnswer;
        if (mode == kWrongType)
            out = in;  // the check itself, sent back
        else if (mode != kSilent)
            out.assign(answer.GetData(), answer.GetData() + answer.GetTotalSize());
        if (mode == kBadSignature) out.back() ^= 0x5A;  // inside the signed bytes
        if (mode == kTruncated) out.resize(out.size() - 3);  // the header claims more
        if (!out.empty()) {
            SendBytes(fd, out.data(), out.size());
            ++answers;
        }
        HwAddrCheck check;
        if (!check.UnPack(block) && DomainName(check.mSender) == DomainName(kAlice) &&
            DomainName(check.mRecipient) == DomainName(kBob))
            ++checks;

        // What follows the answer: the asker's DisconnectTcp, then the end of the connection.
        std::vector<unsigned char> rest;
        if (ReadBlock(fd, rest)) {
            Binary next(std::span<unsigned char>(rest.data(), rest.size()));
            if (BaseMessage::CheckVersion(next) == mtype::DisconnectTcp) ++disconnects;
        }
        unsigned char drain[256];
        while (::recv(fd, drain, sizeof drain, 0) > 0) {
        }
    }

    Binary mAnswer, mOtherAnswer;
    int mFd = -1;
    uint16_t mPort = 0;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// The TCP probe runs on a pooled worker, and a worker stays in the network namespace of the
// thread that made it: the idle workers go, so that the probe's worker is made by the caller.
void FreshWorkersHere() {
    ThreadPool* pool = ThreadPool::GetSingleton();
    const unsigned int maximum = pool->GetMaximumThreads();
    pool->SetMaximumThreads(0);
    pool->WaitUntilIdle(10000);
    pool->SetMaximumThreads(maximum);
}

class SysHwAddrCheck : public ::testing::Test {
protected:
    // The process's test PKI with carol's laptop added.
    static void SetUpTestSuite() {
        const std::string tb = TAV_TESTBED_DIR;
        testsupport::MustShell(tb + "/pki/make-cert --dir '" + testsupport::TestPki() +
                               "' --issuer signer --name id-carol-laptop --cn " + kCarol + " --usage 129 2>&1");
    }

    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        BaseOsUtils::SetDefaultHKey(mHome.Path() + "/settings.ini");
        mOldLevel = logger.GetLogLevel();
        logger.SetLogLevel(Log::INFO, false);
        platform::KeyFileStore::SetDirectory(mHome.Path() + "/keystore");
        std::string error;
        ASSERT_TRUE(testbedpki::InstallStores(testsupport::TestPki(), "id-alice-laptop", kAlice, 0, error)) << error;
        AddOwn("id-bob-laptop", kBob);
        AddOwn("id-carol-laptop", kCarol);
        for (const char* file : {"id-alice-laptop", "id-bob-laptop", "id-carol-laptop"}) AddPeer(file);
        RegisterProtocolDecoders();
    }
    void TearDown() override {
        platform::KeyFileStore::SetDirectory("");
        BaseOsUtils::SetDefaultHKey("");
        logger.SetLogLevel(mOldLevel, false);
    }

    static void AddOwn(const std::string& file, const std::string& name) {
        FILE* f = std::fopen((testsupport::TestPki() + "/" + file + ".pem").c_str(), "r");
        ASSERT_NE(f, nullptr);
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        ASSERT_TRUE(x != nullptr && CertStore::SaveCertToStore(CertStore::kMyStore, x));
        X509_free(x);
        f = std::fopen((testsupport::TestPki() + "/" + file + ".key").c_str(), "r");
        ASSERT_NE(f, nullptr);
        EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        ASSERT_TRUE(key != nullptr && CertStore::SavePrivateKey(key, name, 0, false, nullptr, nullptr));
        EVP_PKEY_free(key);
    }
    static void AddPeer(const std::string& file) {
        FILE* f = std::fopen((testsupport::TestPki() + "/" + file + ".pem").c_str(), "r");
        ASSERT_NE(f, nullptr);
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        ASSERT_TRUE(x != nullptr && CertStore::SaveCertToStore(CertStore::kPeersStore, x));
        X509_free(x);
    }

    // Alice's and Bob's devices, each in a namespace of its own, joined by one bridge (in a third
    // namespace); Alice's side also routes everything else out of its LAN port.
    void MakeLan() {
        mLanNs = std::make_unique<NetNs>();
        mAliceNs = std::make_unique<NetNs>();
        mBobNs = std::make_unique<NetNs>();
        mLanNs->MustExec(
            "ip link add br0 type bridge && ip link set br0 up && "
            "ip link add pa type veth peer name ea && ip link add pb type veth peer name eb && "
            "ip link set pa master br0 && ip link set pb master br0 && ip link set pa up && ip link set pb up && "
            "ip link set ea netns " + mAliceNs->Name() + " && ip link set eb netns " + mBobNs->Name());
        mAliceNs->MustExec("ip addr add " + kAliceIp + "/24 dev ea && ip link set ea up && ip route add default dev ea");
        mBobNs->MustExec("ip addr add " + kBobIp + "/24 dev eb && ip link set eb up");
        // Counts the datagrams and segments that leave Alice's device.
        mAliceNs->MustExec(
            "nft add table inet hwcheck && "
            "nft add chain inet hwcheck out '{ type filter hook output priority 0; }' && "
            "nft add rule inet hwcheck out oifname ea ip protocol '{ tcp, udp }' counter");
    }
    int SentFromAlice() const {
        const std::string out = mAliceNs->MustExec("nft list chain inet hwcheck out");
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("counter packets ([0-9]+)"))) return -1;
        return std::stoi(m[1]);
    }

    static HwAddrCheck Check() { return HwAddrCheck(SecureName(kAlice), SecureName(kBob)); }

    testsupport::TempHome mHome;
    Log::LOG_LEVEL mOldLevel = Log::ERR;
    // Made by MakeLan.
    std::unique_ptr<NetNs> mLanNs, mAliceNs, mBobNs;
};

TEST_F(SysHwAddrCheck, UnreachableAddressesAnswerFalseAndSendNothing) {
    MakeLan();
    TestServices services;
    LogCapture log;
    mAliceNs->RunOnThread([&] {
        const MacAddress mac("02:00:00:00:44:02");
        // Without a listener nothing can run.
        EXPECT_FALSE(services.CheckHwAddr(Check(), Ip(kAliceIp), Ip(kBobIp), kPort, mac, Ip("0.0.0.0"), false));

        HeldListener listener(new VpnListener(kPort, kPort));
        ASSERT_TRUE(listener->Listen(false));
        services.myVpnListener = listener.listener;
        const struct {
            const char* remote;
            bool refusePublic;
        } cases[] = {
            {"169.254.1.2", false},
            {"169.254.200.7", true},
            {"0.0.0.0", false},
            {"203.0.113.5", true},  // public, and the requester is a mobile device
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.remote);
            EXPECT_FALSE(services.CheckHwAddr(Check(), Ip(kAliceIp), Ip(c.remote), kPort, mac, Ip("0.0.0.0"),
                                              c.refusePublic));
        }
        services.myVpnListener = nullptr;
    });
    EXPECT_EQ(SentFromAlice(), 0);
    EXPECT_EQ(log.Count(Log::ERR, "pClientServices::CheckHwAddr:  remote: Not Reachable vs local: 198\\.18\\.44\\.1"), 5);
    EXPECT_EQ(log.Count(Log::ERR, "Sending HwAddrCheck .*"), 0);
}

TEST_F(SysHwAddrCheck, TwoDevicesOnOneBridgePassOverUdp) {
    MakeLan();
    TestServices services;
    MacAddress bobsId;
    // Bob's listener answers on UDP only: nothing takes the TCP probe at the port.
    VpnListener* bobs = nullptr;
    mBobNs->RunOnThread([&] {
        bobs = new VpnListener(kPort + 1, kPort);
        bobs->GetInstance();
        ASSERT_TRUE(bobs->Listen(false));
        bobsId = NetworkAdapter::GetPrimaryHWAddressId();
    });
    ASSERT_NE(bobs, nullptr);
    HeldListener bobsHeld(bobs);
    BaseThread::ReleaseInstance(bobs, "");

    LogCapture log;
    mAliceNs->RunOnThread([&] {
        HeldListener listener(new VpnListener(kPort, kPort));
        ASSERT_TRUE(listener->Listen(false));
        services.myVpnListener = listener.listener;
        EXPECT_TRUE(services.CheckHwAddr(Check(), Ip(kAliceIp), Ip(kBobIp), kPort, bobsId, Ip("0.0.0.0"), false));
        services.myVpnListener = nullptr;
    });
    EXPECT_GT(SentFromAlice(), 0);
    EXPECT_EQ(log.Count(Log::ERR, "Sending HwAddrCheck laptop\\.alice\\.acme\\.tcom -> laptop\\.bob\\.acme\\.tcom to "
                                  "198\\.18\\.44\\.2 @ 17770"),
              1);
    EXPECT_EQ(log.Count(Log::ERR, "CheckHwAddr gave up waiting.*"), 0);
}

TEST_F(SysHwAddrCheck, TwoDevicesOnOneBridgePassOverTcp) {
    MakeLan();
    TestServices services;
    ProbeAnswerer bob;
    mBobNs->RunOnThread([&] { ASSERT_TRUE(bob.Listen(kBobIp, kPort)); });

    mAliceNs->RunOnThread([&] {
        // No UDP answer can come: Alice's listener expects an id nobody has.
        HeldListener listener(new VpnListener(kPort, kPort));
        ASSERT_TRUE(listener->Listen(false));
        services.myVpnListener = listener.listener;
        FreshWorkersHere();
        EXPECT_TRUE(services.CheckHwAddr(Check(), Ip(kAliceIp), Ip(kBobIp), kPort, MacAddress("02:00:00:00:00:99"),
                                         Ip("0.0.0.0"), false));
        services.myVpnListener = nullptr;
    });
    // The answerer verifies the check after it has answered: its record is complete once the
    // probe has gone.
    ASSERT_TRUE(WaitFor([&] { return bob.finished.load() == 1; }, 10000));
    EXPECT_EQ(bob.checks.load(), 1);
    EXPECT_EQ(bob.answers.load(), 1);
    EXPECT_EQ(bob.disconnects.load(), 1);
}

// The check is signed by the thread that starts the probe while the probe's worker connects: a
// check that cannot be signed (its sender is no identity of this device) never leaves, the
// probe still ends its connection properly, and nothing is signalled.
TEST_F(SysHwAddrCheck, ACheckThatCannotBeSignedIsNotSent) {
    ProbeAnswerer answerer;
    ASSERT_TRUE(answerer.Listen("127.0.0.1", 0));
    FreshWorkersHere();
    ReleasableCondition* condition = ReleasableCondition::Create();
    ASSERT_TRUE(pClientServices::CheckTcpHwAddr(HwAddrCheck(SecureName("laptop.nobody.acme.tcom"), SecureName(kBob)),
                                                Ip("127.0.0.1"), answerer.Port(), condition, 1000));
    ASSERT_TRUE(WaitFor([&] { return answerer.finished.load() == 1; }, 15000));
    EXPECT_EQ(condition->Wait(0, pClientServices::kHwCheckAnswered), 0u);
    EXPECT_EQ(answerer.answers.load(), 0);
    EXPECT_EQ(answerer.checks.load(), 0);
    ReleasableCondition::ReleaseInstance(condition);
    // The next probe of a signable check is answered as before.
    condition = ReleasableCondition::Create();
    ASSERT_TRUE(pClientServices::CheckTcpHwAddr(Check(), Ip("127.0.0.1"), answerer.Port(), condition, 1000));
    ASSERT_TRUE(WaitFor([&] { return answerer.finished.load() == 2; }, 15000));
    EXPECT_EQ(condition->Wait(0, pClientServices::kHwCheckAnswered), pClientServices::kHwCheckAnswered);
    EXPECT_EQ(answerer.checks.load(), 1);
    ReleasableCondition::ReleaseInstance(condition);
}

// Keeps a pooled worker busy until the test lets it go.
std::atomic<bool> gWorkerHeld{false};
void HoldWorker(char*) {
    while (gWorkerHeld.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(SysHwAddrCheck, TheTcpProbesConnectionIsMadeBeforeItsWorkerRunsAndCarriesTheCheck) {
    FreshWorkersHere();
    ThreadPool* pool = ThreadPool::GetSingleton();
    const unsigned int maximum = pool->GetMaximumThreads();
    struct Restore {
        ThreadPool* pool;
        unsigned int maximum;
        ~Restore() {
            gWorkerHeld = false;
            pool->SetMaximumThreads(maximum);
        }
    } restore{pool, maximum};
    // One worker in the pool, and it is busy: the probe's task waits for it.
    pool->SetMaximumThreads(1);
    gWorkerHeld = true;
    (new RunFunctionThread(&HoldWorker, nullptr, "HoldWorker"))->Start(nullptr);
    ASSERT_TRUE(WaitFor([&] { return pool->GetActiveThreads() == 1 && pool->GetAvailableThreads() == 0; }, 5000));

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof at;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length);
    ReleasableCondition* condition = ReleasableCondition::Create();
    // The call waits for a worker of its own; it runs beside the test.
    std::thread caller([&] {
        pClientServices::CheckTcpHwAddr(Check(), Ip("127.0.0.1"), ntohs(at.sin_port), condition, 5000);
    });
    pollfd p{listener, POLLIN, 0};
    const bool dialled = ::poll(&p, 1, 5000) == 1;
    const int far = dialled ? ::accept(listener, nullptr, nullptr) : -1;
    EXPECT_TRUE(dialled) << "no connection while the probe's worker could not run";
    // Once its worker runs, the probe sends the signed check on that connection.
    gWorkerHeld = false;
    caller.join();
    if (far >= 0) {
        const timeval limit{5, 0};
        ::setsockopt(far, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::vector<unsigned char> bytes;
        unsigned char buffer[4096];
        for (;;) {
            if (bytes.size() >= Binary::kHeaderSize) {
                Binary block(std::span<unsigned char>(bytes.data(), bytes.size()));
                if (!block.GetError()) break;
            }
            const ssize_t n = ::recv(far, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        ASSERT_GE(bytes.size(), Binary::kHeaderSize);
        Binary block(std::span<unsigned char>(bytes.data(), bytes.size()));
        EXPECT_EQ(BaseMessage::CheckVersion(block), mtype::HwAddrCheck);
        ::close(far);
    }
    ::close(listener);
    ReleasableCondition::ReleaseInstance(condition);
}

TEST_F(SysHwAddrCheck, TheTcpProbeCountsOnlyASignedAnswerOfTheRecipient) {
    ProbeAnswerer answerer;
    ASSERT_TRUE(answerer.Listen("127.0.0.1", 0));
    FreshWorkersHere();
    const struct {
        const char* what;
        ProbeAnswerer::Mode mode;
        bool signalled;
    } cases[] = {
        {"the recipient's signed answer", ProbeAnswerer::kAnswer, true},
        {"another name's signed answer", ProbeAnswerer::kOtherSender, false},
        {"a forged signature", ProbeAnswerer::kBadSignature, false},
        {"the check sent back", ProbeAnswerer::kWrongType, false},
        {"a block cut short", ProbeAnswerer::kTruncated, false},
        {"silence", ProbeAnswerer::kSilent, false},
    };
    int served = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answerer.mode = c.mode;
        ReleasableCondition* condition = ReleasableCondition::Create();
        ASSERT_TRUE(pClientServices::CheckTcpHwAddr(Check(), Ip("127.0.0.1"), answerer.Port(), condition, 1000));
        ++served;
        // The probe has closed its end: its verdict is in.
        ASSERT_TRUE(WaitFor([&] { return answerer.finished.load() == served; }, 15000));
        EXPECT_EQ(condition->Wait(0, pClientServices::kHwCheckAnswered) == pClientServices::kHwCheckAnswered,
                  c.signalled);
        ReleasableCondition::ReleaseInstance(condition);
    }
    EXPECT_EQ(answerer.checks.load(), served);
    EXPECT_EQ(answerer.disconnects.load(), served);
    // Nobody listening: the probe gives up quietly and frees its record (the sanitizer build
    // would report a leak).
    ReleasableCondition* condition = ReleasableCondition::Create();
    answerer.Stop();
    ASSERT_TRUE(pClientServices::CheckTcpHwAddr(Check(), Ip("127.0.0.1"), answerer.Port(), condition, 1000));
    EXPECT_EQ(condition->Wait(3000, pClientServices::kHwCheckAnswered), 0u);
    ReleasableCondition::ReleaseInstance(condition);
}

}  // namespace
