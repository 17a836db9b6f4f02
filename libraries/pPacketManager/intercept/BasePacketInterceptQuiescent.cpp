// The local packet queue, TCP resets, quiescent tunnels and the reconnect list.

#include <atomic>
#include <cstring>
#include <memory>

#include "BasePacketIntercept.h"
#include "ByteOrder.h"
#include "DataPacket.h"
#include "InterceptLink.h"
#include "IpPacket.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "PrivateAddressManager.h"
#include "RunFunctionThread.h"
#include "TcpPacket.h"
#include "TunnelServices.h"
#include "methodName.h"

namespace {

// Raised by AddDataPacket under the queue mutex but read by DataPacketsDropped without it, so it
// has to be atomic.
std::atomic<std::uint64_t> gDataPacketsDropped{0};
BasePacketIntercept::Clock gClock = nullptr;

constexpr std::uint8_t kProtoTcp = 6;

// The TCP SYN test on `length` bytes of an IPv4 packet: protocol 6 and the SYN bit of the flags
// byte at header length + 13, within the bytes given.
bool IsTcpSyn(const std::uint8_t* p, std::uint32_t length) {
    // The length test comes before the reads, so that p[0] and p[9] lie within the bytes given.
    if (p == nullptr || length < 20 || (p[0] >> 4) != 4 || p[9] != kProtoTcp) return false;
    const std::uint32_t ihl = (p[0] & 0x0Fu) * 4u;
    // With a 20-byte header the flags byte is at index 33, so at least 34 bytes are needed. A SYN
    // that also carries ACK passes too.
    return ihl >= 20 && ihl + 13 < length && (p[ihl + 13] & TcpPacket::kSyn) != 0;
}

// Runs on the thread that RestartTunnel starts and owns the tunnel copy passed as `arg`. A refused
// request, or no tunnel services at all, marks the table entry as failed, and the next
// PurgeQuiescentTunnels then removes it without waiting for its age. Other answers leave the entry
// as it is.
void RestartTask(char* arg) {
    std::unique_ptr<QuiescentTunnel> copy(reinterpret_cast<QuiescentTunnel*>(arg));
    if (copy == nullptr) return;
    TunnelServices* services = TunnelServices::Get();
    const int answer = services == nullptr
                           ? TunnelServices::kReconnectRefused
                           : services->RequestReconnect(copy->mLocalAddress, copy->mRemoteAddress,
                                                        copy->mLocalName, copy->mRemoteName);
    if (answer != TunnelServices::kReconnectRefused) return;
    MutexLocker lock(&BasePacketIntercept::quiescentMutex);
    // The entry is looked up again by remote address because the request ran without the mutex,
    // and a purge may have erased it meanwhile.
    auto it = BasePacketIntercept::quiescentMap.find(copy->mRemoteAddress.s_addr);
    if (it != BasePacketIntercept::quiescentMap.end()) it->second.mRestartFailed = true;
}

}  // namespace

// The age and interval checks below take their time from here, so a clock set with SetClock drives
// them all. SetClock(nullptr) brings back the system time.
TimeClass BasePacketIntercept::Now() {
    if (gClock != nullptr) return gClock();
    TimeClass now;
    now.SetCurrentTime();
    return now;
}

void BasePacketIntercept::SetClock(Clock clock) { gClock = clock; }

// --- The local packet queue ---

void BasePacketIntercept::AddDataPacket(DataPacket* packet, bool noSignal) {
    if (packet == nullptr) return;
    {
        MutexLocker lock(&mDataPacketQueueMutex);
        // From here the queue owns the packet, until TakeDataPacket hands it to a caller or the
        // limit or ClearDataPackets deletes it.
        mDataPacketQueue.push_back(packet);
        // Checked after the push, so the oldest packet makes room for the newest and the queue
        // holds at most kDataPacketQueueLimit packets once the mutex is released.
        if (mDataPacketQueue.size() > kDataPacketQueueLimit) {
            const std::uint64_t dropped = ++gDataPacketsDropped;
            logger.Write(Log::INFO, "PacketIntercept::AddDataPacket: messageQueue size > %d drop count: %d",
                         static_cast<int>(kDataPacketQueueLimit), static_cast<int>(dropped));
            delete mDataPacketQueue.front();
            mDataPacketQueue.pop_front();
        }
    }
    // Signalled after the mutex is released, so that a woken reader does not run straight into it.
    // With noSignal the packet waits until something else wakes the reader.
    if (!noSignal) mDataPacketCondition.Signal(kDataPacketBit);
}

// Does not wait: an empty queue gives null. The caller owns the packet returned and has to delete
// it.
DataPacket* BasePacketIntercept::TakeDataPacket() {
    MutexLocker lock(&mDataPacketQueueMutex);
    if (mDataPacketQueue.empty()) return nullptr;
    DataPacket* packet = mDataPacketQueue.front();
    mDataPacketQueue.pop_front();
    return packet;
}

