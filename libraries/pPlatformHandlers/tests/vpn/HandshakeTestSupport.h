#pragma once
// What the set-up handshake tests share: a clock the test moves by hand, and a handler whose
// neighbours (client services, the listener's ports, the relays, the links it would dial) are
// the test's own, with every message it would send kept for the test.

#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BaseMessage.h"
#include "DeviceMetadata.h"
#include "SIEM_Connection_Request.h"
#include "SIEM_Log_Message.h"
#include "Log.h"
#include "Socket.h"
#include "InitiateConnection.h"
#include "InitiateOK.h"
#include "TimeClass.h"
#include "VpnHandshakeHandler.h"
#include "VpnConnectionError.h"
#include "VpnLinkParams.h"
#include "WillRequestConnection.h"
#include "WillRequestConnectionAck.h"

namespace handshaketest {

// The test's clock: starts at a fixed time and moves only when the test says so.
inline TimeClass& FakeTime() {
    static TimeClass t = [] {
        TimeClass v;
        v.mSeconds = 1'800'000'000;
        v.mMicroseconds = 0;
        return v;
    }();
    return t;
}
inline TimeClass FakeNow() { return FakeTime(); }
// A time ms milliseconds before the fake now.
inline TimeClass MsAgo(long long ms) {
    TimeClass t = FakeTime();
    long long us = t.mSeconds * 1000000LL + t.mMicroseconds - ms * 1000;
    t.mSeconds = us / 1000000;
    t.mMicroseconds = us % 1000000;
    return t;
}
inline void Advance(long long ms) {
    TimeClass& t = FakeTime();
    long long us = t.mSeconds * 1000000LL + t.mMicroseconds + ms * 1000;
    t.mSeconds = us / 1000000;
    t.mMicroseconds = us % 1000000;
}

// Known device values for the security-event records, in place before the first record, so
// that the tests do not run the posture tools.
inline void KnownDevice() {
    if (SIEM_Connection_Request::device_data) return;
    auto d = std::make_unique<DeviceMetadata>();
    d->platform = "macos";
    d->osName = "MacOS";
    d->osVersion = "12";
    d->processor = "x64";
    d->hostname = "host-a";
    d->swVersion = "1.12.0";
    d->app = "tv1";
    SIEM_Connection_Request::device_data = std::move(d);
}

// A connect-server link as the handler sees it: only passed on, never connected.
class LinkSocket : public Socket {
public:
    LinkSocket() : Socket(false) {}
    void HandleMessage(BaseMessage* msg, bool) override { delete msg; }
    void HandleRaw(const char*, int, bool) override {}
};

// Installs the fake clock (and the known device) for the test's life.
struct FakeClock {
    FakeClock() {
        KnownDevice();
        VpnHandshakeHandler::SetClock(&FakeNow);
    }
    ~FakeClock() { VpnHandshakeHandler::SetClock(nullptr); }
};

class TestHandler : public VpnHandshakeHandler {
public:
    struct Sent {
        int type;
        std::unique_ptr<BaseMessage> message;
    };

    // --- Set by the test ---
    std::deque<std::uint32_t> cookies;  // drawn in order; empty: counting up from 0x1000
    std::uint32_t nextCookie = 0x1000;
    bool allowed = true;
    bool peer = true;
    bool registered = true;
    bool hwCheck = false;
    bool tcpAccess = false;
    bool relayKnown = false;
    std::uint16_t tcpPort = 17770, udpPort = 17770;
    std::uint16_t pfTcp = 0, pfUdp = 0;
    tav::IPAddr pfIp;
    bool connectOk = true;
    bool sendOk = true;                     // the connect-server link takes what is sent
    std::set<AddressBlock> myBlocks;        // our private blocks
    std::set<tav::IPAddr> inUse;            // our addresses in use
    bool createAddress = false;             // an extra address can be made
    std::set<AddressBlock> createdBlocks;   // ...and these are our blocks afterwards
    bool certValid = true;                  // the peer's certificate passes
    tav::IPAddr primary;                    // our primary address
    MacAddress gatewayMac;                  // our default gateway's hardware address

