#pragma once
// SslSocket: the secure link. One TLS connection over TCP to a peer (OsSslSocket), carrying
// Binary-framed messages, with an optional UDP path beside it whose datagrams the data channel
// encrypts. Every connect-server link and every VPN link derives from it.
//
// States: 3 constructed, 4 TCP connect under way, 1/2 server/client handshake running, 5 ready
// (messages flow), 6/7 client/server handshake failed, 8 close on the next incoming message,
// 9 closed. The link starts in raw mode (the TLS records pass the socket layer untouched) and
// switches to message mode once the handshake is done, unless flag 0x4 keeps it raw.
//
// Keep-alives: a transport that has sent nothing for the idle period (7 s; 30 s for a sleeping
// application) sends a KeepAlive; the socket thread's turn is one retry period (1 s), so the
// checks run at least once a second. A transport that has received nothing for its time-out
// (15 s; 60 s asleep) is closed by the socket layer's deadline check.
//
// Byte budgets: all links together encrypt and decrypt at most the process-wide limits per
// budget period; the service host's tick clears the counters. At the limit, senders and readers
// wait in 50 ms steps; nothing is dropped. The counters are atomic.
//
// Threads: the link's own thread reads, dispatches and sends keep-alives; any thread may send.
// mKeepAliveMutex guards the keep-alive times, mKeyMutex the data-channel key slots.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "Condition.h"
#include "CryptoEngine.h"
#include "IPAddr.h"
#include "LinkParams.h"
#include "Mutex.h"
#include "OsSslSocket.h"
#include "TimeClass.h"

class BaseMessage;
class KeepAlive;
class KeepAliveAck;
class SslCommand;
class SslEncapsulatedMessage;
class SslMessage;

class SslSocket : public OsSslSocket {
public:
    enum State : int {
        SSL_UNKNOWN = 0,
        SSL_SERVER_DO_HANDSHAKE = 1,
        SSL_CLIENT_DO_HANDSHAKE = 2,
        SSL_SOCKET_INIT = 3,
        SSL_SOCKET_CONNECTING = 4,
        SSL_SOCKET_READY = 5,
        SSL_CONNECT_FAILED = 6,
        SSL_ACCEPT_FAILED = 7,
        SSL_CLOSE_SOCKET = 8,
        SSL_CLOSING_SOCKET = 9,
    };

    // Results of the send paths.
    static constexpr int kSendOk = 0;
    static constexpr int kSendFailed = 3;
    static constexpr int kEncryptedSendFailed = -6;

    static constexpr uint16_t kDefaultKeyBits = 128;
    static constexpr uint32_t kDefaultHashAlgorithm = 256;
    static constexpr int32_t kKeepAliveRetrySecs = 1;
    static constexpr int32_t kKeepAliveIdleSecs = 7;
    static constexpr int32_t kSleepKeepAliveIdleSecs = 30;
    static constexpr int kLinkTimeoutSecs = 15;
    static constexpr int kSleepLinkTimeoutSecs = 60;
    static constexpr long long kConnectTimeoutMs = 8000;
    static constexpr unsigned int kBudgetWaitMs = 50;
    static constexpr uint32_t kDefaultHeartBeatMs = 10500;
    // The budget the service host sets before its run loop.
    static constexpr uint32_t kServiceByteLimit = 46923776;
    static constexpr uint16_t kKeySlots = 3;

    SslSocket(bool isServer, int usageFlags, const LinkParams& params);
    ~SslSocket() override;

    // --- Overrides of the socket layer ---
    void ThreadIterate() override;
    std::string GetMyClassName() const override;  // "SslSocket"
    void CloseSocket() override;
    bool CheckTimeout(bool closeSocket) override;
    bool DoOnIterate() override;
    bool GetMyName(std::string& name) const override;
    void CloseUdpSocket() override;
    bool SendMessage(const BaseMessage& m, TransportMode mode) override;
    bool SendRaw(const char* data, unsigned long len, TransportMode mode) override;
    bool ForwardMessage(const BaseMessage& m, bool overTcp) override;
    void SetConnectAt() override;
    void SendToMonitor(mtype::MessageType type, bool incoming) const override;
    int ReadTcp(unsigned char* buf, int len, int flags) override;
    void HandleMessage(BaseMessage* m, bool overTcp) override;
    void HandleRaw(const char* data, int len, bool overTcp) override;
    bool ConnectionFormed() override;
    bool ClientConnectionFormed() override;
    bool ServerConnectionFormed() override;
    void ConnectionFailed() override;
    bool Send(const Binary& packed, TransportMode mode) override;
    void CloseTcpSocket() override;

    // --- The TLS layer's abstract operations ---
    bool ValidateCommonName(const std::string& name) override;
    std::string GetRemoteName() const override;
    std::string GetLocalName() const override;

    // The socket layer's other forms stay visible beside the link's own.
    using Socket::HandleRawData;
    using Socket::Send;

