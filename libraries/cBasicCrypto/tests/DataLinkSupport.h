#pragma once
// Data-channel test support: a secure link with a UDP path that stands in for the later VPN
// socket (it probes the datagram size, starts the key exchange and opens the cipher records
// that arrive over UDP), and a listener that makes such links.

#include "LinkTestSupport.h"

#include "UdpConnect.h"
#include "UdpEnabledListener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

namespace linktest {

inline constexpr uint32_t kDialCookie = 0xd1a10001;
inline constexpr uint32_t kAnswerCookie = 0xa5e70002;
// The first byte of a bulk record (an IPv4 header's first byte, as a tunnelled packet's).
inline constexpr unsigned char kBulkMark = 0x45;

// The bytes of bulk record n of the given size.
inline std::vector<unsigned char> BulkRecord(uint32_t n, size_t size) {
    std::vector<unsigned char> r(size);
    r[0] = kBulkMark;
    for (size_t i = 0; i < 4 && i + 1 < size; ++i) r[i + 1] = static_cast<unsigned char>(n >> (8 * i));
    for (size_t i = 5; i < size; ++i) r[i] = PatternByte(n, i);
    return r;
}

class DataLink : public SslSocket {
public:
    DataLink(bool dialling, const LinkParams& params)
        : SslSocket(false, dialling ? OsSslSocket::kFlagClient : OsSslSocket::kFlagServer, params),
          mDialling(dialling) {}
    std::string GetMyClassName() const override { return "DataLink"; }

    void HandleMessage(BaseMessage* m, bool tcp) override {
        if (m == nullptr || GetState() != SSL_SOCKET_READY) {
            SslSocket::HandleMessage(m, tcp);
            return;
        }
        if (m->GetType() == mtype::StringMessage) {
            {
                std::lock_guard<std::mutex> g(mMutex);
                mNumbers.push_back(static_cast<uint32_t>(std::stoul(static_cast<StringMessage*>(m)->mText)));
            }
            delete m;
            return;
        }
        if (m->GetType() == mtype::SslMessage && !tcp) {
            Binary clear;
            if (GetUdpDecryptedMessage(static_cast<SslMessage*>(m), clear) == 0) OpenRecord(clear);
            delete m;
            return;
        }
        SslSocket::HandleMessage(m, tcp);
    }
    void HandleDecryptedMessage(BaseMessage* m, bool tcp) override {
        if (m != nullptr && m->GetType() == mtype::StringMessage && GetState() == SSL_SOCKET_READY) {
            HandleMessage(m, tcp);
            return;
        }
        SslSocket::HandleDecryptedMessage(m, tcp);
    }

    // The prober: each size in turn, a few tries each, until one is acknowledged.
    void SendUdpConnect() override {
        if (mDontFragment) {
            const int pmtu = IP_PMTUDISC_DO;
            ::setsockopt(udpSockfd.load(), IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
        }
        for (uint32_t size : mProbeSizes) {
            for (int attempt = 0; attempt < 4; ++attempt) {
                UdpConnect c(GetLocalName(), kDialCookie, GetLinkParams().myCertId, GetRemoteName(), kAnswerCookie,
                             size);
                SendUdpAtSize(c, size);
                if (UdpConnectAckCondition().Wait(1000, kUdpConnectAckBit) != 0 && GetLargestAckedUdpSize() >= size)
                    return;
            }
        }
    }
    // What the VPN socket does once its UDP path is up.
    void StartKeyExchange() {
        for (unsigned short i = 0; i < kKeySlots; ++i) Cypher(i).rotationEnabled = true;
        CreateAndSendCypherSecret(0);
        CreateAndSendCypherSecret(1);
    }
    bool SendNumber(uint32_t n, TransportMode mode) {
        StringMessage s;
        s.mText = std::to_string(n);
        return SendMessage(s, mode);
    }
    std::vector<uint32_t> Numbers() {
        std::lock_guard<std::mutex> g(mMutex);
        return mNumbers;
    }

    std::vector<uint32_t> mProbeSizes{1450, 1250, 1050};
    bool mDontFragment = false;
    std::atomic<uint64_t> bulkReceived{0};
    std::atomic<uint64_t> bulkDamaged{0};
    std::atomic<uint64_t> messagesOverUdp{0};
    // Counts bulk records too (memory shared with the other process).
    std::atomic<std::atomic<uint64_t>*> bulkMirror{nullptr};

private:
    void OpenRecord(Binary& clear) {
        const unsigned size = clear.GetDataSize();
        const unsigned char* p = clear.GetData() + Binary::kHeaderSize;
        if (size > 5 && p[0] == kBulkMark) {
            const uint32_t n = p[1] | p[2] << 8 | p[3] << 16 | static_cast<uint32_t>(p[4]) << 24;
            bool intact = true;
            for (size_t i = 5; i < size && intact; ++i) intact = p[i] == PatternByte(n, i);
            if (!intact) bulkDamaged++;
            bulkReceived++;
            if (std::atomic<uint64_t>* mirror = bulkMirror.load()) (*mirror)++;
            return;
        }
        // A message's payload (a key, its acknowledgement, a keep-alive, a number).
        Binary block(p, size);
        block.SetVersion(clear.GetVersion());
        messagesOverUdp++;
        HandleDecryptedMessage(BaseMessage::CreateAndUnPack(block), false);
    }

    bool mDialling;
    std::mutex mMutex;
    std::vector<uint32_t> mNumbers;
};

// A listener whose accepted connections are answering data links; it holds a reference of
// each and closes them when it goes.
class DataListener : public UdpEnabledListener {
public:
    DataListener(uint16_t tcpPort, uint16_t udpPort, std::string name, uint32_t certId)
        : UdpEnabledListener(tcpPort, udpPort), mName(std::move(name)), mCertId(certId) {}
    ~DataListener() override {
        for (DataLink* l : Links()) {
            l->CloseSocket();
            BaseThread::ReleaseInstance(l, "");
        }
    }
    std::string GetMyClassName() const override { return "DataListener"; }
    Socket* GetNewHandler() override {
        auto* l = new DataLink(false, LinkParams(mName, mCertId, "", nullptr));
        l->GetInstance();
        std::lock_guard<std::mutex> g(mMutex);
        mLinks.push_back(l);
        return l;
    }
    std::vector<DataLink*> Links() {
        std::lock_guard<std::mutex> g(mMutex);
        return mLinks;
    }
    DataLink* First() {
        std::lock_guard<std::mutex> g(mMutex);
        return mLinks.empty() ? nullptr : mLinks.front();
    }

private:
    std::string mName;
    uint32_t mCertId;
    std::mutex mMutex;
    std::vector<DataLink*> mLinks;
};

template <class T>
struct Held {
    explicit Held(T* t) : p(t) { p->GetInstance(); }
    ~Held() {
        Stop(p);
        BaseThread::ReleaseInstance(p, "");
    }
    static void Stop(SocketListener* l) { l->StopNextLoop(true); }
    static void Stop(SslSocket* s) { s->CloseSocket(); }
    T* operator->() const { return p; }
    T* get() const { return p; }
    T* p;
};

}  // namespace linktest
