#include "PacketIntercept.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "AddressInfo.h"
#include "AppState.h"
#include "Binary.h"
#include "ByteOrder.h"
#include "DataPacket.h"
#include "EncapsulatedBinary.h"
#include "FragmentHandler.h"
#include "InterceptLink.h"
#include "InterceptTunnelTable.h"
#include "IpPacket.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "PrivateAddressManager.h"
#include "ProcessManager.h"
#include "RecordBatch.h"
#include "RunFunctionThread.h"
#include "RunOnceThread.h"
#include "SslMessage.h"
#include "TunDevice.h"
#include "Tunnel.h"
#include "VpnLinkParams.h"

PacketIntercept* PacketIntercept::mSingleton = nullptr;
std::atomic<PacketIntercept*> PacketIntercept::mPublished{nullptr};
Mutex& PacketIntercept::mSingletonMutex = *new Mutex();

namespace {

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kProtoIcmp = 1;

void CheckUpdatesTask(char* arg) { reinterpret_cast<PacketIntercept*>(arg)->_CheckUpdates(); }

std::string RemoteNameOf(Socket* from) {
    auto* link = dynamic_cast<InterceptLink*>(from);
    return link == nullptr ? std::string() : link->GetRemoteName();
}

}  // namespace

void PacketIntercept::_SetVpnEvent() { AppState::SetVpnUpdate(true); }

PacketIntercept::PacketIntercept(bool) {
    mVpnFd = 0;
    mSendThread = nullptr;
    NetworkAdapter* adapter = NetworkAdapter::FindVpnAdapter();
    if (adapter == nullptr) {
        logger.Write(Log::FATAL, "VPN Adapter is not available, throwing exception.");
        throw std::runtime_error("VPN Adapter is not available");
    }
    MakeWakePipe();
    mVpnFd = adapter->mFd;
    if (mVpnFd <= 0) {
        logger.Write(Log::FATAL, "Fatal error: cannot create tunnel device.\n");
        ProcessManager::KillProcess(kConflictingProcess, true, false);
        delete adapter;
        adapter = NetworkAdapter::FindVpnAdapter();
        mVpnFd = adapter == nullptr ? 0 : adapter->mFd;
        if (mVpnFd <= 0) {
            logger.Write(Log::FATAL, "Fatal error: cannot create tunnel device.\n");
            ProcessManager::RestartProcess(static_cast<int>(ProcessManager::GetMyProcessId()));
        }
    }
    if (mVpnFd > 0) {
        int on = 1;
        ::ioctl(mVpnFd, FIONBIO, &on);
    }
    MakeReadWait();
    if (PrivateAddressManager::GetSingleton() == nullptr) {
        logger.Write(Log::FATAL, "Fatal error: cannot get PacketManager singleton.\n");
        std::exit(0);
    }
    auto* task = new RunFunctionThread(&PrivateAddressManager::InitAddresses, nullptr,
                                       "PrivateaddressManager::InitAddresses");
    task->Start(nullptr);
    delete adapter;
    mUsesVpnAdapter = true;
    setVpnEvent = &PacketIntercept::_SetVpnEvent;
}

PacketIntercept::PacketIntercept(int vpnFd) {
    mVpnFd = vpnFd;
    MakeWakePipe();
    if (mVpnFd > 0) {
        int on = 1;
        ::ioctl(mVpnFd, FIONBIO, &on);
    }
    MakeReadWait();
}

