// One VPN link between two network namespaces joined by a veth: IP packets (ICMP echo requests
// addressed to the peer's private address) go out through the interceptor's send path of the
// dialling link (PacketIntercept::SendPacketOutVpn) and are opened, filtered and handed to the
// tunnel table by the accepting link, which counts them here. Two link pairs: one whose direct
// UDP path is confirmed (packets go as encrypted datagrams) and one without UDP (packets go
// inside TLS). The baseline in the same run: a CryptoEngine with a key of the link's size
// encrypting the same packet and sendto on a plain UDP socket over the same veth, opened with
// the same key on the other side. The packets go one at a time, or in read passes of the
// interceptor (BeginOutboundBatch .. EndOutboundBatch, as when it drains a busy device); the
// baseline sends each packet with its own sendto either way.
//
//   ns A (dialling links, plain sender)                 ns B (listeners, accepted links)
//   198.18.33.1  ------------------- veth -------------------  198.18.33.2
//   UDP link :17890  <=== TLS :17870 + encrypted UDP :17880 ===>  bob
//   TLS link         <=== TLS :17871 ===========================>  bob
//   plain sender     ---- CryptoEngine + sendto :17899 ---------->  counting receiver
//
// Counters (alternating timed batches, BenchRatio.h, each timed up to the last arrival of its
// packets at the far side): subject_per_s / baseline_per_s packets per second that the far side
// counted, link_Gbps / plain_Gbps (IP packet bytes), ratio = link / plain;
// and delivered / baseline_delivered, the share of the packets sent that arrived. A run in which
// nothing arrived fails.
// Both links run in this process (their threads in their namespaces). Needs root; skipped
// otherwise. The namespaces and the veth go when the process exits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BaseOsUtils.h"
#include "BenchRatio.h"
#include "Binary.h"
#include "CryptoEngine.h"
#include "KeepAlive.h"
#include "KeyFileStore.h"
#include "Log.h"
#include "SIEMlog.h"
#include "PacketIntercept.h"
#include "ProtocolDecoders.h"
#include "TestSupport.h"
#include "VpnHandshakeLinks.h"
#include "VpnLinkTestBed.h"
#include "VpnSocket.h"
#include "VpnTunnelTable.h"

namespace {

constexpr const char* kAliceAddr = "198.18.33.1";
constexpr const char* kBobAddr = "198.18.33.2";
constexpr uint16_t kUdpLinkPort = 17870;
constexpr uint16_t kTlsLinkPort = 17871;
constexpr uint16_t kBobUdpPort = 17880;
constexpr uint16_t kAliceUdpPort = 17890;
constexpr uint16_t kPlainPort = 17899;
constexpr int kWaitMs = 30000;

using testsupport::WaitFor;

// The accepting links' packets, counted by link and freed.
class CountingTable : public VpnTunnelTable {
public:
    // No tunnel device here: nothing to batch.
    void BeginIngestBatch() override {}
    void EndIngestBatch() override {}
    void DeleteAllVpns(bool) override {}
    bool IsVpnAddress(const tav::IPAddr&) override { return false; }
    bool HasQuiescentTunnel(const tav::IPAddr&) override { return false; }
    bool IngestDataPacket(Binary* data, bool, Socket* from) override {
        if (from == udpLink.load()) ++udpPackets;
        else if (from == tlsLink.load()) ++tlsPackets;
        delete data;
        return true;
    }
    std::atomic<Socket*> udpLink{nullptr};
    std::atomic<Socket*> tlsLink{nullptr};
    std::atomic<uint64_t> udpPackets{0};
    std::atomic<uint64_t> tlsPackets{0};
};

// An ICMP echo request of `size` bytes from alice's private address to bob's, with 8 writable
// bytes in front of it (the send path writes the datagram's block header there).
std::vector<unsigned char> EchoRequest(size_t size) {
    std::vector<unsigned char> buffer(Binary::kHeaderSize + size, 0x5a);
    unsigned char* ip = buffer.data() + Binary::kHeaderSize;
    ip[0] = 0x45;
    ip[1] = 0;
    ip[2] = static_cast<unsigned char>(size >> 8);
    ip[3] = static_cast<unsigned char>(size);
    ip[4] = 0x12;
    ip[5] = 0x34;
    ip[6] = ip[7] = 0;
    ip[8] = 64;
    ip[9] = 1;
    ip[10] = ip[11] = 0;
    const unsigned char source[4] = {100, 72, 0, 1};
    const unsigned char destination[4] = {100, 72, 0, 2};
    std::memcpy(ip + 12, source, 4);
    std::memcpy(ip + 16, destination, 4);
    auto checksum = [](const unsigned char* p, size_t n) {
        uint32_t sum = 0;
        for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
        if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1] << 8);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        return static_cast<uint16_t>(~sum);
    };
    const uint16_t header = checksum(ip, 20);
    ip[10] = static_cast<unsigned char>(header >> 8);
    ip[11] = static_cast<unsigned char>(header);
    unsigned char* icmp = ip + 20;
    icmp[0] = 8;
    icmp[1] = 0;
    icmp[2] = icmp[3] = 0;
    const uint16_t body = checksum(icmp, size - 20);
    icmp[2] = static_cast<unsigned char>(body >> 8);
    icmp[3] = static_cast<unsigned char>(body);
    return buffer;
}

