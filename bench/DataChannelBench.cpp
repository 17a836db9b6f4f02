// The secure link's UDP data channel between two processes in two network namespaces joined by
// a veth link: records encrypted with EncryptCypher, sent over UDP and opened with DecryptCypher
// by the receiving link, against plain UDP datagrams of the same size in the same run (the
// baseline). Both links hold the same three keys (made before the fork) and rotate as the link
// does; the keys that rotation makes travel over UDP itself.
//
//   ns A (this process, sending link)              ns B (forked receiving link)
//   198.18.32.1:7701  -------------- veth --------------  198.18.32.2:7702 link, 7703 plain
//
// Counters: ratio = link records opened per second / plain datagrams received per second, and
// delivered / baseline_delivered: the share of each that the receiver counted (a record counts
// once opened); a run in which nothing arrived from either side fails. Also the cost of opening a record that only the third slot opens, against one that
// the receive slot opens, in one process. Needs root (namespaces); skipped otherwise.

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
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BaseMessage.h"
#include "BenchRatio.h"
#include "CryptoEngine.h"
#include "LinkParams.h"
#include "MutexLocker.h"
#include "Log.h"
#include "SessionSecret.h"
#include "SessionSecretAck.h"
#include "SslMessage.h"
#include "SslSocket.h"
#include "TestSupport.h"

