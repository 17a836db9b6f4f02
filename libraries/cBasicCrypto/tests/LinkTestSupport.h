#pragma once
// Secure-link test support: a link that records what it receives and the moments that the tests
// look at, a listener that makes such links, memory shared with a forked peer, a program started
// in a namespace (openssl s_server, nc) and the fixture with two identities of the test PKI.

#include "LinkLogCapture.h"
#include "TrustFixture.h"

#include "BaseMessage.h"
#include "BaseThread.h"
#include "CertStore.h"
#include "KeepAlive.h"
#include "KeepAliveAck.h"
#include "LinkParams.h"
#include "SocketListener.h"
#include "EchoReply.h"
#include "EchoRequest.h"
#include "SessionSecret.h"
#include "SessionSecretAck.h"
#include "SslCommand.h"
#include "SslEncapsulatedMessage.h"
#include "SslMessage.h"
#include "SslSocket.h"
#include "StringMessage.h"
#include "TestSupport.h"
#include "UdpAck.h"
#include "UdpConfirmation.h"
#include "UdpConnect.h"
#include "UdpConnectAck.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace linktest {

using Clock = std::chrono::steady_clock;

// 127.0.0.1, where a test's links meet.
inline tav::IPAddr Loopback() {
    tav::IPAddr a;
    a.PutIPv4(127, 0, 0, 1);
    return a;
}

// A whole file (a forked peer's or a program's output) as text; empty when it cannot be read.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

inline void RegisterLinkMessages() {
    static std::once_flag once;
    std::call_once(once, [] {
        KeepAlive::inited = BaseMessage::RegisterFactory(mtype::KeepAlive, &KeepAlive::CreateAndUnPack);
        KeepAliveAck::inited = BaseMessage::RegisterFactory(mtype::KeepAliveAck, &KeepAliveAck::CreateAndUnPack);
        StringMessage::inited = BaseMessage::RegisterFactory(mtype::StringMessage, &StringMessage::CreateAndUnPack);
        SslMessage::inited = BaseMessage::RegisterFactory(mtype::SslMessage, &SslMessage::CreateAndUnPack);
        SslEncapsulatedMessage::inited =
            BaseMessage::RegisterFactory(mtype::SslEncapsulatedMessage, &SslEncapsulatedMessage::CreateAndUnPack);
        SslCommand::inited = BaseMessage::RegisterFactory(mtype::SslCommand, &SslCommand::CreateAndUnPack);
        SessionSecret::inited = BaseMessage::RegisterFactory(mtype::SessionSecret, &SessionSecret::CreateAndUnPack);
        SessionSecretAck::inited =
            BaseMessage::RegisterFactory(mtype::SessionSecretAck, &SessionSecretAck::CreateAndUnPack);
        UdpConfirmation::inited =
            BaseMessage::RegisterFactory(mtype::UdpConfirmation, &UdpConfirmation::CreateAndUnPack);
        UdpConnect::inited = BaseMessage::RegisterFactory(mtype::UdpConnect, &UdpConnect::CreateAndUnPack);
        UdpConnectAck::inited = BaseMessage::RegisterFactory(mtype::UdpConnectAck, &UdpConnectAck::CreateAndUnPack);
        UdpAck::inited = BaseMessage::RegisterFactory(mtype::UdpAck, &UdpAck::CreateAndUnPack);
        EchoRequest::inited = BaseMessage::RegisterFactory(mtype::EchoRequest, &EchoRequest::CreateAndUnPack);
        EchoReply::inited = BaseMessage::RegisterFactory(mtype::EchoReply, &EchoReply::CreateAndUnPack);
        BaseMessage::inited = BaseMessage::RegisterFactory(0, nullptr);
    });
}

// The byte at position i of the block numbered n (the bulk transfers check every byte).
inline unsigned char PatternByte(uint32_t n, size_t i) { return static_cast<unsigned char>((n * 131u + i * 7u) & 0xff); }

// A link that keeps the numbers of the StringMessages it receives, checks and counts the
// SslMessage blocks of the bulk transfers, and stamps (steady clock, ms) its last receipt, its
// keep-alives sent, its other sends and its close.
class TestLink : public SslSocket {
public:
    TestLink(int flags, const LinkParams& params) : SslSocket(false, flags, params) {}
    std::string GetMyClassName() const override { return "TestLink"; }