class Bed {
public:
    static Bed* Get() {
        static Bed* bed = Make();
        return bed->mOk ? bed : nullptr;
    }
    const std::string& Failure() const { return mFailure; }
    // At exit the links must end before the static objects that their threads use: the
    // release is registered again after every run, so that it comes first.
    static void ReleaseFirstAtExit() { std::atexit(&Bed::Release); }

    VpnSocket* udpAlice = nullptr;
    VpnSocket* tlsAlice = nullptr;
    CountingTable table;
    int plain = -1;
    std::unique_ptr<CryptoEngine> engine;
    std::atomic<uint64_t> plainPackets{0};

private:
    static inline Bed* gBed = nullptr;
    static inline volatile std::sig_atomic_t gSignal = 0;
    static Bed* Make() {
        gBed = new Bed();
        // An interrupted run still takes its namespaces and veth with it.
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            ::signal(sig, [](int signal) {
                gSignal = signal;
                Release();
                ::_exit(128 + signal);
            });
        try {
            gBed->Setup();
        } catch (const std::exception& e) {
            gBed->mOk = gBed->Fail(e.what());
        }
        ReleaseFirstAtExit();
        if (!gBed->mOk) std::fprintf(stderr, "VpnLinkBench: %s\n", gBed->mFailure.c_str());
        return gBed;
    }

    bool Fail(const std::string& why) {
        mFailure = why;
        return false;
    }

    bool Setup() {
        if (!testsupport::CanUseNamespaces()) return Fail("needs root and network namespaces");
        logger.SetLogLevel(std::getenv("TAV_BENCH_LOG") != nullptr ? Log::INFO : Log::NONE, false);
        auditLogger.SetLogLevel(Log::NONE, false);
        SIEMlogger.SetLogMode(0, "");
        mHome = std::make_unique<testsupport::TempHome>();
        mPki = std::make_unique<testsupport::TempDir>();
        BaseOsUtils::SetDefaultHKey(mHome->Path() + "/settings.ini");
        platform::KeyFileStore::SetDirectory(mHome->Path() + "/keystore");
        if (testsupport::Shell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + mPki->Path() + "' 2>&1").status != 0)
            return Fail("make-pki failed");
        std::string error;
        if (!vpntest::InstallBothIdentities(mPki->Path(), error)) return Fail(error);
        RegisterProtocolDecoders();
        mHandshake.Pending(vpntest::BobLink());
        VpnHandshakeLinks::Set(&mHandshake);
        VpnTunnelTable::Set(&table);

        mAliceNs = std::make_unique<testsupport::NetNs>();
        mBobNs = std::make_unique<testsupport::NetNs>();
        mVeth = std::make_unique<testsupport::Veth>(*mAliceNs, kAliceAddr, *mBobNs, kBobAddr);
        const tav::IPAddr bob = vpntest::Ip(kBobAddr);

