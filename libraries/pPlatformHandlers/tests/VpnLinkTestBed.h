#pragma once
// The set-up shared by the tests that bring real VPN links up: the test PKI (testbed/pki) with
// laptop.alice.acme.tcom and laptop.bob.acme.tcom both installed as this process's own
// identities and as peers, a stand-in for the set-up handshake that hands an accepting link its
// pending link by cookie, a listener that makes accepted VPN links, and the two sides' link
// parameters (alice 100.72.0.1 dials, bob 100.72.0.2 accepts).

#include <openssl/pem.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BaseMessage.h"
#include "BaseThread.h"
#include "CertStore.h"
#include "InitiateOK.h"
#include "PkiStores.h"
#include "TestSupport.h"
#include "UdpEnabledListener.h"
#include "VpnHandshakeLinks.h"
#include "VpnLinkParams.h"
#include "VpnSocket.h"
#include "VpnTestSupport.h"

namespace vpntest {

inline const std::string kAlice = "laptop.alice.acme.tcom";
inline const std::string kBob = "laptop.bob.acme.tcom";
inline constexpr std::uint32_t kAliceCookie = 0x1111;
inline constexpr std::uint32_t kBobCookie = 0x2222;

// The pending links of the accepting side, by its own cookie.
class FakeHandshake : public VpnHandshakeLinks {
public:
    bool GetLinkParams(std::uint32_t cookie, VpnLinkParams& out) override {
        ++lookups;
        std::lock_guard<std::mutex> g(mutex);
        const auto it = links.find(cookie);
        if (it == links.end()) return false;
        out = it->second;
        return true;
    }
    void UpdateVpnRequest(const std::string&, const std::string&) override { ++updates; }
    bool SendMessageOnSocket(const BaseMessage& message, BaseThread* socket, const std::string&,
                             const std::string&) override {
        std::lock_guard<std::mutex> g(mutex);
        if (message.GetType() == mtype::InitiateOK) {
            initiateOK = std::make_unique<InitiateOK>(static_cast<const InitiateOK&>(message));
            sentOn = socket;
        }
        return true;
    }
    void AdvanceRelay(const std::string&) override { ++relayAdvances; }
    std::unique_ptr<InitiateOK> TakeInitiateOK() {
        std::lock_guard<std::mutex> g(mutex);
        return std::move(initiateOK);
    }
    void Pending(const VpnLinkParams& link) {
        std::lock_guard<std::mutex> g(mutex);
        links[link.myCookie] = link;
    }

    std::mutex mutex;
    std::map<std::uint32_t, VpnLinkParams> links;
    std::atomic<int> lookups{0};
    std::atomic<int> updates{0};
    std::atomic<int> relayAdvances{0};
    std::unique_ptr<InitiateOK> initiateOK;
    BaseThread* sentOn = nullptr;
};

// Makes an accepted VPN link per connection and keeps a reference of each.
class TestVpnListener : public UdpEnabledListener {
public:
    explicit TestVpnListener(std::uint16_t port, std::uint16_t udpPort = 0) : UdpEnabledListener(port, udpPort) {}
    ~TestVpnListener() override {
        for (VpnSocket* s : Sockets()) {
            s->CloseSocket();
            BaseThread::ReleaseInstance(s, "");
        }
    }
    std::string GetMyClassName() const override { return "TestVpnListener"; }
    Socket* GetNewHandler() override {
        auto* s = new VpnSocket(false);
        s->GetInstance();
        std::lock_guard<std::mutex> g(mMutex);
        mSockets.push_back(s);
        return s;
    }
    std::vector<VpnSocket*> Sockets() {
        std::lock_guard<std::mutex> g(mMutex);
        return mSockets;
    }
    VpnSocket* First() {
        std::lock_guard<std::mutex> g(mMutex);
        return mSockets.empty() ? nullptr : mSockets.front();
    }

private:
    std::mutex mMutex;
    std::vector<VpnSocket*> mSockets;
};

// The test's reference of a listener: stopped and let go at the end.
struct HeldListener {
    explicit HeldListener(TestVpnListener* l) : listener(l) { listener->GetInstance(); }
    ~HeldListener() {
        listener->StopNextLoop(true);
        BaseThread::ReleaseInstance(listener, "");
    }
    TestVpnListener* operator->() const { return listener; }
    TestVpnListener* listener;
};

// The test's reference of a link: closed and let go at the end.
struct HeldLink {
    explicit HeldLink(VpnSocket* s) : socket(s) { socket->GetInstance(); }
    ~HeldLink() {
        socket->CloseSocket();
        BaseThread::ReleaseInstance(socket, "");
    }
    VpnSocket* operator->() const { return socket; }
    VpnSocket* socket;
};

// Alice's side of the link.
inline VpnLinkParams AliceLink() {
    VpnLinkParams link;
    link.myCommonName = kAlice;
    link.remoteCommonName = kBob;
    link.myCookie = kAliceCookie;
    link.remoteCookie = kBobCookie;
    link.myPrivateAddress = Block("100.72.0.1", "255.255.255.255");
    link.remotePrivateAddress = Block("100.72.0.2", "255.255.255.255");
    return link;
}

// Bob's side, as his set-up handshake holds it.
inline VpnLinkParams BobLink() {
    VpnLinkParams link;
    link.myCommonName = kBob;
    link.remoteCommonName = kAlice;
    link.myCookie = kBobCookie;
    link.remoteCookie = kAliceCookie;
    link.myPrivateAddress = Block("100.72.0.2", "255.255.255.255");
    link.remotePrivateAddress = Block("100.72.0.1", "255.255.255.255");
    return link;
}

inline VpnSocket* Dialler(const VpnLinkParams& link) {
    return new VpnSocket(false, link, VpnSocket::VPN_CLIENT, 0, false, VpnSocket::NAT_NOT_SUPORTED);
}

// The certificate of `file` (in the PKI folder) into the store `store`; with `ownName` its key
// too, as an own identity of that name.
inline bool AddCertificate(const std::string& pkiDir, const std::string& file, const char* store,
                           const std::string& ownName = "") {
    FILE* f = std::fopen((pkiDir + "/" + file + ".pem").c_str(), "r");
    if (f == nullptr) return false;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    const bool saved = x != nullptr && CertStore::SaveCertToStore(store, x);
    X509_free(x);
    if (!saved || ownName.empty()) return saved;
    f = std::fopen((pkiDir + "/" + file + ".key").c_str(), "r");
    if (f == nullptr) return false;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    const bool ok = key != nullptr && CertStore::SavePrivateKey(key, ownName, 0, false, nullptr, nullptr);
    EVP_PKEY_free(key);
    return ok;
}

// Alice and bob as own identities of this process and as peers (their signed messages are
// checked against the peer store). The caller has set HOME and the key-file store folder.
inline bool InstallBothIdentities(const std::string& pkiDir, std::string& error) {
    if (!testbedpki::InstallStores(pkiDir, "id-alice-laptop", kAlice, 0, error)) return false;
    if (!AddCertificate(pkiDir, "id-bob-laptop", CertStore::kMyStore, kBob)) {
        error = "bob's identity";
        return false;
    }
    for (const char* file : {"id-alice-laptop", "id-bob-laptop"}) {
        if (!AddCertificate(pkiDir, file, CertStore::kPeersStore)) {
            error = std::string("peer ") + file;
            return false;
        }
    }
    return true;
}

}  // namespace vpntest
