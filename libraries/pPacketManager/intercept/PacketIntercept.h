#pragma once
// The packet interceptor: joins the tunnel device to the VPN links. Its read loop takes every
// packet that the device's programs send to a peer's private address and sends it over the
// peer's link (or hands it to the quiescent-tunnel logic, or answers a TCP packet with a reset);
// the links' threads give it what their peers send, and it writes that to the device, split
// into fragments when it is larger than the device's MTU. Locally made packets (resets) go
// through a queue that its send thread writes.
//
// Threads: the device is read by whoever holds its read role (the read buffer and the reader's
// state go with it): the interceptor thread in RunOnce, and a link thread that has just written
// to the device and finds the role free (ReadDeviceAfterWrites). SendViaVpn runs in a read pass
// and on the DNS thread; _IngestDataPacket on every link thread and on the send thread. The
// descriptor is written from all of them without a lock, one whole packet (or one super-packet
// of a link thread's batch) per write.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "BasePacketIntercept.h"
#include "BaseThread.h"
#include "CryptoEngine.h"
#include "Mutex.h"
#include "TunDevice.h"
#include "TunReadWait.h"
#include "_iphdr.h"

class Binary;
class DataPacket;
class InterceptLink;
class Socket;

class PacketIntercept : public BasePacketIntercept {
public:
    // The read buffer: 8 free bytes, then the device's packets (family word and IP packet).
    static constexpr unsigned int kBufferSize = 1508;
    static constexpr unsigned int kReadStart = 8;
    static constexpr unsigned int kMinHeld = 24;
    static constexpr unsigned int kPurgeTotalLength = 1497;
    static constexpr std::uint32_t kMaxPacket = 1500;
    static constexpr unsigned int kVpnMtu = 1280;
    static constexpr int kWaitMs = 5000;
    static constexpr unsigned int kBadFdSleepMs = 1000;
    static constexpr unsigned int kWakeReadSize = 50;
    static constexpr unsigned int kSendWaitMs = 1000;
    static constexpr unsigned int kUpdateWaitMs = 5000;
    static constexpr std::uint16_t kDatagramVersion = 11;
    static constexpr const char* kConflictingProcess = "Vexdo";

    // The one the daemon uses: the tunnel device of the VPN adapter (made on first use).
    // Throws std::runtime_error when there is no VPN adapter.
    explicit PacketIntercept(bool unused);
    // An interceptor over a tunnel descriptor that the caller opened and keeps (tests and
    // benchmarks); nothing of the VPN adapter or the private addresses is touched.
    explicit PacketIntercept(int vpnFd);
    ~PacketIntercept() override;

    // Starts the send thread and the update task ("PacketIntercpt::CheckUpdates").
    void Init() override;

    static PacketIntercept* GetSingleton(bool unused);
    // The singleton if it has been made, else null; never makes it.
    static PacketIntercept* Singleton();

    // One pass of the read loop; always 0.
    long RunOnce();
    // Called by a link's thread right after its turn's packets were written to the device
    // (EndDeviceBatch does it, when the stack may have answered one of them; a turn of UDP
    // datagrams and ICMP replies alone is not followed by a read): when no other thread holds
    // the device's read role, it drains
    // the device as a pass of the read loop does. The device's own stack answers many packets
    // while they are being written (an echo reply, a TCP acknowledgement), so the answer leaves
    // at once, from a thread that is already running, instead of after the interceptor thread
    // has been woken and scheduled. When the role is taken, the pass that holds it, or the read
    // loop's next wait (the device stays readable), takes what is there.
    void ReadDeviceAfterWrites();
    // A link's thread holds the device's wake-ups of the read loop from its first write of a
    // batch that the stack may answer until it has read what the device answered (EndDeviceBatch): the answers it takes
    // itself then do not wake the interceptor thread in vain, one wake-up per batch (a whole
    // thread hand-over on a busy link). Whatever is left when the last holder lets go wakes
    // the read loop at once.
    void HoldDeviceWakes();
    void ReleaseDeviceWakes();
    // Routes one IPv4 packet of `length` bytes to its link; 8 writable bytes must lie in front.
    void SendViaVpn(_iphdr* packet, std::uint32_t length);
    // Sends one packet over one link (UDP when its encrypted path is ready, else TLS); 8
    // writable bytes must lie in front of the packet.
    static void SendPacketOutVpn(InterceptLink* link, const unsigned char* packet, std::uint32_t length);
    // Writes a packet from a link (or a queued local one) to the device and deletes it.
    void _IngestDataPacket(DataPacket* packet, bool hasHeader, Socket* from);
    // _IngestDataPacket's writing of the `size` bytes at `bytes` (the packet, with the family
    // word in front when hasHeader), which the caller keeps; without hasHeader the 4 bytes
    // before them are the caller's to lend.
    void _IngestPacket(unsigned char* bytes, std::uint32_t size, bool hasHeader, bool usePrimaryAdapter, Socket* from);
    // Writes a packet with the family word put in front in place (the caller owns the 4 bytes
    // before the packet); the bytes written, or 0.
    long AddTunHeaderAndWrite(const unsigned char* packet, std::uint32_t length, Socket* from);
    // The device writes of the calling thread between these two calls form one batch: TCP
    // segments of one stream that follow each other are written as one super-packet where the
    // device takes offloads, the rest as single packets in order; all of it is written by
    // EndDeviceBatch (a failed write logs as a short write does). A link's thread brackets each
    // turn of its reading with them. Calls nest.
    static void BeginDeviceBatch();
    static void EndDeviceBatch();
    // One pass of the send thread: waits for queued packets (at most 1000 ms) and writes them.
    static void CheckForDataPackets();
    // Wakes the read loop, the send thread and the update loop.
    static void SignalSelect();
    void _SignalSelect();