namespace {

constexpr const char* kSenderAddr = "198.18.32.1";
constexpr const char* kReceiverAddr = "198.18.32.2";
constexpr uint16_t kSenderPort = 7701;
constexpr uint16_t kReceiverPort = 7702;
constexpr uint16_t kPlainPort = 7703;
constexpr unsigned char kBulkMark = 0x45;

struct Shared {
    std::atomic<uint64_t> records;
    std::atomic<uint64_t> plain;
    std::atomic<bool> ready;
};

void RegisterMessages() {
    static bool done = [] {
        SslMessage::inited = BaseMessage::RegisterFactory(mtype::SslMessage, &SslMessage::CreateAndUnPack);
        SessionSecret::inited = BaseMessage::RegisterFactory(mtype::SessionSecret, &SessionSecret::CreateAndUnPack);
        SessionSecretAck::inited =
            BaseMessage::RegisterFactory(mtype::SessionSecretAck, &SessionSecretAck::CreateAndUnPack);
        return BaseMessage::RegisterFactory(0, nullptr);
    }();
    (void)done;
}

// A ready link without TLS whose UDP records are opened as they arrive: bulk records are
// counted, messages (keys and their acknowledgements) dispatched.
class BenchLink : public SslSocket {
public:
    BenchLink(Shared* shared, const std::string& me, const std::string& peer)
        : SslSocket(false, kFlagClient, LinkParams(me, 0, peer, nullptr)), mShared(shared) {
        SetState(SSL_SOCKET_READY);
        // Messages, as after a TLS handshake.
        mRawMode = 0;
    }
    std::string GetMyClassName() const override { return "BenchLink"; }
    void HandleMessage(BaseMessage* m, bool tcp) override {
        if (m != nullptr && m->GetType() == mtype::SslMessage && !tcp) {
            Binary clear;
            if (GetUdpDecryptedMessage(static_cast<SslMessage*>(m), clear) == 0 && clear.GetDataSize() > 0) {
                const unsigned char* p = clear.GetData() + Binary::kHeaderSize;
                if (p[0] == kBulkMark) {
                    if (mShared != nullptr) mShared->records++;
                } else {
                    Binary block(p, clear.GetDataSize());
                    HandleDecryptedMessage(BaseMessage::CreateAndUnPack(block), false);
                }
            }
            delete m;
            return;
        }
        SslSocket::HandleMessage(m, tcp);
    }
    void InstallKeys(const std::vector<Binary>& packs) {
        for (unsigned short i = 0; i < kKeySlots; ++i) {
            Binary copy(packs[i]);
            Cypher(i).UnpackSessionSecret(copy);
            Cypher(i).keyConfirmed = true;
        }
    }
    // Both links start on slot 0 with the same keys; the sender rotates.
    void ResetIndices() {
        mKeyMutex.WriteLock();
        mSendIndex = 0;
        mReceiveIndex = 0;
        ++mKeyGeneration;
        mKeyMutex.WriteUnlock();
    }
    // The receive slot is put back before each record that only the third slot opens.
    void SetReceiveIndex(uint16_t r) {
        mKeyMutex.WriteLock();
        mReceiveIndex = r;
        ++mKeyGeneration;
        mKeyMutex.WriteUnlock();
    }

private:
    Shared* mShared;
};

bool EnterNamespace(const std::string& name) {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

tav::IPAddr Ip(const char* text) {
    tav::IPAddr a;
    a.Put(text);
    return a;
}

void BigReceiveBuffer(int fd) {
    int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
}

[[noreturn]] void RunReceiver(Shared* shared, const std::vector<Binary>& packs) {
    logger.SetLogLevel(Log::NONE, false);
    auto* link = new BenchLink(shared, "srv.user2.reg.tcom", "dev.user1.reg.tcom");
    link->GetInstance();
    link->InstallKeys(packs);
    const tav::IPAddr sender = Ip(kSenderAddr);
    uint16_t port = kReceiverPort;
    if (!link->OpenUdpSocket(port, &sender, kSenderPort, false)) _exit(2);
    BigReceiveBuffer(link->udpSockfd.load());
    link->Start();
    const int plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPlainPort);
    ::inet_pton(AF_INET, kReceiverAddr, &a.sin_addr);
    BigReceiveBuffer(plain);
    if (::bind(plain, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    shared->ready = true;
    // A link sends nothing but keep-alives over a UDP side that has never received anything:
    // the receiver answers on it now and then (an acknowledgement of slot 0, in a record).
    std::thread([link] {
        Binary ack;
        SessionSecretAck(0).Pack(ack);
        for (;;) {
            link->SendUdpEncryptedData(ack.GetData() + Binary::kHeaderSize, ack.GetDataSize(), false);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }).detach();
    std::vector<char> buf(65536);
    while (::recv(plain, buf.data(), buf.size(), 0) >= 0) shared->plain++;
    _exit(0);
}

class Bed {
public:
    static Bed* Get() {
        static Bed* bed = Make();
        return bed->mOk ? bed : nullptr;
    }
    BenchLink* link = nullptr;
    int plain = -1;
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
        mVeth = std::make_unique<testsupport::Veth>(*mSenderNs, std::string(kSenderAddr), *mReceiverNs,
                                                    std::string(kReceiverAddr));
        std::atexit(&Bed::Release);
        void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return;
        shared = new (memory) Shared{};
        std::vector<Binary> packs(SslSocket::kKeySlots);
        for (auto& p : packs) {
            CryptoEngine e;
            e.GenerateSymmetricKey(128, true);
            e.PackSessionSecret(p);
        }
        std::fflush(nullptr);
        mReceiver = ::fork();
        if (mReceiver == 0) {
            if (!EnterNamespace(mReceiverNs->Name())) _exit(1);
            RunReceiver(shared, packs);
        }
        for (int i = 0; i < 500 && !shared->ready; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!shared->ready) return;
        const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home < 0 || !EnterNamespace(mSenderNs->Name())) return;
        link = new BenchLink(nullptr, "dev.user1.reg.tcom", "srv.user2.reg.tcom");
        link->GetInstance();
        link->InstallKeys(packs);
        for (unsigned short i = 0; i < SslSocket::kKeySlots; ++i) link->Cypher(i).rotationEnabled = true;
        const tav::IPAddr receiver = Ip(kReceiverAddr);
        uint16_t port = kSenderPort;
        const bool opened = link->OpenUdpSocket(port, &receiver, kReceiverPort, false);
        link->Start();
        plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPlainPort);
        ::inet_pton(AF_INET, kReceiverAddr, &to.sin_addr);
        ::connect(plain, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::setns(home, CLONE_NEWNET);
        ::close(home);
        for (int i = 0; i < 500 && link->mUdpBytesRead.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        mOk = opened && link->UdpIsValid() && link->mUdpBytesRead.load() > 0;
    }
    static void Release() {
        Bed* b = gBed;
        if (b == nullptr) return;
        if (b->mReceiver > 0) {
            ::kill(b->mReceiver, SIGKILL);
            ::waitpid(b->mReceiver, nullptr, 0);
        }
        b->mVeth.reset();
        b->mReceiverNs.reset();
        b->mSenderNs.reset();
    }
    bool mOk = false;
    pid_t mReceiver = -1;
    std::unique_ptr<testsupport::NetNs> mSenderNs;
    std::unique_ptr<testsupport::NetNs> mReceiverNs;
    std::unique_ptr<testsupport::Veth> mVeth;
};

Bed* Bed::gBed = nullptr;

uint64_t Settled(const std::atomic<uint64_t>& counter, uint64_t before) {
    uint64_t last = counter.load();
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t now = counter.load();
        if (now == last) break;
        last = now;
    }
    return last - before;
}

// The datagram a record of n payload bytes makes (for the baseline's size).
size_t DatagramSize(size_t n) {
    CryptoEngine e;
    e.GenerateSymmetricKey(128, true);
    const std::vector<unsigned char> payload(n, 1);
    Binary record;
    e.Encrypt(payload.data(), static_cast<unsigned>(n), record);
    const SslMessage m(record);
    Binary b;
    m.Pack(b);
    return b.GetTotalSize() + Socket::kSyncMarkSize;
}

void BM_DataChannelVsPlainUdp(benchmark::State& state) {
    Bed* bed = Bed::Get();
    if (bed == nullptr) {
        state.SkipWithError("needs root and network namespaces");
        return;
    }
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> payload(n, 0x5a);
    payload[0] = kBulkMark;
    const std::vector<char> datagram(DatagramSize(n), 'p');
    const uint64_t recordsBefore = bed->shared->records.load();
    const uint64_t plainBefore = bed->shared->plain.load();
    int64_t records = 0;
    int64_t datagrams = 0;
    bool failed = false;
    benchratio::Compare(
        state, 0.5, 2000,
        [&](int64_t k) {
            for (int64_t i = 0; i < k; ++i)
                if (bed->link->SendUdpEncryptedData(payload.data(), n, false) != 0) failed = true;
            records += k;
        },
        [&](int64_t k) {
            for (int64_t i = 0; i < k; ++i) ::send(bed->plain, datagram.data(), datagram.size(), 0);
            datagrams += k;
        });
    if (failed) state.SkipWithError("a record could not be sent");
    const uint64_t got = Settled(bed->shared->records, recordsBefore);
    const uint64_t gotPlain = Settled(bed->shared->plain, plainBefore);
    benchratio::Arrived(state, static_cast<uint64_t>(records), got, static_cast<uint64_t>(datagrams), gotPlain);
    state.counters["bytes_per_s"] = state.counters["subject_per_s"] * static_cast<double>(n);
}
BENCHMARK(BM_DataChannelVsPlainUdp)->Arg(64)->Arg(576)->Arg(1280)->UseRealTime();

// Opening a record that only the third slot opens (two failed attempts first) against one that
// the receive slot opens at once.
void BM_DecryptThirdSlotVsFirst(benchmark::State& state) {
    RegisterMessages();
    logger.SetLogLevel(Log::NONE, false);
    std::vector<Binary> packs(SslSocket::kKeySlots);
    for (auto& p : packs) {
        CryptoEngine e;
        e.GenerateSymmetricKey(128, true);
        e.PackSessionSecret(p);
    }
    auto* writer = new BenchLink(nullptr, "a.b.c.d", "e.f.g.h");
    auto* reader = new BenchLink(nullptr, "e.f.g.h", "a.b.c.d");
    writer->GetInstance();
    reader->GetInstance();
    writer->InstallKeys(packs);
    reader->InstallKeys(packs);
    const std::vector<unsigned char> payload(1280, 0x45);
    // Each batch starts both ends' slot afresh, so that no key runs out of records.
    auto records = [&](uint16_t slot, int64_t k) {
        for (BenchLink* l : {writer, reader}) {
            Binary copy(packs[slot]);
            l->Cypher(slot).UnpackSessionSecret(copy);
        }
        std::vector<Binary> out(static_cast<size_t>(k));
        for (auto& r : out) writer->Cypher(slot).Encrypt(payload.data(), 1280, r);
        return out;
    };
    int64_t failures = 0;
    benchratio::Compare(
        state, 0.4, 1000,
        [&](int64_t k) {
            std::vector<Binary> rs = records(1, k);
            for (auto& r : rs) {
                reader->SetReceiveIndex(0);
                Binary clear;
                if (reader->DecryptCypher(r, clear) != 0) ++failures;
            }
        },
        [&](int64_t k) {
            std::vector<Binary> rs = records(2, k);
            for (auto& r : rs) {
                reader->SetReceiveIndex(2);
                Binary clear;
                if (reader->DecryptCypher(r, clear) != 0) ++failures;
            }
        });
    // Each side makes its records inside its own timed batch: both pay the same for them.
    if (failures != 0) state.SkipWithError("a record did not open");
    for (BenchLink* l : {writer, reader}) {
        l->CloseSocket();
        BaseThread::ReleaseInstance(l, "");
    }
}
BENCHMARK(BM_DecryptThirdSlotVsFirst)->UseRealTime();

}  // namespace