std::size_t BasePacketIntercept::DataPacketQueueSize() {
    MutexLocker lock(&mDataPacketQueueMutex);
    return mDataPacketQueue.size();
}

std::uint64_t BasePacketIntercept::DataPacketsDropped() { return gDataPacketsDropped.load(); }

void BasePacketIntercept::ClearDataPackets() {
    MutexLocker lock(&mDataPacketQueueMutex);
    // The queue holds plain pointers, so each packet is deleted before clear() forgets them. These
    // do not count as drops.
    for (DataPacket* p : mDataPacketQueue) delete p;
    mDataPacketQueue.clear();
}

// --- TCP resets ---

bool BasePacketIntercept::MakeTcpRst(const std::uint8_t* packet, std::uint32_t length,
                                     std::vector<std::uint8_t>& out) {
    // Emptied before the first check, so every false return leaves `out` empty.
    out.clear();
    if (packet == nullptr || length < 20) return false;
    if (packet[9] != kProtoTcp) {
        logger.Write(Log::DEBUG1, "BasePacketIntercept::SendTcpRst - return for non TCP packet: %s",
                     IpPacket::ProtocolToStr(packet[9]).c_str());
        return false;
    }
    // A view over a copy: the view's accessors are not const.
    std::vector<std::uint8_t> copy(packet, packet + length);
    TcpPacket in(copy.data(), length, 0);
    if (!in.IsValidPacket() || (copy[0] >> 4) != 4) return false;
    // TCP does not answer a reset with a reset; otherwise two ends could keep resetting each
    // other.
    if (in.IsRst()) {
        logger.Write(Log::STATUS, "BasePacketIntercept::SendTcpRst - return so we dont rst an rst");
        return false;
    }
    // The reset travels back to the sender, so the addresses swap: the packet's source, at byte
    // 12, becomes the destination, and its destination, at byte 16, the source. memcpy keeps them
    // in network byte order, as s_addr holds them.
    w_in_addr source, destination;
    std::memcpy(&destination.s_addr, copy.data() + 12, 4);
    std::memcpy(&source.s_addr, copy.data() + 16, 4);
    TcpPacket rst(kRstPacketSize, source, destination, nullptr, 0);
    rst.SetRst(true);
    rst.SetSrcPort(in.GetDestPort());
    rst.SetDestPort(in.GetSrcPort());
    // The reset is built without IP options, so its TCP header starts right after the minimum IP
    // header. The acknowledgement number is at byte 8 of it and the flags are at byte 13.
    std::uint8_t* tcp = rst.mData + rst.mMemOffset + IpPacket::kMinIpHeaderLen;
    if (in.IsAck()) {
        // The segment acknowledged something: the reset takes that number as its sequence.
        rst.SetSeq(in.GetAckNum());
    } else {
        // A segment without ACK (a SYN): a reset is accepted only as RST|ACK acknowledging the
        // segment, SYN and FIN counting one each.
        rst.SetSeq(0);
        // A SYN with sequence 1000 and no payload gives 1001. The unsigned sum wraps at 2^32, as
        // TCP sequence numbers do.
        const std::uint32_t ack = in.GetSeq() + in.GetPayloadSize() + (in.IsSyn() ? 1u : 0u) +
                                  (in.IsFin() ? 1u : 0u);
        tav::StoreBE32(tcp + 8, ack);
        tcp[13] = static_cast<std::uint8_t>(tcp[13] | TcpPacket::kAck);
    }
    // Has to follow the last header change, since the ACK number and flag were stored straight
    // into the bytes.
    rst.PrepareHeader();
    std::uint8_t* data = nullptr;
    std::uint32_t n = 0;
    if (!rst.GetPacketData(data, n, 0)) return false;
    // Copied out because `rst` and its buffer end with this function.
    out.assign(data, data + n);
    return true;
}

// Takes the length from the packet's own total length field, so the caller must have that many
// bytes readable at `packet`. Packets that MakeTcpRst turns down are dropped without a reply. The
// DataPacket copies the bytes, so the local vector may go out of scope afterwards.
void BasePacketIntercept::SendTcpRst(const _iphdr* packet) {
    if (packet == nullptr) return;
    const auto* p = reinterpret_cast<const std::uint8_t*>(packet);
    std::vector<std::uint8_t> rst;
    if (!MakeTcpRst(p, tav::LoadBE16(p + 2), rst)) return;
    AddDataPacket(new DataPacket(reinterpret_cast<const _iphdr*>(rst.data()), false), false);
}

// --- Quiescent tunnels ---