    void MessageReceived(BaseMessage* m, bool tcp) override {
        lastReceiptMs = NowMs();
        SslSocket::MessageReceived(m, tcp);
    }
    void HandleMessage(BaseMessage* m, bool tcp) override {
        if (m != nullptr && GetState() == SSL_SOCKET_READY && m->GetType() == mtype::StringMessage) {
            const auto* s = static_cast<StringMessage*>(m);
            {
                std::lock_guard<std::mutex> g(mMutex);
                mNumbers.push_back(static_cast<uint32_t>(std::stoul(s->mText)));
            }
            delete m;
            return;
        }
        if (m != nullptr && GetState() == SSL_SOCKET_READY && m->GetType() == mtype::SslMessage) {
            const auto* s = static_cast<SslMessage*>(m);
            const uint32_t n = bulkBlocks.load();
            bool intact = s->GetLength() > 0;
            for (size_t i = 0; i < s->GetLength() && intact; ++i) intact = s->GetBytes()[i] == PatternByte(n, i);
            if (!intact) bulkDamaged++;
            bulkBytes += s->GetLength();
            bulkBlocks++;
            delete m;
            return;
        }
        SslSocket::HandleMessage(m, tcp);
    }
    bool SendMessage(const Binary& b, TransportMode mode) override {
        const bool ok = SslSocket::SendMessage(b, mode);
        const unsigned type = b.GetTotalSize() >= 10 ? b.GetData()[8] | b.GetData()[9] << 8 : 0;
        if (ok && type == mtype::KeepAlive) {
            if (firstKeepAliveMs.load() == 0) {
                firstKeepAliveMs = NowMs();
                sendBeforeKeepAliveMs = lastOtherSendMs.load();
            }
        } else if (ok) {
            lastOtherSendMs = NowMs();
        }
        return ok;
    }
    using SslSocket::SendMessage;
    void ConnectionFailed() override {
        failedState = GetState();
        SslSocket::ConnectionFailed();
    }
    void CloseSocket() override {
        if (closedMs.load() == 0) closedMs = NowMs();
        SslSocket::CloseSocket();
    }

    std::vector<uint32_t> Numbers() {
        std::lock_guard<std::mutex> g(mMutex);
        return mNumbers;
    }
    bool SendNumber(uint32_t n) {
        StringMessage m;
        m.mText = std::to_string(n);
        return Send(m, TRANSPORT_TCP) == kSendOk;
    }

    std::atomic<int> failedState{-1};
    std::atomic<long long> lastReceiptMs{0};
    std::atomic<long long> lastOtherSendMs{0};
    std::atomic<long long> firstKeepAliveMs{0};
    std::atomic<long long> sendBeforeKeepAliveMs{0};
    std::atomic<long long> closedMs{0};
    std::atomic<uint64_t> bulkBytes{0};
    std::atomic<uint32_t> bulkBlocks{0};
    std::atomic<uint32_t> bulkDamaged{0};

private:
    std::mutex mMutex;
    std::vector<uint32_t> mNumbers;
};

// True when the numbers are 0, 1, ... count-1.
inline bool InOrder(const std::vector<uint32_t>& v, size_t count) {
    if (v.size() != count) return false;
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] != i) return false;
    return true;
}

// A listener whose accepted connections are server links of the given identity. It holds a
// reference of every link it made and closes them when it goes.
class LinkListener : public SocketListener {
public:
    LinkListener(uint16_t port, std::string name, uint32_t certId, int flags = OsSslSocket::kFlagServer)
        : SocketListener(port, 0), mName(std::move(name)), mCertId(certId), mFlags(flags) {}
    ~LinkListener() override {
        for (TestLink* l : Links()) {
            l->CloseSocket();
            BaseThread::ReleaseInstance(l, "");
        }
    }
    std::string GetMyClassName() const override { return "LinkListener"; }
    Socket* GetNewHandler() override {
        auto* l = new TestLink(mFlags, LinkParams(mName, mCertId, "", nullptr));
        l->GetInstance();
        std::lock_guard<std::mutex> g(mMutex);
        mLinks.push_back(l);
        return l;
    }
    std::vector<TestLink*> Links() {
        std::lock_guard<std::mutex> g(mMutex);
        return mLinks;
    }
    TestLink* First() {
        std::lock_guard<std::mutex> g(mMutex);
        return mLinks.empty() ? nullptr : mLinks.front();
    }

private:
    std::string mName;
    uint32_t mCertId;
    int mFlags;
    std::mutex mMutex;
    std::vector<TestLink*> mLinks;
};

// Holds one reference of a listener; stops its thread at the end.
struct HeldListener {
    explicit HeldListener(LinkListener* l) : listener(l) { listener->GetInstance(); }
    ~HeldListener() {
        listener->StopNextLoop(true);
        BaseThread::ReleaseInstance(listener, "");
    }
    LinkListener* operator->() const { return listener; }
    LinkListener* listener;
};

// Holds one reference of a link and closes it at the end.
struct HeldLink {
    explicit HeldLink(TestLink* l) : link(l) { link->GetInstance(); }
    ~HeldLink() {
        link->CloseSocket();
        BaseThread::ReleaseInstance(link, "");
    }
    TestLink* operator->() const { return link; }
    TestLink* link;
};

// A block of memory shared with forked children.
template <class T>
class SharedBlock {
public:
    SharedBlock() {
        void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        mValue = new (p) T();
    }
    ~SharedBlock() {
        mValue->~T();
        ::munmap(mValue, sizeof(T));
    }
    SharedBlock(const SharedBlock&) = delete;
    SharedBlock& operator=(const SharedBlock&) = delete;
    T* operator->() const { return mValue; }
    T* get() const { return mValue; }

private:
    T* mValue;
};

// A program started inside a namespace in a process group of its own, its output in a file;
// the group is killed and reaped in the destructor.
class Spawned {
public:
    Spawned(const testsupport::NetNs& ns, const std::string& command, const std::string& outputFile) {
        mPid = ::fork();
        if (mPid == 0) {
            ::setsid();
            const int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0) ::dup2(null, 0);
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
    pid_t Pid() const { return mPid; }

private:
    pid_t mPid = -1;
};

inline const std::string kClientName = "dev.user1.reg.tcom";
inline constexpr uint32_t kClientCertId = 0x1f;
inline const std::string kServerName = "srv.user2.reg.tcom";
inline constexpr uint32_t kServerCertId = 0x2f;

// The trust fixture with a second identity, both installed as the device's own with their keys.
class LinkTest : public trusttest::TrustTest {
protected:
    void SetUp() override {
        if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        TrustTest::SetUp();
        RegisterLinkMessages();
        tp.Make("srv", kServerName, 1, kServerCertId, "signer", false);
        InstallOwn("id", kClientName, kClientCertId);
        InstallOwn("srv", kServerName, kServerCertId);
    }
    void TearDown() override {
        SslSocket::mExportEncryptByteLimit = 0;
        SslSocket::mExportDecryptByteLimit = 0;
        Socket::WaitOnCloseAllSockets(10000);
        TrustTest::TearDown();
    }
    void InstallOwn(const std::string& file, const std::string& name, uint32_t certId) {
        X509* x = keytest::Pki::LoadCert(tp.Pem(file));
        ASSERT_TRUE(CertStore::SaveCertToStore(CertStore::kMyStore, x));
        X509_free(x);
        EVP_PKEY* k = keytest::Pki::LoadKey(tp.KeyPath(file));
        ASSERT_TRUE(CertStore::SavePrivateKey(k, name, certId, false, nullptr, nullptr));
        EVP_PKEY_free(k);
    }
    // Files in the peer store.
    std::vector<std::string> PeerStore() const { return Entries(StoreDir(CertStore::kPeersStore)); }
    // Waits until the link is up or has failed; true when it is up.
    static bool Up(TestLink* link) {
        EXPECT_TRUE(testsupport::WaitFor(
            [&] { return link->GetState() == SslSocket::SSL_SOCKET_READY || link->failedState.load() != -1; }, 30000));
        return link->GetState() == SslSocket::SSL_SOCKET_READY;
    }
    // The certificate the link's peer presented is the one of the file.
    bool PeerIs(TestLink* link, const std::string& file) {
        CertificateInfo peer;
        if (!link->GetRemoteCertificate(peer) || peer.GetX509() == nullptr) return false;
        X509* x = keytest::Pki::LoadCert(tp.Pem(file));
        const bool same = x != nullptr && X509_cmp(x, peer.GetX509()) == 0;
        X509_free(x);
        return same;
    }
};

}  // namespace linktest
