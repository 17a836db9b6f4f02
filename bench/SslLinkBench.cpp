// Full-duplex throughput of one secure link between two processes in two network namespaces
// joined by a veth link, and in the same run the throughput of a plain TLS connection of the
// same protocol and cipher (TLS 1.3, TLS_AES_256_GCM_SHA384) carrying the same bytes: the
// baseline. Both ends send at the same time; a run ends when both have received everything.
//
//   ns A (this process)                              ns B (forked peer)
//   198.18.31.1  ----------------- veth -----------------  198.18.31.2
//   client link   <================= TLS ================>  :7611 server link
//   plain client  <================= TLS ================>  :7612 plain server
//
// Counters: link_MBps and tls_MBps (bytes both ways per second) and ratio = link / tls.
// Needs root (namespaces); skipped otherwise.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BaseMessage.h"
#include "CertStore.h"
#include "KeepAlive.h"
#include "KeepAliveAck.h"
#include "LinkParams.h"
#include "Log.h"
#include "RegistryCalls.h"
#include "SocketListener.h"
#include "SslCommand.h"
#include "SslEncapsulatedMessage.h"
#include "SslSocket.h"
#include "StringMessage.h"
#include "TestSupport.h"
#include "TrustPki.h"
#include "TrustedRoots.h"