int BasePacketIntercept::QueueAndRestart(const tav::IPAddr& address, const _iphdr* packet, std::uint16_t length) {
    // Returns 0 for an empty packet or when a quiescent tunnel exists for the address, and -1 when
    // there is none. Any non-empty packet can trigger the restart, but just TCP SYNs are kept.
    if (length == 0) return 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(packet);
    std::unique_ptr<QuiescentTunnel> copy;
    {
        MutexLocker lock(&quiescentMutex);
        auto it = quiescentMap.find(KeyOf(address));
        if (it == quiescentMap.end()) return -1;
        QuiescentTunnel& entry = it->second;
        const TimeClass now = Now();
        // The first packet starts a restart at once; later ones start another when at least
        // kRestartIntervalSeconds have passed since the last.
        const bool due = !entry.mRestartRequested || (now - entry.mLastRestart).mSeconds >= kRestartIntervalSeconds;
        if (due) {
            copy = std::make_unique<QuiescentTunnel>(entry);
            // Recorded under the same lock as the test, so two threads sending at once do not both
            // start a restart.
            entry.mRestartRequested = true;
            entry.mLastRestart = now;
        }
        if (IsTcpSyn(p, length)) entry.QueuePacket(p, length);
    }
    // Started after the lock is released, from a copy, because the task itself takes
    // quiescentMutex and the entry may be gone by the time it runs.
    if (copy != nullptr) RestartTunnel(copy.release());
    return 0;
}

// Takes ownership of `copy`, passed through the thread as a char*. RestartTask holds it in a
// unique_ptr, so either the task or the lambda may delete it, not both.
void BasePacketIntercept::RestartTunnel(QuiescentTunnel* copy) {
    auto* task = new RunFunctionThread(&RestartTask, reinterpret_cast<char*>(copy),
                                       "BasePacketIntercept::RestartTunnel",
                                       [](char* arg) { delete reinterpret_cast<QuiescentTunnel*>(arg); });
    task->Start(nullptr);
}

// Removes tunnels older than kQuiescentSeconds or whose restart was refused. Their queued TCP
// packets are answered with resets, so that the local programs learn of the failure instead of
// waiting for a timeout.
void BasePacketIntercept::PurgeQuiescentTunnels() {
    std::vector<tav::IPAddr> routes;
    {
        MutexLocker lock(&quiescentMutex);
        const TimeClass now = Now();
        for (auto it = quiescentMap.begin(); it != quiescentMap.end();) {
            QuiescentTunnel& entry = it->second;
            if ((now - entry.mCreated).mSeconds <= kQuiescentSeconds && !entry.mRestartFailed) {
                ++it;
                continue;
            }
            for (const auto& [bytes, n] : entry.mQueuedPackets) {
                if (n < 20 || bytes[9] != kProtoTcp) continue;
                logger.Write(Log::STATUS, "Sending Rst for purged tunnel");
                std::vector<std::uint8_t> rst;
                // AddDataPacket takes the packet queue's mutex while quiescentMutex is held, so no
                // code may take these two in the opposite order.
                if (MakeTcpRst(bytes.get(), n, rst))
                    AddDataPacket(new DataPacket(reinterpret_cast<const _iphdr*>(rst.data()), false), false);
            }
            // Noted before the erase below, which invalidates `it` and `entry`.
            routes.push_back(AddressOf(it->first));
            logger.Write(Log::EVENT, "%s Removing VPN %s->%s from quiescentMap",
                         methodName(__PRETTY_FUNCTION__).c_str(), entry.mLocalName.c_str(),
                         entry.mRemoteName.c_str());
            it = quiescentMap.erase(it);
        }
    }
    // The route commands run outside the lock, so that the router is not held up by them.
    for (const tav::IPAddr& address : routes) NetworkAdapter::DeleteVpnRouteEntry(address);
}

bool BasePacketIntercept::HasQuiescentTunnel(const tav::IPAddr& address) {
    // The map is keyed by IPv4 address, so an address of another family cannot have an entry.
    if ((address.mFamily != tav::NetAddr::kFamilyIPv4)) return false;
    MutexLocker lock(&quiescentMutex);
    return quiescentMap.count(KeyOf(address)) != 0;
}

// --- Reconnects ---

void BasePacketIntercept::SaveReconnectVpns(const SecureName* peer) {
    // Collected before the list's mutex is taken, so this call does not run under it. A null peer
    // saves every active VPN, otherwise those whose remote name matches.
    std::map<SecureNamePair, tav::IPAddrPair> active;
    GetActiveVpnPeers(active);
    MutexLocker lock(&reconnectVpnListMutex);
    // Expired entries go first, or a stale one would make the count test below skip a VPN that is
    // active now. This call locks reconnectVpnListMutex a second time on the same thread, so the
    // mutex must be recursive.
    CleanExpiredReconnectVpns();
    for (const auto& [names, addresses] : active) {
        if (peer != nullptr && !(names.second == *peer)) continue;
        if (reconnectVpnList.count(names) != 0) continue;
        // The copy keeps the time stamp the pair came with; expiry and the reported reconnect time
        // both count from it.
        reconnectVpnList.emplace(names, addresses);
        logger.Write(Log::EVENT, "BasePacketIntercept::SaveReconnectVpns - Will reconnect [%s] -> [%s]",
                     names.first.c_str(), names.second.c_str());
    }
}

