// Framed message throughput of the message socket between two processes in two network
// namespaces joined by a veth link, over TCP and over UDP, and in the same run the throughput
// of plain kernel sockets carrying the same bytes (the baseline).
//
//   ns A (this process, sender)                    ns B (forked receiver)
//   198.18.8.1  ----------------- veth -----------------  198.18.8.2
//   framed TCP  ------------------------------------------>  :7501 Socket, counts messages
//   framed UDP  :7503 ------------------------------------>  :7502 Socket, counts messages
//   raw TCP     ------------------------------------------>  :7504 reads and counts bytes
//   raw UDP     ------------------------------------------>  :7505 reads and counts datagrams
//
// The sockets of both sides run their own threads: the receiver is forked from a process whose
// worker pool may already hold threads, which a fork does not copy.
//
// Each benchmark reports the bytes per second that the receiver counted and, as "delivered", the
// share of its messages (or datagrams) that arrived; a run in which nothing arrived fails. Needs
// root (namespaces); skipped otherwise.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BaseMessage.h"
#include "BenchRatio.h"
#include "KeepAlive.h"
#include "Log.h"
#include "Socket.h"
#include "StringMessage.h"
#include "TestSupport.h"

namespace {

constexpr const char* kSenderAddr = "198.18.8.1";
constexpr const char* kReceiverAddr = "198.18.8.2";
constexpr uint16_t kFramedTcpPort = 7501;
constexpr uint16_t kReceiverUdpPort = 7502;
constexpr uint16_t kSenderUdpPort = 7503;
constexpr uint16_t kRawTcpPort = 7504;
constexpr uint16_t kRawUdpPort = 7505;

// Counters of the receiver, in memory shared with the sender.
struct Shared {
    std::atomic<uint64_t> tcpMessages;
    std::atomic<uint64_t> udpMessages;
    std::atomic<uint64_t> rawTcpBytes;
    std::atomic<uint64_t> rawUdpDatagrams;
    std::atomic<bool> ready;
};

void RegisterMessages() {
    static bool done = [] {
        StringMessage::inited = BaseMessage::RegisterFactory(mtype::StringMessage, &StringMessage::CreateAndUnPack);
        KeepAlive::inited = BaseMessage::RegisterFactory(mtype::KeepAlive, &KeepAlive::CreateAndUnPack);
        return BaseMessage::RegisterFactory(0, nullptr);
    }();
    (void)done;
}

// Counts the texts it receives, per transport.
class CountingSocket : public Socket {
public:
    CountingSocket(Shared* shared, bool pooled) : Socket(pooled), mShared(shared) {}
    std::string GetMyClassName() const override { return "BenchSocket"; }
    void HandleMessage(BaseMessage* msg, bool tcp) override {
        if (mShared != nullptr && msg->GetType() == mtype::StringMessage) (tcp ? mShared->tcpMessages : mShared->udpMessages)++;
        delete msg;
    }
    void HandleRaw(const char*, int, bool) override {}

private:
    Shared* mShared;
};

sockaddr_in Address(const char* text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

int Bound(int type, const char* addr, uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a = Address(addr, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    if (type == SOCK_STREAM) ::listen(fd, 8);
    return fd;
}

bool EnterNamespace(const std::string& name) {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

[[noreturn]] void RunReceiver(Shared* shared) {
    logger.SetLogLevel(Log::NONE, false);
    RegisterMessages();
    const int framedTcp = Bound(SOCK_STREAM, kReceiverAddr, kFramedTcpPort);
    const int framedUdp = Bound(SOCK_DGRAM, kReceiverAddr, kReceiverUdpPort);
    const int rawTcp = Bound(SOCK_STREAM, kReceiverAddr, kRawTcpPort);
    const int rawUdp = Bound(SOCK_DGRAM, kReceiverAddr, kRawUdpPort);
    if (framedTcp < 0 || framedUdp < 0 || rawTcp < 0 || rawUdp < 0) _exit(2);
    // The framed UDP side: a socket of its own, paired with the sender's UDP port.
    auto* udp = new CountingSocket(shared, false);
    udp->GetInstance();
    tav::IPAddr sender;
    sender.Put(kSenderAddr);
    if (!udp->UseUdpSocket(framedUdp, kReceiverUdpPort, sender, kSenderUdpPort)) _exit(3);
    udp->Start();
    std::thread rawUdpReader([&] {
        std::vector<char> buf(65536);
        while (::recv(rawUdp, buf.data(), buf.size(), 0) >= 0) shared->rawUdpDatagrams++;
    });
    std::thread rawTcpReader([&] {
        for (;;) {
            const int fd = ::accept(rawTcp, nullptr, nullptr);
            if (fd < 0) continue;
            std::vector<char> buf(1 << 17);
            ssize_t n = 0;
            while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) shared->rawTcpBytes += static_cast<uint64_t>(n);
            ::close(fd);
        }
    });
    shared->ready = true;
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept(framedTcp, reinterpret_cast<sockaddr*>(&peer), &len);
        if (fd < 0) continue;
        auto* s = new CountingSocket(shared, false);
        s->GetInstance();
        s->mMaxTcpDataSize = 1 << 20;
        s->SetTcpSocket(fd, reinterpret_cast<sockaddr*>(&peer));
        s->Start();
    }
}

// The two namespaces, the link, the receiver process and the sender's sockets, made once.
class Bed {
public:
    static Bed* Get() {
        static Bed* bed = Make();
        return bed->mOk ? bed : nullptr;
    }

    CountingSocket* framed = nullptr;  // own thread; TCP and paired UDP
    int rawTcp = -1;
    int rawUdp = -1;
    Shared* shared = nullptr;

private:
    static Bed* gBed;

    static Bed* Make() {
        gBed = new Bed();
        gBed->Setup();
        return gBed;
    }

    void Setup() {
        if (!testsupport::CanUseNamespaces()) return;
        logger.SetLogLevel(Log::NONE, false);
        RegisterMessages();
        mSenderNs = std::make_unique<testsupport::NetNs>();
        mReceiverNs = std::make_unique<testsupport::NetNs>();
        mLink = std::make_unique<testsupport::Veth>(*mSenderNs, std::string(kSenderAddr), *mReceiverNs,
                                                    std::string(kReceiverAddr));
        std::atexit(&Bed::Release);
        void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return;
        shared = new (memory) Shared{};
        std::fflush(nullptr);
        mReceiver = ::fork();
        if (mReceiver == 0) {
            if (!EnterNamespace(mReceiverNs->Name())) _exit(1);
            RunReceiver(shared);
        }
        for (int i = 0; i < 500 && !shared->ready; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!shared->ready) return;
        // The sender's sockets are made in its namespace; the threads they start stay there.
        const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home < 0 || !EnterNamespace(mSenderNs->Name())) return;
        framed = new CountingSocket(nullptr, false);
        framed->GetInstance();
        framed->mMaxUdpPayload = Socket::kMaxUdpPayload;
        // The receiver answers nothing, so the sender's receipt deadlines would end the link
        // 20 s into the run, failing every later benchmark that sends on it.
        framed->SetTcpTimeout(0);
        framed->SetUdpTimeout(0);
        tav::IPAddr receiver;
        receiver.Put(kReceiverAddr);
        framed->Connect(receiver, kFramedTcpPort, kSenderUdpPort, kReceiverUdpPort);
        rawTcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = Address(kReceiverAddr, kRawTcpPort);
        const bool rawConnected = ::connect(rawTcp, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        rawUdp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        to = Address(kReceiverAddr, kRawUdpPort);
        ::connect(rawUdp, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::setns(home, CLONE_NEWNET);
        ::close(home);
        for (int i = 0; i < 500 && !framed->IsConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        mOk = rawConnected && framed->IsConnected();
    }

    static void Release() {
        Bed* b = gBed;
        if (b == nullptr) return;
        if (b->mReceiver > 0) {
            ::kill(b->mReceiver, SIGKILL);
            ::waitpid(b->mReceiver, nullptr, 0);
        }
        b->mLink.reset();
        b->mReceiverNs.reset();
        b->mSenderNs.reset();
    }

    bool mOk = false;
    pid_t mReceiver = -1;
    std::unique_ptr<testsupport::NetNs> mSenderNs;
    std::unique_ptr<testsupport::NetNs> mReceiverNs;
    std::unique_ptr<testsupport::Veth> mLink;
};

Bed* Bed::gBed = nullptr;

StringMessage Text(size_t n) {
    StringMessage m;
    m.mText.assign(n, 'm');
    return m;
}

size_t PackedSize(const BaseMessage& m) {
    Binary b;
    m.Pack(b);
    return b.GetTotalSize();
}

// Waits until the counter has grown by expected, or has stopped moving for half a second (what
// was lost stays lost), and gives its growth. Waiting for the whole queue to drain keeps one
// benchmark's backlog out of the next one's sends.
uint64_t Settled(const std::atomic<uint64_t>& counter, uint64_t before, uint64_t expected) {
    uint64_t last = counter.load();
    int still = 0;
    for (int i = 0; i < 600 && last - before < expected && still < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t now = counter.load();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return last - before;
}

void BM_FramedTcp(benchmark::State& state) {
    Bed* bed = Bed::Get();
    if (bed == nullptr) {
        state.SkipWithError("needs root and network namespaces");
        return;
    }
    const StringMessage m = Text(static_cast<size_t>(state.range(0)));
    const uint64_t before = bed->shared->tcpMessages.load();
    for (auto _ : state) {
        if (!bed->framed->SendMessage(m, Socket::TRANSPORT_TCP)) {
            state.SkipWithError("send failed");
            return;
        }
    }
    const uint64_t got = Settled(bed->shared->tcpMessages, before, state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(got * PackedSize(m)));
    benchratio::Arrived(state, state.iterations(), got);
}
BENCHMARK(BM_FramedTcp)->Arg(100)->Arg(1000)->Arg(16000)->UseRealTime();

void BM_RawTcp(benchmark::State& state) {
    Bed* bed = Bed::Get();
    if (bed == nullptr) {
        state.SkipWithError("needs root and network namespaces");
        return;
    }
    const size_t size = PackedSize(Text(static_cast<size_t>(state.range(0))));
    const std::vector<char> bytes(size, 'r');
    const uint64_t before = bed->shared->rawTcpBytes.load();
    for (auto _ : state) {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(bed->rawTcp, bytes.data() + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                state.SkipWithError("send failed");
                return;
            }
            sent += static_cast<size_t>(n);
        }
    }
    const uint64_t got = Settled(bed->shared->rawTcpBytes, before, state.iterations() * size);
    state.SetBytesProcessed(static_cast<int64_t>(got));
    benchratio::Arrived(state, state.iterations() * size, got);
}
BENCHMARK(BM_RawTcp)->Arg(100)->Arg(1000)->Arg(16000)->UseRealTime();

void BM_FramedUdp(benchmark::State& state) {
    Bed* bed = Bed::Get();
    if (bed == nullptr) {
        state.SkipWithError("needs root and network namespaces");
        return;
    }
    const StringMessage m = Text(static_cast<size_t>(state.range(0)));
    const uint64_t before = bed->shared->udpMessages.load();
    for (auto _ : state) {
        // Packed here as SendMessage would; SendUdp because nothing comes back on UDP.
        Binary b;
        m.Pack(b);
        if (!bed->framed->SendUdp(b, false)) {
            state.SkipWithError("send failed");
            return;
        }
    }
    const uint64_t got = Settled(bed->shared->udpMessages, before, state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(got * (PackedSize(m) + Socket::kSyncMarkSize)));
    benchratio::Arrived(state, state.iterations(), got);
}
BENCHMARK(BM_FramedUdp)->Arg(100)->Arg(1000)->UseRealTime();

void BM_RawUdp(benchmark::State& state) {
    Bed* bed = Bed::Get();
    if (bed == nullptr) {
        state.SkipWithError("needs root and network namespaces");
        return;
    }
    const size_t size = PackedSize(Text(static_cast<size_t>(state.range(0)))) + Socket::kSyncMarkSize;
    const std::vector<char> bytes(size, 'r');
    const uint64_t before = bed->shared->rawUdpDatagrams.load();
    for (auto _ : state) {
        if (::send(bed->rawUdp, bytes.data(), size, 0) < 0) {
            state.SkipWithError("send failed");
            return;
        }
    }
    const uint64_t got = Settled(bed->shared->rawUdpDatagrams, before, state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(got * size));
    benchratio::Arrived(state, state.iterations(), got);
}
BENCHMARK(BM_RawUdp)->Arg(100)->Arg(1000)->UseRealTime();

// Framed sends against plain sends of the same bytes, alternating in one run; the ratio is that
// of what the receiver counted.
void BM_FramedTcpVsPlain(benchmark::State& state) {
    Bed* bed = Bed::Get();
    if (bed == nullptr) {
        state.SkipWithError("needs root and network namespaces");
        return;
    }
    const StringMessage m = Text(static_cast<size_t>(state.range(0)));
    const size_t size = PackedSize(m);
    const std::vector<char> bytes(size, 'r');
    const uint64_t framedBefore = bed->shared->tcpMessages.load();
    const uint64_t plainBefore = bed->shared->rawTcpBytes.load();
    uint64_t framedSent = 0;
    uint64_t plainSent = 0;
    uint64_t framedFailed = 0;
    uint64_t plainFailed = 0;
    benchratio::Compare(
        state, state.range(0) >= 1000 ? 0.9 : 0.8, 256,
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                if (bed->framed->SendMessage(m, Socket::TRANSPORT_TCP))
                    ++framedSent;
                else
                    ++framedFailed;
            }
        },
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                size_t sent = 0;
                while (sent < size) {
                    const ssize_t r = ::send(bed->rawTcp, bytes.data() + sent, size - sent, MSG_NOSIGNAL);
                    if (r <= 0) break;
                    sent += static_cast<size_t>(r);
                }
                if (sent == size)
                    ++plainSent;
                else
                    ++plainFailed;
            }
        });
    const uint64_t framedGot = Settled(bed->shared->tcpMessages, framedBefore, framedSent);
    const uint64_t plainGot = Settled(bed->shared->rawTcpBytes, plainBefore, plainSent * size) / size;
    if (framedFailed + plainFailed != 0) {
        state.SkipWithError(("sends failed: " + std::to_string(framedFailed) + " framed, " +
                             std::to_string(plainFailed) + " plain")
                                .c_str());
        return;
    }
    benchratio::Arrived(state, framedSent, framedGot, plainSent, plainGot);
}
BENCHMARK(BM_FramedTcpVsPlain)->Arg(100)->Arg(1000)->UseRealTime();

