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
//
// The key mutex is a reader-writer lock. A record is encrypted or opened under a read of it,
// so that the interceptor's thread encrypting and the link's thread decrypting never wait for
// each other (each slot has a lock per direction of its own, CryptoEngine.h). Whatever changes
// a slot's key or an index (a key made or installed, a rotation) holds it for writing. A record
// that the current slot cannot handle is taken again from the start under the write lock when
// the slots changed in between (mKeyGeneration), so every record sees the slots as one serial
// order of the key operations would have left them.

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
#include "RWMutex.h"
#include "TimeClass.h"

class BaseMessage;
class KeepAlive;
class KeepAliveAck;
class SslCommand;
class SessionSecret;
class SessionSecretAck;
class SslEncapsulatedMessage;
class SignedMessage;
class SslMessage;
class UdpAck;
class UdpConfirmation;
class UdpConnect;
class UdpConnectAck;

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
    virtual void HandleUdpConnect(UdpConnect* m);
    virtual void HandleUdpConnectAck(UdpConnectAck* m);
    virtual void HandleUdpConfirmation(UdpConfirmation* m);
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

    // --- The data channel: three key slots, their exchange and rotation ---
    // 0, the EncryptCypher error, or -6 when the datagram could not be sent.
    virtual int SendUdpEncryptedData(const unsigned char* data, unsigned long len, bool unused);
    // -1 for a null m, else DecryptCypher's result; clear takes m's remembered version.
    virtual int GetUdpDecryptedMessage(SslMessage* m, Binary& clear);
    virtual void HandleSessionSecret(SessionSecret* m, bool overTcp);
    virtual void HandleSessionSecretAck(SessionSecretAck* m);
    // The UDP path is up and the send and receive slots hold keys both ends have.
    virtual bool UdpIsValid();
    int GetClearMessage(BaseMessage* m, Binary& clear);
    void HandleSslEncapsulatedMessage(SslEncapsulatedMessage* m, bool overTcp);
    // A fresh key for the slot, sent to the peer (TLS first; else over UDP, or re-sent once a
    // second by a pooled task until it is acknowledged).
    void CreateAndSendCypherSecret(unsigned short slot);
    // The re-sending task; job is a new-allocated DeliveryJob.
    static void DeliverSessionSecret(char* job);
    // One record of clear's payload appended to out: 0, or -3 when no slot could encrypt.
    int EncryptCypher(Binary& clear, Binary& out);
    // The same, but the record may be left unsealed for the caller to seal with others before
    // it leaves (CryptoEngine::EncryptV1Unsealed): then `unsealed` gets its key.
    int EncryptCypher(Binary& clear, Binary& out, CryptoEngine::SealKey& unsealed);
    // The record at record's payload start opened into clear: 0, or -4 on a replay or when no
    // slot could open it.
    int DecryptCypher(Binary& record, Binary& clear);
    // Told of each record of a receive batch as it is opened (DecryptCypherBatch).
    class OpenedRecord {
    public:
        // Record i: `result` as DecryptCypher gives it; on 0 the payload is at
        // [payload, payload + length), with 8 bytes before it the receiver may write.
        virtual void Opened(std::size_t i, int result, unsigned char* payload, unsigned length) = 0;

    protected:
        ~OpenedRecord() = default;
    };
    // Opens the records of a receive batch in order with the results, slot changes and log
    // lines DecryptCypher gives them one by one. The records the receive slot opens go together
    // (CryptoEngine::OpenBatch), each into its own room; any other goes alone through
    // DecryptCypher into `scratch`. `sink` hears of each record, in order, before the next one
    // that goes alone is opened.
    void DecryptCypherBatch(std::span<CryptoEngine::Opening> records, Binary& scratch, OpenedRecord& sink);
    void HandleUdpAck(UdpAck* m);

    // Read by tests and subclasses (under a read of the key mutex).
    uint16_t GetSendIndex();
    uint16_t GetReceiveIndex();
    uint16_t GetKeyLength();
    bool SecretInstalled();
    CryptoEngine& Cypher(unsigned short slot) { return mCypher[slot % kKeySlots]; }
    // The prober's view of the UDP connect exchange.
    bool AwaitingUdpConnectAck() const { return mAwaitingUdpConnectAck.load(); }
    bool UdpConfirmed() const { return mUdpConfirmed.load(); }
    // The largest size acknowledged so far (the socket layer's mPeerUdpSize).
    uint32_t GetLargestAckedUdpSize() const { return static_cast<uint32_t>(mPeerUdpSize.load()); }
    uint16_t GetPeerInternalUdpPort() const { return mPeerInternalUdpPort.load(); }
    static constexpr unsigned int kUdpConnectAckBit = 0x2;
    Condition& UdpConnectAckCondition() { return mUdpConnectAckCondition; }
    static constexpr unsigned int kDeliveryRetryMs = 1000;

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
    int EncryptCypher(const unsigned char* data, unsigned int length, Binary& out,
                      CryptoEngine::SealKey* unsealed = nullptr);
    // Whether a UDP connect message names this link's peer as its sender and this end as its
    // addressee (logged when not).
    bool FromThisLinksPeer(const std::string& sender, const std::string& addressee) const;
    // Packs m signed and sends it over UDP in one datagram of the given size.
    void SendUdpAtSize(const SignedMessage& m, uint32_t size);

    // The next keep-alive time of a transport after a send or an answer: now + idle period,
    // one second more on the end without the client bit.
    void ArmKeepAlive(bool tcp, int32_t periodSecs);
    bool KeepAliveDue(bool tcp) const;
    // The TCP side is open as far as this process knows. The send path asks no more of the
    // kernel: a broken connection shows in the TLS write itself, and asking for the socket's
    // pending error cost a system call per message sent.
    bool TcpSideOpen() const { return tcpSockfd.load() != -1 && (socketUsage.load() & TCP_BITS) == TCP_BITS; }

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
    RWMutex mKeyMutex;
    // Counts the changes of keys and indices made under the write lock (read under a read).
    uint64_t mKeyGeneration = 0;

    std::atomic<int32_t> mKeepAliveRetrySecs{kKeepAliveRetrySecs};
    std::atomic<int32_t> mKeepAliveIdleSecs{kKeepAliveIdleSecs};
    mutable Mutex mKeepAliveMutex;
    TimeClass mNextTcpKeepAlive;
    TimeClass mNextUdpKeepAlive;
    TimeClass mTcpKeepAliveClock;
    TimeClass mUdpSendClock;
    std::atomic<long long> mLastRoundTripMs{0};
    std::atomic<long long> mUptimeStart{0};

    // The re-sending task of a slot runs while its flag is set (read without the key mutex).
    std::array<std::atomic<bool>, kKeySlots> mDeliveryPending{false, false, false};
    // A key this end made for the slot that the peer has not acknowledged yet (key mutex). Both
    // ends rotate on their own, so both may make a key for one slot at once; the keys then cross
    // and, each installing the other's, the ends would hold different keys for that slot.
    std::array<bool, kKeySlots> mOwnKeyUnacknowledged{false, false, false};
    // The packed SessionSecret of the key each slot holds now, as this end made it (key mutex).
    // The re-sending task sends this copy, never the one it started with: in a bulk stream a
    // slot is keyed afresh every few tenths of a second, and a copy of a key the slot no longer
    // holds would replace the newer key at the peer.
    std::array<Binary, kKeySlots> mOwnSecret;
    bool mAckSeen = false;
    std::atomic<bool> mAwaitingUdpConnectAck{true};
    Condition mUdpConnectAckCondition;
    std::atomic<bool> mUdpConfirmed{false};
    bool mSecretInstalled = false;
    // The peer's internal UDP port, as its UdpAck names it.
    std::atomic<uint16_t> mPeerInternalUdpPort{0};

    std::string mLocalServiceName;
    std::string mRemoteServiceName;
};