namespace {

// Each benchmark run moves the same number of messages in both directions twice, first over the
// secure link and then over a plain OpenSSL connection, and compares the two times. The test bed
// is built once, and its identities and shared memory must exist before a server process is
// started, because that process inherits them. A run clears the shared flags, starts the server
// side on a helper thread, waits for its listening flag, and only then connects the client from
// the other namespace. The clock starts once the connection is established and stops when both
// sides have their data. A time of 0 stands for failure all the way up to the benchmark, which
// then reports an error instead of counters.
constexpr const char* kClientAddr = "198.18.31.1";
constexpr const char* kServerAddr = "198.18.31.2";
constexpr uint16_t kLinkPort = 7611;
constexpr uint16_t kTlsPort = 7612;
constexpr const char* kSuite = "TLS_AES_256_GCM_SHA384";
const std::string kClientName = "dev.user1.reg.tcom";
const std::string kServerName = "srv.user2.reg.tcom";
constexpr uint32_t kClientId = 0x1f;
constexpr uint32_t kServerId = 0x2f;

using Clock = std::chrono::steady_clock;

// The server process and the client process both use this object, so it holds only atomics and no
// pointers. The server writes it during a run and the client polls it. received is filled in by
// the link server only; the TLS server reports through done and its return code.
struct Shared {
    std::atomic<bool> listening;
    std::atomic<bool> done;
    std::atomic<uint64_t> received;
};

// Counts the messages of the run.
class CountingLink : public SslSocket {
public:
    CountingLink(int flags, const LinkParams& p) : SslSocket(false, flags, p) {}
    std::string GetMyClassName() const override { return "BenchLink"; }
    // A counted message is deleted here and goes no further, so the count is the only trace of it.
    // Everything else, a null pointer included, goes on to the base class, which still has to see
    // the link's own control messages.
    void HandleMessage(BaseMessage* m, bool tcp) override {
        if (m != nullptr && m->GetType() == mtype::StringMessage) {
            ++received;
            delete m;
            return;
        }
        SslSocket::HandleMessage(m, tcp);
    }
    std::atomic<uint64_t> received{0};
};

class OneLinkListener : public SocketListener {
public:
    OneLinkListener() : SocketListener(kLinkPort, 0) {}
    std::string GetMyClassName() const override { return "BenchListener"; }
    // The new link is published through an atomic pointer because LinkServer polls it from another
    // thread. GetInstance comes before the store, so a reader that sees the pointer sees a link on
    // which that call has been made. A further connection would replace the pointer, and a run
    // makes just one.
    Socket* GetNewHandler() override {
        auto* l = new CountingLink(OsSslSocket::kFlagServer, LinkParams(kServerName, kServerId, "", nullptr));
        l->GetInstance();
        link = l;
        return l;
    }
    std::atomic<CountingLink*> link{nullptr};
};

bool WaitUntil(const std::function<bool()>& cond, int ms) { return testsupport::WaitFor(cond, ms); }

// The stores of both identities, a test PKI of four levels, in a home of this process's own.
class Identities {
public:
    // Order matters throughout. Each certificate is made after its issuer: root signs regroot,
    // regroot signs signer, and signer signs both id and srv. The trust file, which pins the root
    // by its SHA-256, and the copied root PEM are in place before LoadAllStores runs, and the
    // remaining certificates and keys are saved after it.
    Identities() : tp(work.Path()) {
        tp.Make("root", "tavoria.test", 16, 0x11, "", true);
        tp.Make("regroot", "reg.tcom", 32, 0x21, "root", true);
        tp.Make("signer", "signer.reg.tcom", 64, 0x41, "regroot", true);
        tp.Make("id", kClientName, 1, kClientId, "signer", false);
        tp.Make("srv", kServerName, 1, kServerId, "signer", false);
        const std::string trust = work.Path() + "/trusted-roots";
        cryptotest::WriteText(trust, "tavoria.test " + tp.Sha256("root") + "\n");
        TrustedRoots::SetTrustFile(trust);
        const std::string rootDir = home.Path() + "/.tavoria/certs/root";
        testsupport::MustShell("mkdir -p " + rootDir + " && cp " + tp.Pem("root") + " " + rootDir + "/root-certs.pem");
        CertStore::LoadAllStores();
        Save(CertStore::kRegistrarStore, "regroot");
        Save(CertStore::kRegistrarStore, "signer");
        Own("id", kClientName, kClientId);
        Own("srv", kServerName, kServerId);
    }
    std::string Pem(const std::string& n) const { return tp.Pem(n); }
    std::string Key(const std::string& n) const { return tp.KeyPath(n); }

private:
    void Save(const char* store, const std::string& file) {
        X509* x = keytest::Pki::LoadCert(tp.Pem(file));
        CertStore::SaveCertToStore(store, x);
        X509_free(x);
    }
    // The certificate and its private key are stored under the same identity. Both ends' keys go
    // into this one home, so the client and the forked server can each find their own.
    void Own(const std::string& file, const std::string& name, uint32_t id) {
        Save(CertStore::kMyStore, file);
        EVP_PKEY* k = keytest::Pki::LoadKey(tp.KeyPath(file));
        CertStore::SavePrivateKey(k, name, id, false, nullptr, nullptr);
        EVP_PKEY_free(k);
    }
    testsupport::TempHome home;
    keytest::TestKeyStore keystore;
    testsupport::TempDir work;
    // Built from work.Path(), so it must stay declared after work; members are constructed in
    // declaration order.
    trusttest::TrustPki tp;
};

struct Bed {
    Bed() {
        logger.SetLogLevel(Log::ERR, false);
        StringMessage::inited = BaseMessage::RegisterFactory(mtype::StringMessage, &StringMessage::CreateAndUnPack);
        KeepAlive::inited = BaseMessage::RegisterFactory(mtype::KeepAlive, &KeepAlive::CreateAndUnPack);
        KeepAliveAck::inited = BaseMessage::RegisterFactory(mtype::KeepAliveAck, &KeepAliveAck::CreateAndUnPack);
        SslEncapsulatedMessage::inited =
            BaseMessage::RegisterFactory(mtype::SslEncapsulatedMessage, &SslEncapsulatedMessage::CreateAndUnPack);
        SslCommand::inited = BaseMessage::RegisterFactory(mtype::SslCommand, &SslCommand::CreateAndUnPack);
        BaseMessage::RegisterFactory(0, nullptr);
        ids = std::make_unique<Identities>();
        a = std::make_unique<testsupport::NetNs>();
        b = std::make_unique<testsupport::NetNs>();
        veth = std::make_unique<testsupport::Veth>(*a, kClientAddr, *b, kServerAddr);
        // MAP_SHARED keeps these pages common to this process and the children forked later. With
        // ordinary memory a child would write to its own copy, and the client would wait for
        // listening until its time-out.
        shared = static_cast<Shared*>(
            ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    }
    void Reset() {
        shared->listening = false;
        shared->done = false;
        shared->received = 0;
    }
    std::unique_ptr<Identities> ids;
    std::unique_ptr<testsupport::NetNs> a, b;
    std::unique_ptr<testsupport::Veth> veth;
    Shared* shared = nullptr;
};

// The bed is built on the first call and kept for all message sizes. The benchmark calls this only
// after its namespace check, so a skipped run builds nothing.
Bed& TheBed() {
    static Bed bed;
    return bed;
}

StringMessage Text(size_t size) {
    StringMessage m;
    m.mText.assign(size, 'x');
    return m;
}

// --- The secure link ---

int LinkServer(Shared* sh, size_t size, uint64_t count) {
    auto* listener = new OneLinkListener();
    listener->GetInstance();
    if (!listener->Listen(false)) return 10;
    // Set only after Listen has succeeded, because the client connects as soon as it sees the
    // flag.
    sh->listening = true;
    // The pointer is null until a connection arrives, so it is tested before the state is read.
    // Both ends hold back their messages until their link reports state 5.
    if (!WaitUntil([&] { CountingLink* l = listener->link; return l != nullptr && l->GetState() == 5; }, 30000))
        return 11;
    CountingLink* link = listener->link;
    const StringMessage m = Text(size);
    for (uint64_t i = 0; i < count; ++i)
        if (link->Send(m, Socket::TRANSPORT_TCP) != 0) return 12;
    // The result of the wait is not used: the count reached is stored either way, and the client
    // compares it with the number expected.
    WaitUntil([&] { return link->received.load() >= count; }, 600000);
    // Stored before done, so a client that sees done also reads the final count.
    sh->received = link->received.load();
    sh->done = true;
    // Keeps the server process alive until the client's disconnect has been handled, or for 30
    // seconds at most.
    WaitUntil([&] { return link->GetState() == SslSocket::SSL_CLOSING_SOCKET; }, 30000);
    return 0;
}

// Seconds for count messages of size each way, or 0 on failure.
double RunLink(Bed& bed, size_t size, uint64_t count) {
    bed.Reset();
    Shared* sh = bed.shared;
    int rc = -1;
    // ForkIn yields the server's return code, so it gets a thread of its own while this one drives
    // the client. rc starts at -1, so only a server that returned 0 counts as success.
    std::thread server([&] { rc = bed.b->ForkIn([&] { return LinkServer(sh, size, count); }); });
    double seconds = 0;
    if (WaitUntil([&] { return sh->listening.load(); }, 30000)) {
        bed.a->RunOnThread([&] {
            auto* link = new CountingLink(OsSslSocket::kFlagClient, LinkParams(kClientName, kClientId, kServerName, nullptr));
            link->GetInstance();
            tav::IPAddr server;
            server.Put(kServerAddr);
            link->Connect(server, kLinkPort);
            if (WaitUntil([&] { return link->GetState() == 5; }, 30000)) {
                const StringMessage m = Text(size);
                const auto start = Clock::now();
                bool ok = true;
                for (uint64_t i = 0; i < count && ok; ++i) ok = link->Send(m, Socket::TRANSPORT_TCP) == 0;
                // The time counts only when both directions are complete: the client has all its
                // messages and the server has reported done. The server's count is checked as
                // well, since done is also set after its wait has timed out.
                if (ok && WaitUntil([&] { return link->received.load() >= count && sh->done.load(); }, 600000) &&
                    sh->received.load() >= count)
                    seconds = std::chrono::duration<double>(Clock::now() - start).count();
                link->SendDisconnect();
            }
            link->CloseSocket();
            BaseThread::ReleaseInstance(link, "");
        });
    }
    // The join must come before rc is read, and before the variables that the thread's lambda
    // holds by reference go out of scope.
    server.join();
    return rc == 0 ? seconds : 0;
}

// --- The plain TLS baseline ---

SSL_CTX* PlainContext(bool server, const Identities& ids) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    // Together with the minimum version this leaves one suite to negotiate, so every baseline run
    // uses the same cipher.
    SSL_CTX_set_ciphersuites(ctx, kSuite);
    const std::string who = server ? "srv" : "id";
    SSL_CTX_use_certificate_file(ctx, ids.Pem(who).c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, ids.Key(who).c_str(), SSL_FILETYPE_PEM);
    return ctx;
}

// Sends total bytes in writes of size while reading total bytes, on one non-blocking connection.
bool PumpDuplex(SSL* ssl, int fd, size_t size, uint64_t total) {
    std::vector<unsigned char> out(size, 'x'), in(1 << 17);
    uint64_t sent = 0, got = 0;
    size_t offset = 0;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    // One thread serves both directions in turn. If each side only wrote until finished, both
    // could fill their socket buffers and wait for each other for ever.
    while (sent < total || got < total) {
        bool progress = false;
        if (sent < total) {
            // After a want-read or want-write result offset has not moved, so the next call
            // repeats the same pointer and length, as OpenSSL requires for a retried write.
            const int r = SSL_write(ssl, out.data() + offset, static_cast<int>(size - offset));
            if (r > 0) {
                offset += static_cast<size_t>(r);
                if (offset == size) {
                    offset = 0;
                    // sent grows by whole messages, and total is count * size, so the loop lands
                    // exactly on total.
                    sent += size;
                }
                progress = true;
            } else {
                const int e = SSL_get_error(ssl, r);
                if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
            }
        }
        if (got < total) {
            const int r = SSL_read(ssl, in.data(), static_cast<int>(in.size()));
            if (r > 0) {
                got += static_cast<uint64_t>(r);
                progress = true;
            } else {
                const int e = SSL_get_error(ssl, r);
                if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
            }
        }
        // Polls only when neither direction moved, so data already buffered inside the SSL object
        // is read out first. POLLOUT is requested only while there is something left to send;
        // otherwise a writable socket would wake the poll at once and the loop would spin.
        if (!progress) {
            pollfd p{fd, static_cast<short>(POLLIN | (sent < total ? POLLOUT : 0)), 0};
            ::poll(&p, 1, 1000);
        }
    }
    return true;
}

int TlsServer(Shared* sh, const Identities& ids, size_t size, uint64_t total) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kTlsPort);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0) return 10;
    sh->listening = true;
    const int fd = ::accept(lfd, nullptr, nullptr);
    ::close(lfd);
    if (fd < 0) return 11;
    SSL_CTX* ctx = PlainContext(true, ids);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // The handshake runs while the socket is still blocking; PumpDuplex then switches it to
    // non-blocking.
    int rc = SSL_accept(ssl) == 1 && PumpDuplex(ssl, fd, size, total) ? 0 : 12;
    // Set after a failed transfer too, so done means finished rather than successful; rc carries
    // the outcome.
    sh->done = true;
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return rc;
}