    // --- Its own hooks ---
    virtual void HandleUdpConnect(BaseMessage* m);
    virtual void HandleUdpConnectAck(BaseMessage* m);
    virtual void HandleUdpConfirmation(BaseMessage* m);
    // 0 on success, 3 on failure (after which the link is closed).
    virtual int Send(const BaseMessage& m, TransportMode mode);
    virtual bool SendMessage(const Binary& packed, TransportMode mode);
    virtual bool GetSocketConnectTimeout();
    virtual void HandleRawData(const char* data, int len, bool overTcp);
    virtual void HandleDecryptedMessage(BaseMessage* m, bool overTcp);
    virtual bool PutRemoteCommonName(const std::string& name);
    virtual void ConnectionLost();
    virtual void SendUdpConnect();
    virtual int SendEncryptedData(const std::string& s, TransportMode mode, bool encapsulate);
    // 0 on success, -6 on failure. countsAsTraffic is false for keep-alives and their answers.
    virtual int SendEncryptedData(const unsigned char* data, unsigned long len, TransportMode mode, bool encapsulate,
                                  bool countsAsTraffic);
    virtual void SocketTimeout();
    virtual void SendKeepAlive();
    virtual void ServerHandshakeComplete();
    virtual void ClientHandshakeComplete();
    virtual std::string GetStateStr() const;
    virtual void Disconnect();

    // --- Hooks of the data channel (its key exchange builds on them) ---
    virtual int SendUdpEncryptedData(const unsigned char* data, unsigned long len, bool unused);
    virtual int GetUdpDecryptedMessage(SslMessage* m, Binary& clear);
    virtual void HandleSessionSecret(BaseMessage* m, bool overTcp);
    virtual void HandleSessionSecretAck(BaseMessage* m);
    virtual bool UdpIsValid();
    int GetClearMessage(BaseMessage* m, Binary& clear);
    void HandleSslEncapsulatedMessage(SslEncapsulatedMessage* m, bool overTcp);

    // --- Link-level messages ---
    void HandleSslCommand(SslCommand* c);
    void HandleKeepAlive(KeepAlive* k, bool overTcp);
    void HandleKeepAliveAck(KeepAliveAck* a, bool overTcp);
    void SendDisconnect();
    void SendSocketState(bool connected, unsigned heartbeatMs) const;

    // --- Identity and state ---
    CertificateInfo GetLocalCertInfo() const;
    long long GetUptime() const;
    void SetAppSleepState();
    int GetState() const { return mState.load(); }
    void SetState(int state) { mState = state; }
    static std::string GetSocketStateString(int state);
    const LinkParams& GetLinkParams() const { return mLinkParams; }
    long long GetLastRoundTripMs() const { return mLastRoundTripMs.load(); }
    uint16_t GetPeerPort() const { return mPeerPort; }
    tav::IPAddr GetPeerAddress() const;

    // --- Byte budgets (process-wide) ---
    static bool OkToEncrypt(unsigned bytes, bool wait);
    static bool OkToDecrypt(unsigned bytes, bool wait);

    static std::atomic<uint32_t> mExportEncryptByteLimit;
    static std::atomic<uint32_t> mExportDecryptByteLimit;
    static std::atomic<uint32_t> mBytesEncrypted;
    static std::atomic<uint32_t> mBytesDecrypted;
    static uint32_t mHeartBeat;

protected:
    // The next keep-alive time of a transport after a send or an answer: now + idle period,
    // one second more on the end without the client bit.
    void ArmKeepAlive(bool tcp, int32_t periodSecs);
    bool KeepAliveDue(bool tcp) const;

    LinkParams mLinkParams;
    std::atomic<int> mState{SSL_SOCKET_INIT};
    uint16_t mPeerPort = 0;
    tav::IPAddr mPeerAddress;
    mutable Mutex mPeerAddressMutex;

    std::array<CryptoEngine, kKeySlots> mCypher;
    uint16_t mSendIndex = 0;
    uint16_t mReceiveIndex = 0;
    uint16_t mKeyLength = kDefaultKeyBits;
    uint32_t mHashAlgorithm = kDefaultHashAlgorithm;
    Mutex mKeyMutex;

    std::atomic<int32_t> mKeepAliveRetrySecs{kKeepAliveRetrySecs};
    std::atomic<int32_t> mKeepAliveIdleSecs{kKeepAliveIdleSecs};
    mutable Mutex mKeepAliveMutex;
    TimeClass mNextTcpKeepAlive;
    TimeClass mNextUdpKeepAlive;
    TimeClass mTcpKeepAliveClock;
    TimeClass mUdpSendClock;
    std::atomic<long long> mLastRoundTripMs{0};
    std::atomic<long long> mUptimeStart{0};

    // Per slot: keyed and confirmed by both ends (set by the data channel's key exchange).
    std::array<bool, kKeySlots> mSlotReady{false, false, false};
    std::array<bool, kKeySlots> mDeliveryPending{false, false, false};
    bool mAckSeen = false;
    bool mAwaitingUdpConnectAck = true;
    Condition mUdpConnectAckCondition;
    bool mUdpConfirmed = false;
    bool mSecretInstalled = false;

    std::string mLocalServiceName;
    std::string mRemoteServiceName;
};