    // --- Recorded ---
    std::mutex mutex;
    std::vector<Sent> sent;
    std::vector<std::pair<std::string, std::string>> namePairChanges;
    std::vector<std::string> disconnects;
    std::vector<std::string> relayListRequests;
    int hwChecks = 0;
    int tcpChecks = 0;
    int socketsMade = 0;
    std::vector<std::pair<tav::IPAddr, std::uint16_t>> dialled;
    std::vector<std::uint32_t> socketNatModes;
    std::vector<VpnLinkParams> socketLinks;  // the parameters each new link was made with
    std::vector<std::pair<tav::IPAddr, tav::IPAddr>> pairsAdded;  // (remote, local)
    // The set-up's steps in order: "sent <type>", "reserve <remote>", "pair <remote>".
    std::vector<std::string> steps;
    std::vector<tav::IPAddr> inUseDeleted;
    std::vector<std::string> securityEvents;  // the records' JSON

    // Whether some security-event record holds both fragments.
    bool HasEvent(const std::string& a, const std::string& b) {
        std::lock_guard<std::mutex> g(mutex);
        for (const std::string& e : securityEvents)
            if (e.find(a) != std::string::npos && e.find(b) != std::string::npos) return true;
        return false;
    }

    bool SendMessageOnSocket(const BaseMessage& message, Socket*, const SecureName&, const SecureName&,
                             bool) override {
        std::lock_guard<std::mutex> g(mutex);
        Sent s{static_cast<int>(message.GetType()), nullptr};
        steps.push_back("sent " + std::to_string(s.type));
        switch (s.type) {
            case mtype::InitiateConnection:
                s.message = std::make_unique<InitiateConnection>(static_cast<const InitiateConnection&>(message));
                break;
            case mtype::InitiateOK:
                s.message = std::make_unique<InitiateOK>(static_cast<const InitiateOK&>(message));
                break;
            case mtype::WillRequestConnection:
                s.message =
                    std::make_unique<WillRequestConnection>(static_cast<const WillRequestConnection&>(message));
                break;
            case mtype::WillRequestConnectionAck:
                s.message =
                    std::make_unique<WillRequestConnectionAck>(static_cast<const WillRequestConnectionAck&>(message));
                break;
            case mtype::VpnConnectionError:
                s.message = std::make_unique<VpnConnectionError>(static_cast<const VpnConnectionError&>(message));
                break;
            default: break;
        }
        sent.push_back(std::move(s));
        return sendOk;
    }
    template <class T>
    std::unique_ptr<T> Take(int type) {
        std::lock_guard<std::mutex> g(mutex);
        for (auto it = sent.begin(); it != sent.end(); ++it) {
            if (it->type != type) continue;
            std::unique_ptr<T> out(static_cast<T*>(it->message.release()));
            sent.erase(it);
            return out;
        }
        return nullptr;
    }
    std::vector<int> SentTypes() {
        std::lock_guard<std::mutex> g(mutex);
        std::vector<int> out;
        for (const auto& s : sent) out.push_back(s.type);
        return out;
    }

protected:
    void LogSecurityEvent(const SIEM_Log_Message& record) override {
        std::lock_guard<std::mutex> g(mutex);
        steps.push_back("security event");
        securityEvents.push_back(record.ToJSON());
    }
    bool PeerCertificateValid(const std::string& name, std::string& commonName) override {
        commonName = name;
        return certValid;
    }
    void OpenNatMapping(int, const tav::IPAddr&, std::uint16_t) override {}
    tav::IPAddr PrimaryAddress() override { return primary; }
    MacAddress GatewayMac() override { return gatewayMac; }
    std::uint32_t DrawCookie() override {
        if (cookies.empty()) return nextCookie++;
        const std::uint32_t c = cookies.front();
        cookies.pop_front();
        return c;
    }
    std::set<AddressBlock> GetMyPrivateAddresses() override { return myBlocks; }
    std::set<tav::IPAddr> GetInUseAddresses() override { return inUse; }
    void DeleteInUseAddress(const tav::IPAddr& remote) override { inUseDeleted.push_back(remote); }
    void DeleteInUseAddressesWithThisMac(const MacAddress&) override {}
    void AddInUseAddress(const tav::IPAddr& remote, const tav::IPAddr& local, const MacAddress&) override {
        std::lock_guard<std::mutex> g(mutex);
        pairsAdded.emplace_back(remote, local);
        steps.push_back("pair " + remote.GetStr());
    }
    void ReserveInUseAddress(const tav::IPAddr& remote) override {
        std::lock_guard<std::mutex> g(mutex);
        steps.push_back("reserve " + remote.GetStr());
    }
    void EndInUseReservation(const tav::IPAddr& remote) override {
        std::lock_guard<std::mutex> g(mutex);
        steps.push_back("end " + remote.GetStr());
    }
    bool CreateAddress(const std::list<AddressBlock>&, const std::set<tav::IPAddr>&) override {
        if (createAddress) myBlocks = createdBlocks;
        return createAddress;
    }
    bool FindPrivateAddress(const tav::IPAddr& address, AddressBlock& out) override {
        for (const AddressBlock& b : myBlocks)
            if (b.IsRoutable(address)) {
                out = b;
                return true;
            }
        return false;
    }
    bool ConnectionAllowed(const SecureName&, const SecureName&, bool) override { return allowed; }
    bool IsMyPeer(const SecureName&, const SecureName&) override { return peer; }
    bool IsMobileDevice(const SecureName&) override { return false; }
    bool CheckHwAddr(const HwAddrCheck&, const tav::IPAddr&, const tav::IPAddr&, std::uint16_t, const MacAddress&,
                     const tav::IPAddr&, bool) override {
        ++hwChecks;
        return hwCheck;
    }
    void RequestDisconnect(const SecureName& p) override { disconnects.push_back(p); }
    bool WithIdentity(const SecureName&, const std::function<void()>& run) override {
        run();
        return true;
    }
    bool IsRegistered(const SecureName&) override { return registered; }
    std::uint16_t ListenerTcpPort() override { return tcpPort; }
    std::uint16_t ListenerUdpPort() override { return udpPort; }
    std::uint16_t PortForwardTcpPort() override { return pfTcp; }
    std::uint16_t PortForwardUdpPort() override { return pfUdp; }
    tav::IPAddr PortForwardIp() override { return pfIp; }
    bool GetMyRelay(const SecureName&, IpDestination&) override { return relayKnown; }
    void RequestRelayList(const SecureName& me) override { relayListRequests.push_back(me); }
    bool CheckTcpAccess(const tav::IPAddr&, std::uint16_t, std::uint32_t) override {
        ++tcpChecks;
        return tcpAccess;
    }
    void ExcludeRoute(const tav::IPAddr&) override {}
    void RequestNamePairChange(VpnSocket*, const SecureName& from, const SecureName& to) override {
        namePairChanges.emplace_back(from, to);
    }
    VpnSocket* NewVpnSocket(const VpnLinkParams& params, int, std::uint16_t, bool, std::uint32_t natMode) override {
        ++socketsMade;
        socketLinks.push_back(params);
        socketNatModes.push_back(natMode);
        return nullptr;
    }
    bool ConnectVpnSocket(VpnSocket*, const tav::IPAddr& address, std::uint16_t port) override {
        dialled.emplace_back(address, port);
        return connectOk;
    }
    bool ConnectVpnSocket(VpnSocket*, const IpDestination&) override { return connectOk; }
};

}  // namespace handshaketest