void BasePacketIntercept::CleanExpiredReconnectVpns() {
    MutexLocker lock(&reconnectVpnListMutex);
    const TimeClass now = Now();
    for (auto it = reconnectVpnList.begin(); it != reconnectVpnList.end();) {
        const long long age = (now - it->second.time).mSeconds;
        // An entry exactly kReconnectKeepSeconds old is still kept.
        if (age <= kReconnectKeepSeconds) {
            ++it;
            continue;
        }
        logger.Write(Log::EVENT,
                     "BasePacketIntercept::CleanExpiredReconnectVpns - Removed expired ReconnectVpn to [%s] after [%d]s",
                     it->first.second.c_str(), static_cast<int>(age));
        it = reconnectVpnList.erase(it);
    }
}

void BasePacketIntercept::ReconnectVpns(const SecureName& name, bool onlyThisName) {
    std::map<SecureNamePair, tav::IPAddrPair> copy;
    {
        MutexLocker lock(&reconnectVpnListMutex);
        logger.Write(Log::INFO, "BasePacketIntercept::ReconnectVpns - (START) reconnectVpnList [%u]",
                     static_cast<unsigned>(reconnectVpnList.size()));
        // Iterating over a copy lets AddConnection run without the mutex. The entries stay in the
        // list until ReconnectVpnSuccess or expiry removes them.
        copy = reconnectVpnList;
    }
    TunnelServices* services = TunnelServices::Get();
    for (const auto& [names, addresses] : copy) {
        // Compares the local name, whereas SaveReconnectVpns filters by the peer's. Without
        // onlyThisName, `name` has no effect.
        if (onlyThisName && !(names.first == name)) continue;
        logger.Write(Log::EVENT, "BasePacketIntercept::ReconnectVpns - Reconnecting [%s] -> [%s]",
                     names.first.c_str(), names.second.c_str());
        if (services != nullptr) services->AddConnection(names, addresses);
    }
    MutexLocker lock(&reconnectVpnListMutex);
    logger.Write(Log::INFO, "BasePacketIntercept::ReconnectVpns - (DONE) reconnectVpnList [%d]",
                 static_cast<int>(reconnectVpnList.size()));
}

// Leaves `out` untouched when the pair is not listed. The entry stays in the list.
bool BasePacketIntercept::GetReconnectVpn(const SecureNamePair& pair, tav::IPAddrPair& out) {
    MutexLocker lock(&reconnectVpnListMutex);
    auto it = reconnectVpnList.find(pair);
    if (it == reconnectVpnList.end()) return false;
    out = it->second;
    return true;
}

void BasePacketIntercept::ReconnectVpnSuccess(const SecureName& peer, InterceptLink* link) {
    if (link == nullptr) return;
    // A peer may be listed under several local names. Each pass takes one entry out under the
    // mutex and handles it after unlocking; the search restarts from the beginning because the
    // list may have changed in between.
    for (;;) {
        std::string localName;
        tav::IPAddrPair addresses;
        std::string took;
        {
            MutexLocker lock(&reconnectVpnListMutex);
            auto it = reconnectVpnList.begin();
            while (it != reconnectVpnList.end() && !(it->first.second == peer)) ++it;
            if (it == reconnectVpnList.end()) break;
            localName = it->first.first;
            addresses = it->second;
            const long long ms = (Now() - addresses.time).mSeconds * 1000 +
                                 (Now() - addresses.time).mMicroseconds / 1000;
            // 850 ms is reported as "850 ms" and 2500 ms as "2 s", since the division drops the
            // fraction.
            took = ms <= 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s";
            reconnectVpnList.erase(it);
        }
        if (PrivateAddressManager* manager = PrivateAddressManager::GetSingleton())
            manager->AddInUseAddress(addresses.second, addresses.first, addresses.mac);
        logger.Write(Log::EVENT,
                     "BasePacketIntercept::ReconnectVpnSuccess - VPN [%s] -> [%s] reconnected successfully after [%s]",
                     localName.c_str(), peer.c_str(), took.c_str());
        link->UpdateVpnPortAccess(SecureName(localName), peer);
    }
    // Reached even when no entry matched, and placed after the last use of the link here. A caller
    // passing a link must count on this release.
    BaseThread::ReleaseInstance(link, "");
}