        // Bob's side: both listeners and the plain receiver.
        bool listening = false;
        mBobNs->RunOnThread([&] {
            mUdpListener = new vpntest::TestVpnListener(kUdpLinkPort, kBobUdpPort);
            mUdpListener->GetInstance();
            mTlsListener = new vpntest::TestVpnListener(kTlsLinkPort);
            mTlsListener->GetInstance();
            listening = mUdpListener->Listen(false) && mTlsListener->Listen(false);
            mPlainReceiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int big = 8 << 20;
            ::setsockopt(mPlainReceiver, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kPlainPort);
            ::inet_pton(AF_INET, kBobAddr, &a.sin_addr);
            listening = listening && ::bind(mPlainReceiver, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        });
        if (!listening) return Fail("bob's side could not listen");

        // Alice's side: the two dialling links and the plain sender.
        bool dialled = false;
        mAliceNs->RunOnThread([&] {
            udpAlice = vpntest::Dialler(vpntest::AliceLink());
            udpAlice->GetInstance();
            tlsAlice = vpntest::Dialler(vpntest::AliceLink());
            tlsAlice->GetInstance();
            dialled = udpAlice->Connect(bob, kUdpLinkPort, kAliceUdpPort, kBobUdpPort) &&
                      tlsAlice->Connect(bob, kTlsLinkPort);
            plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(kPlainPort);
            ::inet_pton(AF_INET, kBobAddr, &to.sin_addr);
            dialled = dialled && ::connect(plain, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        });
        if (!dialled) return Fail("alice could not dial");

        auto ready = [](vpntest::TestVpnListener* l) {
            return l->First() != nullptr && l->First()->GetState() == SslSocket::SSL_SOCKET_READY;
        };
        if (!WaitFor([&] { return ready(mUdpListener) && ready(mTlsListener); }, kWaitMs) ||
            !WaitFor([&] {
                return udpAlice->GetState() == SslSocket::SSL_SOCKET_READY &&
                       tlsAlice->GetState() == SslSocket::SSL_SOCKET_READY;
            }, kWaitMs))
            return Fail("the links did not come up");
        VpnSocket* udpBob = mUdpListener->First();
        VpnSocket* tlsBob = mTlsListener->First();
        table.udpLink = udpBob;
        table.tlsLink = tlsBob;

        // The UDP path: probed, keyed, then a keep-alive each way confirms it end to end.
        if (!WaitFor([&] { return udpAlice->GetUdpState() == VpnSocket::UdpReady; }, kWaitMs) ||
            !WaitFor([&] { return udpAlice->UdpIsValid() && udpBob->UdpIsValid(); }, kWaitMs))
            return Fail("the UDP path did not come up");
        for (VpnSocket* from : {udpAlice, udpBob}) {
            VpnSocket* to = from == udpBob ? udpAlice : udpBob;
            const uint64_t read = to->mUdpBytesRead.load();
            if (!from->SendMessage(KeepAlive(0), Socket::TRANSPORT_UDP) ||
                !WaitFor([&] { return to->mUdpBytesRead.load() > read; }, kWaitMs))
                return Fail("no keep-alive over UDP");
        }
        if (!WaitFor([&] { return udpAlice->IsUdpFullyReady(); }, kWaitMs)) return Fail("UDP not confirmed");
        if (tlsAlice->UdpIsValid()) return Fail("the TLS link has a UDP path");

        // The baseline's key: the size the link's keys have.
        const uint16_t bits = udpAlice->Cypher(0).GetKeyBits();
        engine = std::make_unique<CryptoEngine>();
        if (!engine->GenerateSymmetricKey(bits != 0 ? bits : 128, true)) return Fail("no key");
        Binary secret;
        engine->PackSessionSecret(secret);
        const int receiver = mPlainReceiver;
        std::atomic<uint64_t>* counted = &plainPackets;
        mPlainThread = std::thread([receiver, secret, counted]() mutable {
            CryptoEngine opener;
            opener.UnpackSessionSecret(secret);
            std::vector<unsigned char> buffer(65536);
            for (;;) {
                const ssize_t n = ::recv(receiver, buffer.data(), buffer.size(), 0);
                if (n <= 0) return;  // shut down at exit
                const std::span<unsigned char> received(buffer.data(), static_cast<size_t>(n));
                Binary record(received);
                Binary clear;
                CryptoEngine::CypherError e = opener.Decrypt(record, clear);
                if (e == CryptoEngine::ReplayError) {
                    // The sender's key started again.
                    opener.GenerateSymmetricKey(opener.GetKeyBits(), false);
                    Binary again(received);
                    clear.Clear();
                    e = opener.Decrypt(again, clear);
                }
                if (e == CryptoEngine::CypherOk) ++*counted;
            }
        });
        mOk = true;
        return true;
    }

    static void Release() {
        Bed* b = gBed;
        if (b == nullptr) return;
        gBed = nullptr;
        if (gSignal != 0) {
            // Interrupted: the thread that was sending may hold a link's locks, so the links are
            // not waited for. The namespaces and the veth go, then the process, without the
            // static objects' destructors that the links' threads still use.
            b->mVeth.reset();
            b->mAliceNs.reset();
            b->mBobNs.reset();
            ::_exit(128 + gSignal);
        }
        // Every link and listener ends before the process's static objects go, which the
        // links' threads still use.
        std::vector<BaseThread*> threads;
        for (vpntest::TestVpnListener* l : {b->mUdpListener, b->mTlsListener}) {
            if (l == nullptr) continue;
            l->StopNextLoop(true);
            threads.push_back(l);
            for (VpnSocket* s : l->Sockets()) threads.push_back(s);
        }
        for (VpnSocket* s : {b->udpAlice, b->tlsAlice})
            if (s != nullptr) threads.push_back(s);
        for (BaseThread* t : threads)
            if (auto* s = dynamic_cast<VpnSocket*>(t)) s->CloseSocket();
        WaitFor([&] {
            for (BaseThread* t : threads)
                if (BaseThread::IsRunning(t)) return false;
            return true;
        }, 15000);
        Socket::WaitOnCloseAllSockets(5000);
        VpnTunnelTable::Set(nullptr);
        VpnHandshakeLinks::Set(nullptr);
        if (b->mPlainReceiver >= 0) ::shutdown(b->mPlainReceiver, SHUT_RDWR);
        if (b->mPlainThread.joinable()) b->mPlainThread.detach();
        // The veth and the namespaces, whatever became of the rest.
        b->mVeth.reset();
        b->mAliceNs.reset();
        b->mBobNs.reset();
    }

    bool mOk = false;
    std::string mFailure;
    std::unique_ptr<testsupport::TempHome> mHome;
    std::unique_ptr<testsupport::TempDir> mPki;
    vpntest::FakeHandshake mHandshake;
    std::unique_ptr<testsupport::NetNs> mAliceNs;
    std::unique_ptr<testsupport::NetNs> mBobNs;
    std::unique_ptr<testsupport::Veth> mVeth;
    vpntest::TestVpnListener* mUdpListener = nullptr;
    vpntest::TestVpnListener* mTlsListener = nullptr;
    int mPlainReceiver = -1;
    std::thread mPlainThread;
};

using Clock = std::chrono::steady_clock;

// Waits until the far side has counted target packets, or its count has not moved for kStallMs
// (datagrams lost); returns when the count last moved (at the latest `sent`, when all had
// arrived by then), so that a batch is timed up to its last arrival and the far side's work on
// it is done before the next batch starts.
Clock::time_point LastArrival(const std::atomic<uint64_t>& counter, uint64_t target, Clock::time_point sent) {
    constexpr auto kStallMs = std::chrono::milliseconds(2);
    constexpr auto kLimit = std::chrono::seconds(10);
    uint64_t seen = counter.load();
    Clock::time_point moved = sent;
    while (seen < target) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        const uint64_t now = counter.load();
        const auto at = Clock::now();
        if (now != seen) {
            seen = now;
            moved = at;
        } else if (at - moved > kStallMs || at - sent > kLimit) {
            break;
        }
    }
    return moved;
}