double RunTls(Bed& bed, size_t size, uint64_t count) {
    bed.Reset();
    Shared* sh = bed.shared;
    const uint64_t total = count * size;
    int rc = -1;
    std::thread server([&] { rc = bed.b->ForkIn([&] { return TlsServer(sh, *bed.ids, size, total); }); });
    double seconds = 0;
    if (WaitUntil([&] { return sh->listening.load(); }, 30000)) {
        bed.a->RunOnThread([&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kTlsPort);
            inet_pton(AF_INET, kServerAddr, &a.sin_addr);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(fd);
                return;
            }
            SSL_CTX* ctx = PlainContext(false, *bed.ids);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) == 1) {
                const auto start = Clock::now();
                // A finished local pump shows only that the last bytes were handed to the socket
                // and that the peer's bytes arrived. Waiting for done adds the time until the
                // server has read everything.
                if (PumpDuplex(ssl, fd, size, total) && WaitUntil([&] { return sh->done.load(); }, 600000))
                    seconds = std::chrono::duration<double>(Clock::now() - start).count();
            }
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            ::close(fd);
        });
    }
    server.join();
    return rc == 0 ? seconds : 0;
}

void BM_SecureLinkDuplexVsPlainTls(benchmark::State& state) {
    if (!testsupport::CanUseNamespaces()) {
        state.SkipWithError("needs root and network namespaces");
        return;
    }
    Bed& bed = TheBed();
    const size_t size = static_cast<size_t>(state.range(0));
    // About 16 MiB each way (4 MiB for the smallest messages, whose cost is per message).
    const uint64_t count = (size < 1000 ? (4ull << 20) : (16ull << 20)) / size;
    double link = 0, tls = 0;
    for (auto _ : state) {
        link = RunLink(bed, size, count);
        tls = RunTls(bed, size, count);
        // Only the link's time is reported as the iteration time; the baseline shows up in the
        // counters alone.
        state.SetIterationTime(link);
    }
    if (link <= 0 || tls <= 0) {
        state.SkipWithError("a transfer failed");
        return;
    }
    const double bytes = 2.0 * static_cast<double>(count * size);
    state.counters["link_MBps"] = bytes / link / 1e6;
    state.counters["tls_MBps"] = bytes / tls / 1e6;
    // Both transfers carry the same bytes, so the ratio of rates is the inverse ratio of times.
    // With 0.5 s for the link and 0.25 s for TLS it is 0.5: the link runs at half the baseline's
    // speed.
    state.counters["ratio"] = tls / link;
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

BENCHMARK(BM_SecureLinkDuplexVsPlainTls)->Arg(100)->Arg(1280)->Arg(16000)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