void BM_FramedUdpVsPlain(benchmark::State& state) {
    Bed* bed = Bed::Get();
    if (bed == nullptr) {
        state.SkipWithError("needs root and network namespaces");
        return;
    }
    const StringMessage m = Text(static_cast<size_t>(state.range(0)));
    const size_t size = PackedSize(m) + Socket::kSyncMarkSize;
    const std::vector<char> bytes(size, 'r');
    const uint64_t framedBefore = bed->shared->udpMessages.load();
    const uint64_t plainBefore = bed->shared->rawUdpDatagrams.load();
    uint64_t framedSent = 0;
    uint64_t plainSent = 0;
    uint64_t framedFailed = 0;
    uint64_t plainFailed = 0;
    Binary b;
    benchratio::Compare(
        state, state.range(0) >= 1000 ? 0.9 : 0.8, 256,
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                // Packed here as SendMessage would (into a block reused from message to
                // message); SendUdp because nothing comes back on UDP.
                b.Clear();
                m.Pack(b);
                if (bed->framed->SendUdp(b, false))
                    ++framedSent;
                else
                    ++framedFailed;
            }
        },
        [&](int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                if (::send(bed->rawUdp, bytes.data(), size, 0) < 0)
                    ++plainFailed;
                else
                    ++plainSent;
            }
        });
    const uint64_t framedGot = Settled(bed->shared->udpMessages, framedBefore, framedSent);
    const uint64_t plainGot = Settled(bed->shared->rawUdpDatagrams, plainBefore, plainSent);
    if (framedFailed + plainFailed != 0) {
        state.SkipWithError(("sends failed: " + std::to_string(framedFailed) + " framed, " +
                             std::to_string(plainFailed) + " plain")
                                .c_str());
        return;
    }
    benchratio::Arrived(state, framedSent, framedGot, plainSent, plainGot);
}
BENCHMARK(BM_FramedUdpVsPlain)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace
