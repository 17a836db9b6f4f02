/*
 * Lets a test drive the tunnel table and the packet interceptor without a real network: calls that
 * would leave them end in memory, and atomic flags set by the test choose the answers. TableScope
 * registers its FakeServices and empties the table's static state at both ends of a test, while
 * Links creates the FakeLink objects and frees them once their reference counts reach zero.
 * ReadLoop runs the interceptor on a second thread, so recorded vectors need their mutex. Locals
 * are destroyed in reverse order, so a Links declared before the TableScope outlives the final
 * reset and the releases made in it.
 */
#pragma once
// Doubles for the tunnel-table and interceptor tests: a VPN link that records what is sent over
// it, and the neighbouring services that record what the table asks of them.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BasePacketIntercept.h"
#include "InterceptLink.h"
#include "IPAddrPair.h"
#include "LinkParams.h"
#include "MutexLocker.h"
#include "PacketIntercept.h"
#include "ReleasableCondition.h"
#include "SslMessage.h"
#include "Tunnel.h"
#include "TunnelServices.h"
#include "VpnLinkParams.h"

namespace intercepttest {

inline tav::IPAddr Ip(const std::string& text) {
    tav::IPAddr a;
    a.Put(text);
    return a;
}

// A link that is never started: TLS sends are recorded instead of sent, UDP datagrams too.
class FakeLink : public InterceptLink {
public:
    // The names go into two structures because they are read from two places: GetPeerName answers
    // from mLinkParams, while GetVpnLinkParams hands out params. The private addresses become
    // 32-bit blocks, that is, one host each.
    FakeLink(const std::string& local, const std::string& remote, const std::string& myAddress,
             const std::string& remoteAddress, bool forwarding = false)
        : InterceptLink(false, 0, LinkParams()) {
        mLinkParams.myCommonName = local;
        mLinkParams.remoteCommonName = remote;
        params.myCommonName = local;
        params.remoteCommonName = remote;
        params.myPrivateAddress = AddressBlock(Ip(myAddress), 32u);
        params.remotePrivateAddress = AddressBlock(Ip(remoteAddress), 32u);
        params.defaultForwardingVpn = forwarding;
        mPeerAddress = Ip("198.18.0.2");  // the link's connection has formed
    }

    using SslSocket::SendEncryptedData;
    using SslSocket::SendMessage;

    // The overridden signature is const but returns a mutable pointer, hence the cast. Callers get
    // this link's own params, so a change on either side is seen by the other.
    VpnLinkParams* GetVpnLinkParams() const override { return const_cast<VpnLinkParams*>(&params); }
    bool IsUdpFullyReady() const override { return udpReady.load(); }
    bool UdpIsValid() override { return udpReady.load(); }
    void SetLastSendTime() override { ++sendStamps; }
    void SendVpnDatagram(const char* data, unsigned long length) override {
        std::lock_guard<std::mutex> lock(mutex);
        datagrams.emplace_back(data, data + length);
    }
    // Copies the datagrams out before Clear empties the batch, and notes the count before it is
    // lost. A batch of three adds three entries to datagrams, one to datagramBatches and the event
    // "datagrams 3"; a datagram sent through SendVpnDatagram adds no event.
    void SendVpnDatagrams(UdpSendBatch& batch) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (unsigned int i = 0; i < batch.Count(); ++i) {
            const std::span<const unsigned char> d = batch.Datagram(i);
            datagrams.emplace_back(d.begin(), d.end());
        }
        ++datagramBatches;
        events.push_back("datagrams " + std::to_string(batch.Count()));
        batch.Clear();
    }
    void GatherTlsSends() override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("gather");
    }
    bool SendGatheredTls() override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("send gathered");
        return gatheredSendOk.load();
    }
    void SendVpnState(bool up, int) override { (up ? upReports : downReports)++; }
    bool IsLastDataXferTimeOut() override { return idle.load(); }
    void Audit() override { ++audits; }
    void GetConnectMessages(std::vector<AuditMessage>& out) override {
        std::lock_guard<std::mutex> lock(mutex);
        out = connectMessages;
    }
    void AddConnectMessage(const AuditMessage& m) override {
        std::lock_guard<std::mutex> lock(mutex);
        connectMessages.push_back(m);
    }
    void UpdateVpnPortAccess(const SecureName&, const SecureName&) override { ++portUpdates; }
    void CheckPeerAlive() override { ++peerChecks; }
    // Signals the condition before returning, so a caller that then waits on it is not held up by
    // a handshake that will not happen here. A null condition means nobody waits, and the request
    // is still recorded.
    void RequestNamePairChange(const SecureName& local, const SecureName& remote,
                               ReleasableCondition* condition) override {
        std::lock_guard<std::mutex> lock(mutex);
        pairRequests.push_back(std::string(local) + "->" + std::string(remote));
        if (condition != nullptr) condition->Signal(1);
    }
    bool IsValid() const override { return alive.load(); }
    // Repeated closes are counted too, so a test can tell one close from two; the reference count
    // is left alone.
    void CloseSocket() override {
        alive = false;
        ++closes;
    }
    // With record off it returns before taking the lock, keeping neither packet nor event.
    // Otherwise the message is recorded even when sendOk makes the send report failure. One that
    // is not an SslMessage leaves a "tls" event but no packet, so the two counts can differ.
    bool SendMessage(const BaseMessage& m, TransportMode) override {
        if (!record.load()) return sendOk.load();
        const auto* ssl = dynamic_cast<const SslMessage*>(&m);
        std::lock_guard<std::mutex> lock(mutex);
        if (ssl != nullptr) tlsPackets.emplace_back(ssl->GetBytes(), ssl->GetBytes() + ssl->GetLength());
        events.push_back("tls");
        return sendOk.load();
    }
    // Counts each call as a disconnect without looking at the bytes.
    int SendEncryptedData(const unsigned char*, unsigned long, TransportMode, bool, bool) override {
        ++disconnects;
        return 0;
    }
    bool GetPeerName(std::string& name) const override {
        name = mLinkParams.remoteCommonName;
        return true;
    }

    // Returns a copy made under the lock, so the test can go through it while other threads still
    // send.
    std::vector<std::vector<std::uint8_t>> TlsPackets() {
        std::lock_guard<std::mutex> lock(mutex);
        return tlsPackets;
    }

    VpnLinkParams params;
    std::atomic<bool> udpReady{false};
    std::atomic<bool> alive{true};
    std::atomic<bool> idle{false};
    std::atomic<bool> sendOk{true};
    std::atomic<bool> gatheredSendOk{true};  // what the TCP side makes of a pass's gathered records
    std::atomic<bool> record{true};  // off: sends succeed without being kept (benchmarks)
    std::atomic<int> sendStamps{0}, upReports{0}, downReports{0}, audits{0}, portUpdates{0}, closes{0},
        disconnects{0}, peerChecks{0}, datagramBatches{0};
    // Guards the vectors below; the flags and counters above are atomic and are read without it.
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> tlsPackets;
    std::vector<std::vector<std::uint8_t>> datagrams;
    // In order: "tls" (a packet over TLS), "datagrams N" (a batch handed over), "gather" (the
    // link's TLS records wait from here), "send gathered" (they leave).
    std::vector<std::string> events;
    std::vector<AuditMessage> connectMessages;
    std::vector<std::string> pairRequests;  // "local->remote" asked of the link
};

class FakeServices : public TunnelServices {
public:
    void UpdatePeerStatus() override { ++peerStatusUpdates; }
    // For local "a", peer "b" and a proxy the entry reads "a>b proxy"; without a proxy it is
    // "a>b".
    void AddConnectedPeer(const SecureName& local, const SecureName& peer, bool proxy) override {
        std::lock_guard<std::mutex> lock(mutex);
        connected.push_back(local + ">" + peer + (proxy ? " proxy" : ""));
    }
    // The addresses are ignored: only the names are kept, and the result is whatever
    // reconnectAnswer holds at that moment.
    int RequestReconnect(w_in_addr, w_in_addr, const std::string& localName, const std::string& remoteName) override {
        std::lock_guard<std::mutex> lock(mutex);
        reconnects.push_back(localName + ">" + remoteName);
        return reconnectAnswer.load();
    }
    unsigned int NumberOfConnectServerSockets() override { return csSockets.load(); }
    void CheckCallBack(const std::string& peer, const tav::IPAddr& address, int code) override {
        std::lock_guard<std::mutex> lock(mutex);
        callBacks.push_back(peer + "=" + address.GetStr() + "/" + std::to_string(code));
    }
    void ClearOfflineAndRefused() override { ++offlineClears; }
    void AddConnection(const SecureNamePair& names, const tav::IPAddrPair& addresses) override {
        std::lock_guard<std::mutex> lock(mutex);
        connections.push_back(names.first + ">" + names.second + "@" + addresses.first.GetStr() + "-" +
                              addresses.second.GetStr());
    }
    // Meant for the vectors below: copies one under the lock that its writers take. The mutex is
    // not recursive, so the caller must not already hold it.
    template <class T>
    T Copy(const T& v) {
        std::lock_guard<std::mutex> lock(mutex);
        return v;
    }

    std::atomic<int> peerStatusUpdates{0};
    std::atomic<int> offlineClears{0};
    std::atomic<int> reconnectAnswer{kReconnectSent};
    std::atomic<unsigned> csSockets{0};
    std::mutex mutex;
    std::vector<std::string> connected, reconnects, callBacks, connections;
};

// Owns fake links: deletes each once every reference (tunnels close theirs on a task) is back.
class Links {
public:
    FakeLink* Make(const std::string& local, const std::string& remote, const std::string& myAddress,
                   const std::string& remoteAddress, bool forwarding = false) {
        auto* link = new FakeLink(local, remote, myAddress, remoteAddress, forwarding);
        mLinks.push_back(link);
        return link;
    }
    // Waits up to 1000 times 10 ms, about 10 s, for each link in turn, so a reference that is
    // never returned slows the test's end rather than hanging it.
    ~Links() {
        for (FakeLink* link : mLinks) {
            for (int i = 0; i < 1000 && link->GetRefCount() != 0; ++i) BaseThread::ThreadSleep(10);
            if (link->GetRefCount() == 0) delete link;  // else leaked rather than freed in use
        }
    }

private:
    std::vector<FakeLink*> mLinks;
};

// Registers the doubles and leaves the table empty again (tunnels, lists, quiescent and
// reconnect entries, the packet queue) at the end.
class TableScope {
public:
    // The services are registered first, so a call made to them during the reset reaches the
    // double.
    TableScope() {
        TunnelServices::Set(&services);
        Reset();
    }
    // Resets while the services are still registered, then unregisters them before the member is
    // destroyed, so no pointer to it stays behind.
    ~TableScope() {
        Reset();
        TunnelServices::Set(nullptr);
        BasePacketIntercept::SetClock(nullptr);
    }
    static void Reset() {
        BasePacketIntercept::ClearAllVpns();
        // Clearing the list drops just the raw pointers, so the references are released first;
        // otherwise Links would wait its full time for these links and then leak them.
        for (InterceptLink* link : BasePacketIntercept::pendingVpnList) BaseThread::ReleaseInstance(link, "");
        BasePacketIntercept::pendingVpnList.clear();
        BasePacketIntercept::disconnectVpnList.clear();
        BasePacketIntercept::quiescentMap.clear();
        BasePacketIntercept::reconnectVpnList.clear();
        BasePacketIntercept::peerList.clear();
        BasePacketIntercept::tunneledAddresses.clear();
        BasePacketIntercept::ClearDataPackets();
    }
    FakeServices services;
};

// Runs the interceptor's read loop on a thread of its own; whatever happens, the loop and the
// interceptor's updates end when the object goes.
class ReadLoop {
public:
    explicit ReadLoop(PacketIntercept* intercept)
        : mIntercept(intercept), mThread([this] {
              while (!mStop.load()) mIntercept->RunOnce();
          }) {}
    // The order matters. The flag is set before the signal, so a pass woken by it finds the flag
    // set and does not start another RunOnce; StopUpdates follows the join, when the loop no
    // longer uses the interceptor. The interceptor is not owned and must outlive this object.
    ~ReadLoop() {
        mStop = true;
        mIntercept->_SignalSelect();
        mThread.join();
        mIntercept->StopUpdates();
    }
    // The thread's lambda holds this object's address, so a copy could not take the loop over.
    ReadLoop(const ReadLoop&) = delete;
    ReadLoop& operator=(const ReadLoop&) = delete;

private:
    PacketIntercept* mIntercept;
    std::atomic<bool> mStop{false};
    // Must stay the last member: members are initialised in declaration order, and the thread may
    // read mIntercept and mStop as soon as it starts.
    std::thread mThread;
};

}  // namespace intercepttest