PacketIntercept::~PacketIntercept() {
    // The descriptor belongs to the VPN adapter (or to the caller that handed it in), which
    // closes it; closing it here as well would close it twice.
    for (int& fd : mWakePipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (gInstance == this) gInstance = nullptr;
}

void PacketIntercept::MakeWakePipe() {
    if (::pipe(mWakePipe) != 0) {
        logger.Write(Log::FATAL, "LinuxPacketIntercept failed to allocate pipe for mVpnFd select.");
        mWakePipe[0] = mWakePipe[1] = -1;
        return;
    }
    // A wake-up never blocks its caller, however many are pending.
    for (int fd : mWakePipe) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void PacketIntercept::MakeReadWait() {
    if (mVpnFd <= 0 || mWakePipe[0] < 0) return;
    auto wait = std::make_unique<platform::TunReadWait>(mVpnFd, mWakePipe[0]);
    if (wait->Valid()) mReadWait = std::move(wait);
}

void PacketIntercept::HoldDeviceWakes() {
    if (mReadWait) mReadWait->HoldDeviceWakes();
}

void PacketIntercept::ReleaseDeviceWakes() {
    if (mReadWait) mReadWait->ReleaseDeviceWakes();
}

PacketIntercept* PacketIntercept::GetSingleton(bool unused) {
    MutexLocker lock(&mSingletonMutex);
    if (mSingleton == nullptr) {
        mSingleton = new PacketIntercept(unused);
        gInstance = mSingleton;
        mPublished.store(mSingleton, std::memory_order_release);
        // The private-address manager reaches the table through its interface from now on.
        // Never destroyed: the manager may still ask while the process exits.
        VpnTunnelTable::Set(new InterceptTunnelTable());
    }
    return mSingleton;
}

PacketIntercept* PacketIntercept::Singleton() {
    // Asked for every packet a link delivers: the singleton, once made, is never replaced, so
    // a published pointer answers without the creation mutex.
    return mPublished.load(std::memory_order_acquire);
}

void PacketIntercept::Init() {
    RefreshOwnVpnAddresses();
    mSendThread = new PacketInterceptSendThread(this);
    mSendThread->GetInstance();
    mSendThread->Start();
    auto* task = new RunFunctionThread(&CheckUpdatesTask, reinterpret_cast<char*>(this), "PacketIntercpt::CheckUpdates");
    task->Start(nullptr);
}

// --- Own addresses ---

void PacketIntercept::RefreshOwnVpnAddresses() {
    std::list<AddressInfo> addresses;
    if (mUsesVpnAdapter) NetworkAdapter::GetVpnIPAddresses(addresses);
    std::set<std::uint32_t> keys;
    for (const AddressInfo& a : addresses) {
        const std::uint32_t key = KeyOf(a.mAddress);
        if (key != 0) keys.insert(key);
    }
    MutexLocker lock(&mOwnAddressesMutex);
    if (keys == mOwnVpnAddresses) return;
    mOwnVpnAddresses.swap(keys);
    mOwnAddressesGeneration.fetch_add(1, std::memory_order_release);
}

void PacketIntercept::SetOwnVpnAddresses(const std::set<std::uint32_t>& keys) {
    MutexLocker lock(&mOwnAddressesMutex);
    if (keys == mOwnVpnAddresses) return;
    mOwnVpnAddresses = keys;
    mOwnAddressesGeneration.fetch_add(1, std::memory_order_release);
}

void PacketIntercept::SyncOwnAddressesForPass() {
    const std::uint64_t generation = mOwnAddressesGeneration.load(std::memory_order_acquire);
    if (generation == mPassOwnGeneration) return;
    MutexLocker lock(&mOwnAddressesMutex);
    mPassOwnAddresses.assign(mOwnVpnAddresses.begin(), mOwnVpnAddresses.end());
    // Read under the mutex: a change made after the copy moves it past this value again.
    mPassOwnGeneration = mOwnAddressesGeneration.load(std::memory_order_relaxed);
}

bool PacketIntercept::IsOwnVpnAddressInPass(std::uint32_t key) const {
    // A device has one or two own addresses: a scan beats any lookup structure.
    for (const std::uint32_t own : mPassOwnAddresses)
        if (own == key) return true;
    return false;
}

bool PacketIntercept::IsOwnVpnAddress(std::uint32_t key) {
    MutexLocker lock(&mOwnAddressesMutex);
    return mOwnVpnAddresses.count(key) != 0;
}

// --- The read loop ---

long PacketIntercept::RunOnce() {
    if (mVpnFd != _lastVpnFd) {
        logger.Write(Log::INFO, "PacketIntercept::RunOnce mVpnFd changed %d -> %d", _lastVpnFd, mVpnFd);
        _lastVpnFd = mVpnFd;
    }
    if (mVpnFd == -1 || mVpnFd == 0) {
        logger.Write(Log::INFO, "RunOnce - Bad fd, fd: %d", mVpnFd);
        BaseThread::ThreadSleep(kBadFdSleepMs);
        return 0;
    }
    int ready = 0;
    bool deviceReady = false;
    bool wakeReady = false;
    bool deviceFailed = false;
    if (mReadWait && mReadWait->DeviceFd() == mVpnFd) {
        platform::TunReadWait::Result result;
        ready = mReadWait->Wait(kWaitMs, result);
        deviceReady = result.device;
        wakeReady = result.wake;
        deviceFailed = result.failed;
    } else {
        pollfd fds[2] = {{mVpnFd, POLLIN, 0}, {mWakePipe[0], POLLIN, 0}};
        ready = ::poll(fds, mWakePipe[0] >= 0 ? 2 : 1, kWaitMs);
        deviceReady = ready > 0 && (fds[0].revents & POLLIN) != 0;
        wakeReady = ready > 0 && mWakePipe[0] >= 0 && (fds[1].revents & POLLIN) != 0;
        deviceFailed = ready > 0 && (fds[0].revents & (POLLERR | POLLNVAL)) != 0;
    }
    if (ready < 0 && errno == EINTR) return 0;
    const bool failed = ready < 0 || deviceFailed;
    if (failed) {
        const int fd = mVpnFd;
        mVpnFd = -1;
        if (AppState::IsStopping()) return 0;
        logger.Write(Log::ERR,
                     "PacketIntercept::RunOnce: select returned %d, setting mVpnFd %d to BAD_SOCKET and sending "
                     "UpdateNetwork signal",
                     ready, fd);
        AppState::SetLostVpnService(true);
        AppState::SetUpdateNetwork(true);
        return 0;
    }
    if (wakeReady) {
        char drop[kWakeReadSize];
        if (::read(mWakePipe[0], drop, sizeof drop) < 0) {
            // Nothing to drain: another pass took it.
        }
    }
    if (!deviceReady) return 0;
    // A link's thread may be draining the device already: this pass then reads what it left.
    const std::lock_guard<std::mutex> role(mDeviceReadRole);
    ReadPass();
    return 0;
}

void PacketIntercept::ReadDeviceAfterWrites() {
    if (mVpnFd == -1 || mVpnFd == 0) return;
    std::unique_lock<std::mutex> role(mDeviceReadRole, std::try_to_lock);
    // Taken: the pass that holds it, or the read loop's next wait, reads what is there.
    if (!role.owns_lock()) return;
    ReadPass();
}

void PacketIntercept::ReadPass() {
    bool purge = false;
    SyncOwnAddressesForPass();
    BeginOutboundBatch();
    for (;;) {
        const unsigned int room = kBufferSize - _nextReadLoc;
        if (room == 0) break;
        const ssize_t n = mDeviceReader.Read(mVpnFd, _packetBuffer + _nextReadLoc, room);
        if (n <= 0) break;
        if (purge) {
            logger.Write(Log::INFO, "PacketIntercept::RunOnce - _purgeFd = true len[%d]", static_cast<int>(n));
            continue;
        }
        _nextReadLoc += static_cast<unsigned int>(n);
        while (_nextReadLoc - kReadStart >= kMinHeld) {
            const unsigned int held = _nextReadLoc - kReadStart;
            unsigned char* ip = _packetBuffer + kReadStart + platform::kTunHeaderSize;
            if ((ip[0] >> 4) != 6) {
                const unsigned int total = tav::LoadBE16(ip + 2);
                if (total < IpPacket::kMinIpHeaderLen) {
                    logger.Write(Log::INFO, "PacketIntercept::RunOnce - broken packet, total length %d", static_cast<int>(total));
                    _nextReadLoc = kReadStart;
                    purge = true;
                    break;
                }
                if (total >= kPurgeTotalLength) {
                    logger.Write(Log::ERR, "LinuxPacketIntercept::RunOnce: Packet total length (%d) exceeds 1500 buffer size",
                                 static_cast<int>(total + 4));
                    _nextReadLoc = kReadStart;
                    purge = true;
                    break;
                }
                if (held < total + 4) break;  // not whole: read more
                std::uint32_t destination = 0;
                std::memcpy(&destination, ip + 16, 4);
                if (IsOwnVpnAddressInPass(destination)) {
                    WriteToDevice(_packetBuffer + kReadStart, total + 4);
                } else {
                    SendViaVpn(reinterpret_cast<_iphdr*>(ip), total);
                }
                const unsigned int after = held - (total + 4);
                if (after > 1496 - total || _nextReadLoc < total + 12) {
                    _nextReadLoc = kReadStart;
                    purge = true;
                    break;
                }
                std::memmove(_packetBuffer + kReadStart, _packetBuffer + kReadStart + total + 4, after);
                _nextReadLoc -= total + 4;
            } else {
                const unsigned int payload = tav::LoadBE16(ip + 4);
                const long after = static_cast<long>(held) - static_cast<long>(payload + 44);
                if (after > 1456 - static_cast<long>(payload) || _nextReadLoc < payload + 52) {
                    _nextReadLoc = kReadStart;
                    purge = true;
                    break;
                }
                std::memmove(_packetBuffer + kReadStart, _packetBuffer + kReadStart + payload + 44,
                             static_cast<std::size_t>(after));
                _nextReadLoc -= payload + 44;
            }
        }
    }
    EndOutboundBatch();
}

// --- Routing ---

void PacketIntercept::SendViaVpn(_iphdr* packet, std::uint32_t length) {
    if (packet == nullptr || length < IpPacket::kMinIpHeaderLen) return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(packet);
    std::uint32_t destination = 0;
    std::memcpy(&destination, bytes + 16, 4);
    if (destination == 0) {
        logger.Write(Log::ERR, "PacketIntercept::SendViaVpn: Destination address is 0, dropping packet.");
        return;
    }
    InterceptLink* link = nullptr;
    vpnMapMutex.ReadLock();
    auto it = vpnMap.find(destination);
    if (it == vpnMap.end() && !vpnMap.empty() && vpnMap.begin()->first == 0) it = vpnMap.begin();
    if (it != vpnMap.end() && it->second != nullptr && it->second->mSocket != nullptr) {
        InterceptLink* found = it->second->mSocket;
        if (it->second->mMarkedForDeletion || !found->GetPeerAddress().IsValid()) {
            vpnMapMutex.ReadUnlock();
            logger.Write(Log::STATUS, "PacketIntercept::SendViaVpn + not adding message");
            return;
        }
        ++mPacketCount;
        found->GetInstance();
        link = found;
    }
    vpnMapMutex.ReadUnlock();
    if (link != nullptr) {
        link->CheckSourcePort(reinterpret_cast<const unsigned char*>(packet), length);
        SendPacketOutVpn(link, reinterpret_cast<const unsigned char*>(packet), length);
        BaseThread::ReleaseInstance(link, "");
        return;
    }
    bool quiescent = false;
    tav::IPAddr remote;
    {
        MutexLocker lock(&quiescentMutex);
        auto q = quiescentMap.find(destination);
        if (q != quiescentMap.end()) {
            quiescent = true;
            remote.PutIPv4(q->second.mRemoteAddress);
        }
    }
    if (quiescent) {
        QueueAndRestart(remote, packet, static_cast<std::uint16_t>(length));
        logger.Write(Log::STATUS, "PacketIntercept::SendViaVpn + quiescentMutex QueueAndRestart");
        return;
    }
    logger.Write(Log::STATUS, "PacketIntercept::SendViaVpn + could not find link to %s - SendTcpRst",
                 AddressOf(destination).GetStr().c_str());
    if (bytes[9] == kProtoTcp) {
        std::vector<std::uint8_t> rst;
        if (MakeTcpRst(reinterpret_cast<const std::uint8_t*>(packet), length, rst))
            AddDataPacket(new DataPacket(reinterpret_cast<const _iphdr*>(rst.data()), false), false);
    }
}

void PacketIntercept::SendPacketOutVpn(InterceptLink* link, const unsigned char* packet, std::uint32_t length) {
    if (link == nullptr || packet == nullptr || length == 0) return;
    if (link->GetState() == SslSocket::SSL_CLOSING_SOCKET) return;
    if (link->UdpIsValid() && link->IsUdpFullyReady()) {
        // The datagram's Binary header goes into the 8 bytes the caller keeps in front.
        auto* block = const_cast<unsigned char*>(packet) - Binary::kHeaderSize;
        tav::StoreLE32(block, length + Binary::kHeaderSize);
        tav::StoreLE16(block + 4, 0);
        tav::StoreLE16(block + 6, kDatagramVersion);
        Binary clear(std::span<unsigned char>(block, length + Binary::kHeaderSize));
        const std::uint32_t total = length >= 4 ? tav::LoadBE16(packet + 2) : 0;
        if ((packet[0] >> 4) != 4 || total > kMaxPacket) {
            logger.Write(Log::INFO, "PacketIntercept::SendPacketOutVpn - Dropping bad packet version=[%d], total-len=[%d]",
                         packet[0] >> 4, static_cast<int>(total));
            return;
        }
        Binary& encrypted = OutboundRecord();
        // Left unsealed, the record is sealed with the rest of the pass's records before it
        // leaves; their CBC chains then run side by side.
        CryptoEngine::SealKey unsealed;
        if (link->EncryptCypher(clear, encrypted, unsealed) != 0) return;
        // The stream sync pattern follows the block without being part of it.
        const auto& sync = EncapsulatedBinary::syncPattern;
        unsigned char* tail = encrypted.ReserveDataPtr(static_cast<unsigned int>(sync.size()));
        if (tail == nullptr) return;
        std::memcpy(tail, sync.data(), sync.size());
        const unsigned long datagram = encrypted.GetTotalSize() + static_cast<unsigned long>(sync.size());
        // A gathered datagram sets the last-send time when its batch leaves.
        if (QueueOutboundDatagram(link, encrypted.GetData(), datagram, unsealed)) return;
        if (unsealed && !RecordBatch::SealOne(encrypted.GetData() + Binary::kHeaderSize,
                                              datagram - Binary::kHeaderSize, unsealed))
            return;
        link->SetLastSendTime();
        link->SendVpnDatagram(reinterpret_cast<const char*>(encrypted.GetData()), datagram);
        return;
    }
    // What was gathered for UDP leaves before this: a link's packets keep their order.
    PrepareOutboundTls(link);
    const SslMessage message(packet, static_cast<unsigned short>(length));
    link->SetLastSendTime();
    if (!link->SendMessage(message, Socket::TRANSPORT_TCP)) {
        logger.Write(Log::INFO, "PacketIntercept::SendPacketOutVpn: SendMessage error: closing socket");
        link->CloseSocket();
    }
}

// --- Writing to the device ---

namespace {
// Whether the device's own stack may answer `bytes` (family word, then the packet) while it is
// being written: a TCP segment (an acknowledgement, or the data an acknowledgement lets leave), an
// ICMP request, a fragment (its packet may be whole now). The usual UDP datagram goes to a
// program, whose reply leaves later from the program's own thread; an ICMP reply or error ends
// where it lands. Such a write needs neither the read loop's wake-ups held nor a read of the
// device afterwards: on a link that only carries them (a ping's replies, a call's audio) that is
// three system calls a turn. What a datagram to a closed port makes (an ICMP error) wakes the
// read loop as any packet does. Anything this cannot tell counts as answerable.
bool DeviceMayAnswer(const unsigned char* bytes, std::uint32_t length) {
    if (bytes == nullptr || length < platform::kTunHeaderSize + IpPacket::kMinIpHeaderLen) return true;
    const unsigned char* ip = bytes + platform::kTunHeaderSize;
    const std::uint32_t held = length - platform::kTunHeaderSize;
    if ((ip[0] >> 4) != 4) return true;
    const std::uint32_t header = (ip[0] & 0x0Fu) * 4u;
    // More fragments, or an offset: a fragment.
    if ((tav::LoadBE16(ip + 6) & 0x3FFFu) != 0) return true;
    if (ip[9] == kProtoUdp) return false;
    if (ip[9] != kProtoIcmp || header < IpPacket::kMinIpHeaderLen || header >= held) return true;
    switch (ip[header]) {
        case 8:   // echo request
        case 13:  // timestamp request
        case 15:  // information request
        case 17:  // address mask request
            return true;
        default: return false;
    }
}

// The calling thread's device batch (BeginDeviceBatch .. EndDeviceBatch) and the interceptor it
// wrote to in it, if any.
thread_local int tDeviceBatchDepth = 0;
thread_local PacketIntercept* tDeviceBatchWrote = nullptr;
// The interceptor whose device wake-ups the batch holds (the first one it wrote to).
thread_local PacketIntercept* tDeviceBatchHeld = nullptr;
}  // namespace

long PacketIntercept::WriteToDevice(const unsigned char* bytes, std::uint32_t length) {
    if (tDeviceBatchDepth > 0 && DeviceMayAnswer(bytes, length)) {
        // Before the first write the device may answer: it answers while it is being written.
        if (tDeviceBatchHeld == nullptr) {
            tDeviceBatchHeld = this;
            HoldDeviceWakes();
        }
        tDeviceBatchWrote = this;
    }
    const ssize_t n = platform::TunWrite(mVpnFd, bytes, length);
    if (n != static_cast<ssize_t>(length)) {
        logger.Write(Log::INFO, "Packet write error in %s at line %d", __FILE__, __LINE__);
        return 0;
    }
    return n;
}

void PacketIntercept::_IngestDataPacket(DataPacket* packet, bool hasHeader, Socket* from) {
    if (packet == nullptr) return;
    const std::unique_ptr<DataPacket> owned(packet);
    _IngestPacket(packet->Bytes(), packet->GetSize(), hasHeader, packet->usePrimaryAdapter, from);
}

void PacketIntercept::_IngestPacket(unsigned char* bytes, std::uint32_t size, bool hasHeader, bool usePrimaryAdapter,
                                    Socket* from) {
    const std::uint32_t prefix = hasHeader ? platform::kTunHeaderSize : 0;
    unsigned char* q = bytes == nullptr ? nullptr : bytes + prefix;
    const std::uint32_t held = size >= prefix ? size - prefix : 0;
    const unsigned version = (q != nullptr && held >= 1) ? q[0] >> 4 : 0;
    const std::uint32_t total = (q != nullptr && held >= 4) ? tav::LoadBE16(q + 2) : 0;
    if (version != 4 || total > kMaxPacket) {
        logger.Write(Log::INFO, "PacketIntercept::_IngestDataPacket - Dropping unsupported packet from [%s]. version=[%d] length=[%d]",
                     RemoteNameOf(from).c_str(), static_cast<int>(version), static_cast<int>(total));
        return;
    }
    // The bytes come from a peer: a header under 20 bytes or past the total length, or a total
    // length past the bytes held, is not a packet.
    const std::uint32_t header = (q[0] & 0x0Fu) * 4u;
    if (held < IpPacket::kMinIpHeaderLen || header < IpPacket::kMinIpHeaderLen || header > total || total > held) {
        logger.Write(Log::INFO, "PacketIntercept::_IngestDataPacket - Dropping broken packet from [%s]. header=[%d] length=[%d] held=[%d]",
                     RemoteNameOf(from).c_str(), static_cast<int>(header), static_cast<int>(total), static_cast<int>(held));
        return;
    }
    if (mVpnFd == -1 || mVpnFd == 0) return;

    // A packet within the device's MTU is never cut (the fragmenter returns at once for it):
    // the usual packet skips the fragmenter's singleton lock and its list.
    if (total > kVpnMtu) {
        IpPacket view(q, held, 0);
        std::vector<IpPacket*> fragments;
        if (FragmentHandler::GetSingleton()->_FragmentPacket(kVpnMtu, &view, fragments, 0)) {
            logger.Write(Log::INFO, "Packet fragmented into %d segments, _VPN_MTU is %d", static_cast<int>(fragments.size()),
                         static_cast<int>(kVpnMtu));
            for (IpPacket* fragment : fragments) {
                std::uint8_t* data = nullptr;
                std::uint32_t n = 0;
                if (fragment->GetPacketData(data, n, 0)) {
                    DataPacket framed(reinterpret_cast<const _iphdr*>(data), usePrimaryAdapter);
                    WriteToDevice(framed.Bytes(), framed.GetSize());
                }
                delete fragment;
            }
            return;
        }
    }
    if (hasHeader) {
        WriteToDevice(bytes, size);
    } else {
        AddTunHeaderAndWrite(q, size, from);
    }
}

long PacketIntercept::AddTunHeaderAndWrite(const unsigned char* packet, std::uint32_t length, Socket*) {
    auto* front = const_cast<unsigned char*>(packet) - platform::kTunHeaderSize;
    unsigned char saved[platform::kTunHeaderSize];
    std::memcpy(saved, front, sizeof saved);
    std::memcpy(front, DataPacket::kTunHeaderInet, sizeof saved);
    const long n = WriteToDevice(front, length + platform::kTunHeaderSize);
    std::memcpy(front, saved, sizeof saved);
    return n;
}

void PacketIntercept::BeginDeviceBatch() {
    ++tDeviceBatchDepth;
    platform::TunBeginWriteBatch();
}

void PacketIntercept::EndDeviceBatch() {
    if (!platform::TunEndWriteBatch()) logger.Write(Log::INFO, "Packet write error in %s at line %d", __FILE__, __LINE__);
    if (tDeviceBatchDepth == 0 || --tDeviceBatchDepth != 0) return;
    // The outermost batch is written: what the device's stack answered to it is read now.
    if (PacketIntercept* wrote = std::exchange(tDeviceBatchWrote, nullptr)) wrote->ReadDeviceAfterWrites();
    if (PacketIntercept* held = std::exchange(tDeviceBatchHeld, nullptr)) held->ReleaseDeviceWakes();
}

// --- The send thread and waking ---

void PacketIntercept::CheckForDataPackets() {
    mDataPacketCondition.Wait(kSendWaitMs, kDataPacketBit);
    PacketIntercept* self = Singleton();
    if (self == nullptr) self = dynamic_cast<PacketIntercept*>(gInstance);
    while (DataPacket* packet = TakeDataPacket()) {
        if (self == nullptr) {
            delete packet;
            continue;
        }
        self->_IngestDataPacket(packet, true, nullptr);
    }
}

void PacketIntercept::PacketInterceptSendThread::ThreadIterate() { PacketIntercept::CheckForDataPackets(); }

std::string PacketIntercept::PacketInterceptSendThread::GetMyClassName() const { return "PacketInterceptSendThread"; }

void PacketIntercept::SignalSelect() {
    PacketIntercept* self = Singleton();
    if (self == nullptr) self = dynamic_cast<PacketIntercept*>(gInstance);
    if (self != nullptr) self->_SignalSelect();
}

void PacketIntercept::_SignalSelect() {
    static const char kInterrupt[] = "interrupt";
    const ssize_t n = mWakePipe[1] >= 0 ? ::write(mWakePipe[1], kInterrupt, sizeof kInterrupt) : -1;
    if (n != static_cast<ssize_t>(sizeof kInterrupt))
        logger.Write(Log::ERR, "VpnSigfnalFd write error in %s at line %d", __FILE__, __LINE__);
    mDataPacketCondition.Signal(kDataPacketBit);
    AppState::SetVpnUpdate(true);
}

// --- The update loop ---

void PacketIntercept::StopUpdates() {
    mStopUpdates = true;
    AppState::SetVpnUpdate(true);
}

void PacketIntercept::_CheckUpdates() {
    while (!AppState::IsStopping() && !mStopUpdates.load()) {
        RunOnceThread::WaitOnPause();
        UpdatePolicies();
        {
            // One disconnect-and-delete pass at a time (DeleteAllVpns runs one on its caller).
            MutexLocker pass(&deletePassMutex);
            DisconnectTunnels();
            DeleteTunnels();
        }
        AddNewTunnels();
        ProcessServiceUpdates();
        // The primary address is read after the tunnels are built: nothing above uses it, and
        // its fresh read (a dump of the routing table, which holds a host route per link) took
        // a new link's tunnel, and the lookup waiting for it, a few tenths of a millisecond
        // later.
        const tav::IPAddr primary = NetworkAdapter::GetPrimaryIPAddress(true);
        bool changed = false;
        {
            MutexLocker lock(&NetworkAdapter::ourAdaptersMutex);
            changed = NetworkAdapter::primaryAddrChanged.exchange(false);
        }
        if (changed)
            logger.Write(Log::EVENT, "PacketIntercept::PrimaryIpHasChanged to %s localHost: %s", primary.GetStr().c_str(),
                         primary.IsLinkLocal() ? "true" : "false");
        RefreshOwnVpnAddresses();
        if (primary != AppState::mPrimaryIP) AppState::mStateChanged.Signal(AppStateUpdateNetwork);
        if (!AppState::GetAndClearVpnUpdate()) {
            // On the state word itself: another thread waiting on the state's condition (the
            // status thread, woken by the network change a new link's route makes) may take the
            // condition's signal, and a new link then waited for a later wake before its tunnel
            // was added and the lookup that asked for it answered.
            AppState::WaitAnyState(kUpdateWaitMs, AppStateVpnUpdate | AppStateStopping);
            AppState::SetVpnUpdate(false);
        }
    }
}