    // The update loop ("PacketIntercpt::CheckUpdates"); runs until the process stops or
    // StopUpdates is called.
    void _CheckUpdates();
    void StopUpdates();
    // Reads the VPN adapter's own addresses again (the per-packet own-address test uses them).
    void RefreshOwnVpnAddresses();
    bool IsOwnVpnAddress(std::uint32_t key);
    // Sets the own addresses directly (an interceptor over a caller's descriptor has no adapter
    // to read them from).
    void SetOwnVpnAddresses(const std::set<std::uint32_t>& keys);

    class PacketInterceptSendThread : public BaseThread {
    public:
        explicit PacketInterceptSendThread(PacketIntercept* owner) : mOwner(owner) {}
        void ThreadIterate() override;
        std::string GetMyClassName() const override;  // "PacketInterceptSendThread"

    private:
        PacketIntercept* mOwner;
    };

    int mVpnFd = 0;
    int mWakePipe[2] = {-1, -1};
    PacketInterceptSendThread* mSendThread = nullptr;

    static PacketIntercept* mSingleton;
    static Mutex& mSingletonMutex;

    // --- Outbound datagrams in batches (PacketInterceptBatch.cpp) ---
    // While a read pass drains the device, the datagrams it makes for one link are gathered
    // and leave together (one sendmmsg) when the pass ends, the batch is full, or a packet goes
    // another way; the buffers are the thread's own and reused. Other threads send at once.
    // Packets over TLS are written at once, their records gathered to leave together.
    static void BeginOutboundBatch();
    static void EndOutboundBatch();
    // Sends what is gathered now (nothing when no batch is open on this thread).
    static void FlushOutboundBatch();
    // Gathers one datagram for `link`; false when no batch is open on this thread or the
    // datagram does not fit one (the caller sends it itself, sealed). With a key, the datagram's
    // record (after its 8-byte block header) is unsealed: it is sealed in the batch, together
    // with the others, right before the batch is sent. The link's last-send time is set once
    // per batch, as it is sent.
    static bool QueueOutboundDatagram(InterceptLink* link, const unsigned char* data, unsigned long length,
                                      const CryptoEngine::SealKey& unsealed = {});
    // Called before a packet goes to `link` over TLS: what the open batch gathered for other
    // links, and the link's own datagrams, leave first; from the pass's second packet for the
    // link on, the link's TLS records wait until the batch is flushed, then leave together.
    // Nothing when no batch is open on this thread.
    static void PrepareOutboundTls(InterceptLink* link);
    // The thread's reused buffer for one encrypted record (emptied for the caller).
    static Binary& OutboundRecord();

private:
    static void _SetVpnEvent();
    void MakeWakePipe();
    // The read loop's wait on the device and the wake pipe (made once both are open; without
    // it the loop polls them).
    void MakeReadWait();
    long WriteToDevice(const unsigned char* bytes, std::uint32_t length);
    // Reads the device until it is empty and routes each packet, the pass's datagrams leaving
    // together at its end. The caller holds mDeviceReadRole.
    void ReadPass();

    // Held for a whole read pass: one reader at a time keeps the device's packets in their
    // order, and a pass's datagrams leave before the next pass reads.
    std::mutex mDeviceReadRole;
    // The device reader of the role (it may hold the rest of a super-packet between passes).
    platform::TunReader mDeviceReader;
    std::unique_ptr<platform::TunReadWait> mReadWait;
    unsigned char _packetBuffer[kBufferSize] = {};
    unsigned int _nextReadLoc = kReadStart;
    int _lastVpnFd = 0;
    bool mUsesVpnAdapter = false;
    std::atomic<bool> mStopUpdates{false};
    Mutex mOwnAddressesMutex;
    std::set<std::uint32_t> mOwnVpnAddresses;
    // Moves when the own addresses change (under the mutex). The read loop keeps its own copy
    // and takes a new one only then, so that routing a packet takes no lock for the test.
    std::atomic<std::uint64_t> mOwnAddressesGeneration{1};
    // The read loop's copy and the generation it was taken at; the read role's.
    std::vector<std::uint32_t> mPassOwnAddresses;
    std::uint64_t mPassOwnGeneration = 0;
    void SyncOwnAddressesForPass();
    bool IsOwnVpnAddressInPass(std::uint32_t key) const;
    // The singleton once made, for the per-packet callers (written once, under the mutex).
    static std::atomic<PacketIntercept*> mPublished;
};