uint64_t Settled(const std::atomic<uint64_t>& counter, uint64_t before) {
    uint64_t last = counter.load();
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t now = counter.load();
        if (now == last && i >= 2) break;
        last = now;
    }
    return last - before;
}

// range(0): 0 the UDP path, 1 the TLS path; range(1): the IP packet's size; range(2): the
// packets of one read pass of the interceptor (1: each packet alone, outside a pass).
void BM_VpnLinkVsCryptoSendto(benchmark::State& state) {
    Bed* bed = Bed::Get();
    if (bed == nullptr) {
        state.SkipWithError("the link pair did not come up (needs root and network namespaces)");
        return;
    }
    struct AtEnd {
        ~AtEnd() { Bed::ReleaseFirstAtExit(); }
    } atEnd;
    const bool overUdp = state.range(0) == 0;
    const size_t size = static_cast<size_t>(state.range(1));
    const int64_t pass = state.range(2);
    VpnSocket* link = overUdp ? bed->udpAlice : bed->tlsAlice;
    std::atomic<uint64_t>& received = overUdp ? bed->table.udpPackets : bed->table.tlsPackets;
    std::vector<unsigned char> packet = EchoRequest(size);
    unsigned char* ip = packet.data() + Binary::kHeaderSize;
    const uint64_t receivedBefore = received.load();
    const uint64_t plainBefore = bed->plainPackets.load();
    int64_t sent = 0;
    int64_t plainSent = 0;
    bool failed = false;
    Binary record;
    // Each batch is timed from its first send to its last arrival at the far side: the sender
    // alone would be timed while its packets still wait in socket buffers, and the receiver's
    // work on them would then run during the other side's batch, taking its CPU.
    auto subject = [&](int64_t k) {
        const auto start = Clock::now();
        const uint64_t target = received.load() + static_cast<uint64_t>(k);
        if (pass <= 1) {
            for (int64_t i = 0; i < k; ++i) PacketIntercept::SendPacketOutVpn(link, ip, static_cast<uint32_t>(size));
        } else {
            // As the interceptor's read pass hands on what it drained from the device.
            for (int64_t i = 0; i < k; i += pass) {
                PacketIntercept::BeginOutboundBatch();
                for (int64_t j = i; j < std::min(k, i + pass); ++j)
                    PacketIntercept::SendPacketOutVpn(link, ip, static_cast<uint32_t>(size));
                PacketIntercept::EndOutboundBatch();
            }
        }
        sent += k;
        return std::chrono::duration<double>(LastArrival(received, target, Clock::now()) - start).count();
    };
    auto baseline = [&](int64_t k) {
        const auto start = Clock::now();
        const uint64_t target = bed->plainPackets.load() + static_cast<uint64_t>(k);
        for (int64_t i = 0; i < k; ++i) {
            record.Clear();
            CryptoEngine::CypherError e = bed->engine->Encrypt(ip, static_cast<unsigned>(size), record);
            if (e == CryptoEngine::SequenceError) {
                // The key's records are used up: it starts again, as a link takes its next key.
                bed->engine->GenerateSymmetricKey(bed->engine->GetKeyBits(), false);
                e = bed->engine->Encrypt(ip, static_cast<unsigned>(size), record);
            }
            if (e != CryptoEngine::CypherOk) failed = true;
            ::send(bed->plain, record.GetData(), record.GetTotalSize(), 0);
        }
        plainSent += k;
        return std::chrono::duration<double>(LastArrival(bed->plainPackets, target, Clock::now()) - start).count();
    };
    benchratio::Compare(state, 0.5, overUdp ? 2000 : 1000, subject, baseline);
    if (link->GetState() != SslSocket::SSL_SOCKET_READY) {
        state.SkipWithError("the link closed during the run");
        return;
    }
    if (failed) state.SkipWithError("the baseline could not encrypt");
    const uint64_t got = Settled(received, receivedBefore);
    const uint64_t gotPlain = Settled(bed->plainPackets, plainBefore);
    // Goodput: what the far side counted, not what was handed to the link.
    benchratio::Arrived(state, static_cast<uint64_t>(sent), got, static_cast<uint64_t>(plainSent), gotPlain);
    const double bits = static_cast<double>(size) * 8 / 1e9;
    state.counters["link_Gbps"] = state.counters["subject_per_s"] * bits;
    state.counters["plain_Gbps"] = state.counters["baseline_per_s"] * bits;
}
BENCHMARK(BM_VpnLinkVsCryptoSendto)
    ->ArgNames({"tls", "bytes", "pass"})
    ->Args({0, 64, 1})
    ->Args({0, 1200, 1})
    ->Args({1, 64, 1})
    ->Args({1, 1200, 1})
    ->Args({1, 64, 32})
    ->Args({1, 1200, 32})
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace
