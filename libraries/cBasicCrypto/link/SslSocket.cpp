#include "SslSocket.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "AppMonitor.h"
#include "BaseOsUtils.h"
#include "BaseMessage.h"
#include "BaseThread.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "DomainName.h"
#include "IpDestination.h"
#include "KeepAlive.h"
#include "KeepAliveAck.h"
#include "Log.h"
#include "MutexLocker.h"
#include "SocketListener.h"
#include "SslCommand.h"
#include "SslEncapsulatedMessage.h"
#include "SslMessage.h"
#include "TlsRecordReader.h"
#include "RunFunctionThread.h"
#include "SessionSecret.h"
#include "SessionSecretAck.h"
#include "UdpAck.h"
#include "UdpConfirmation.h"
#include "UdpConnect.h"
#include "UdpConnectAck.h"

#include <openssl/crypto.h>

std::atomic<uint32_t> SslSocket::mExportEncryptByteLimit{0};
std::atomic<uint32_t> SslSocket::mExportDecryptByteLimit{0};
std::atomic<uint32_t> SslSocket::mBytesEncrypted{0};
std::atomic<uint32_t> SslSocket::mBytesDecrypted{0};
uint32_t SslSocket::mHeartBeat = SslSocket::kDefaultHeartBeatMs;

namespace {

// The largest plaintext of one TLS record: a read with at least this much room takes a whole
// record, so that nothing is left inside TLS where the descriptor's readiness cannot show it.
constexpr int kTlsRecordPlaintext = TlsRecordReader::kRecordPlaintext;

long long NowSeconds() { return static_cast<long long>(std::time(nullptr)); }

// The block a message is packed into on its way to TLS: one per thread, reused from message
// to message, since a fresh block is a zeroed allocation of its own for every packet. A send
// made while the thread's block is in use (a nested one) packs into a block of its own.
// Blocks that grew large for a big message are not kept.
constexpr unsigned int kKeptPackSize = 16384;
thread_local std::unique_ptr<Binary> tPackBlock;
thread_local bool tPackBlockBusy = false;

class PackBlock {
public:
    PackBlock() {
        if (tPackBlockBusy) {
            mOwn = std::make_unique<Binary>();
            mBlock = mOwn.get();
            return;
        }
        tPackBlockBusy = true;
        mTaken = true;
        if (!tPackBlock || tPackBlock->GetAllocatedSize() > kKeptPackSize) tPackBlock = std::make_unique<Binary>();
        // A fresh block's header, whatever the last message left in it. The payload is only
        // cut back, not zeroed (Clear would write the whole block): packing writes every byte
        // it counts.
        tPackBlock->DecWritePos(tPackBlock->GetDataSize());
        tPackBlock->SetReadPos(Binary::kHeaderSize);
        tPackBlock->ClearError();
        tPackBlock->SetVersion(Binary::kCurrentVersion);
        tPackBlock->SetCypherDataFlg(false);
        mBlock = tPackBlock.get();
    }
    ~PackBlock() {
        if (mTaken) tPackBlockBusy = false;
    }
    PackBlock(const PackBlock&) = delete;
    PackBlock& operator=(const PackBlock&) = delete;
    Binary& Get() { return *mBlock; }

private:
    bool mTaken = false;
    std::unique_ptr<Binary> mOwn;
    Binary* mBlock = nullptr;
};

// The message type at the start of a packed block's payload (0 when there is none).
unsigned int TypeOfBlock(const Binary& b) {
    if (b.GetData() == nullptr || b.GetTotalSize() < Binary::kHeaderSize + 2) return 0;
    const unsigned char* p = b.GetData() + Binary::kHeaderSize;
    return static_cast<unsigned int>(p[0]) | static_cast<unsigned int>(p[1]) << 8;
}

bool Budget(std::atomic<uint32_t>& counter, const std::atomic<uint32_t>& limit, unsigned bytes, bool wait,
            const char* failedLine) {
    uint32_t max = limit.load();
    if (max == 0) return true;
    for (;;) {
        uint32_t current = counter.load();
        // A block larger than the whole budget passes at the start of a period; waiting for it
        // to fit would wait for ever.
        const bool fits = static_cast<unsigned long long>(current) + bytes < max || (current == 0 && bytes >= max);
        if (fits) {
            if (counter.compare_exchange_weak(current, current + bytes)) return true;
            continue;
        }
        if (!wait) {
            logger.Write(Log::ERR, failedLine, static_cast<int>(bytes), static_cast<int>(current),
                         static_cast<int>(max));
            return false;
        }
        BaseThread::ThreadSleep(SslSocket::kBudgetWaitMs);
        max = limit.load();
        if (max == 0) return true;
    }
}

}  // namespace

SslSocket::SslSocket(bool isServer, int usageFlags, const LinkParams& params)
    : OsSslSocket(isServer, usageFlags),
      mLinkParams(params),
      mNextTcpKeepAlive(static_cast<long long>(kKeepAliveIdleSecs)),
      mNextUdpKeepAlive(static_cast<long long>(kKeepAliveIdleSecs)),
      mTcpKeepAliveClock(0),
      mUdpSendClock(0) {
    SetTcpTimeout(kLinkTimeoutSecs);
    SetUdpTimeout(kLinkTimeoutSecs);
    mRawMode = 1;
    // The turn of the link's thread bounds how often keep-alives are checked.
    mOwnThreadWaitSecs = static_cast<uint32_t>(kKeepAliveRetrySecs);
    mUptimeStart = NowSeconds();
}

SslSocket::~SslSocket() = default;

std::string SslSocket::GetMyClassName() const { return "SslSocket"; }

void SslSocket::ThreadIterate() { Socket::ThreadIterate(); }

bool SslSocket::CheckTimeout(bool closeSocket) { return Socket::CheckTimeout(closeSocket); }

void SslSocket::CloseUdpSocket() { Socket::CloseUdpSocket(); }

void SslSocket::CloseTcpSocket() {
    DropSession();
    Socket::CloseTcpSocket();
}

// ---------------------------------------------------------------------------------------------
// Identity

std::string SslSocket::GetLocalName() const {
    // A VPN link may take on another of the device's names while it runs.
    MutexLocker lock(&mPeerAddressMutex);
    return mLinkParams.myCommonName;
}

bool SslSocket::GetMyName(std::string& name) const {
    name = GetLocalName();
    return true;
}

std::string SslSocket::GetRemoteName() const {
    MutexLocker lock(&mPeerAddressMutex);
    return mLinkParams.remoteCommonName;
}

bool SslSocket::PutRemoteCommonName(const std::string& name) {
    MutexLocker lock(&mPeerAddressMutex);
    mLinkParams.remoteCommonName = name;
    return true;
}

bool SslSocket::ValidateCommonName(const std::string& name) { return DomainName(name) == DomainName(GetRemoteName()); }

CertificateInfo SslSocket::GetLocalCertInfo() const {
    return CertificateInfo(mLinkParams.myCommonName, mLinkParams.myCertId, CertStore::kMyStore);
}

long long SslSocket::GetUptime() const {
    const long long start = mUptimeStart.load();
    return start == 0 ? 0 : NowSeconds() - start;
}

tav::IPAddr SslSocket::GetPeerAddress() const {
    MutexLocker lock(&mPeerAddressMutex);
    return mPeerAddress;
}

bool SslSocket::GetSocketConnectTimeout() { return mConnectTime.GetElapsedMSecs() > kConnectTimeoutMs; }

void SslSocket::SetConnectAt() { mState = SSL_SOCKET_CONNECTING; }

void SslSocket::ConnectionLost() { mUptimeStart = 0; }

void SslSocket::ConnectionFailed() {}

void SslSocket::Disconnect() { CloseSocket(); }

void SslSocket::SetAppSleepState() {
    mNextTcpTimeoutSecs = static_cast<uint32_t>(kSleepLinkTimeoutSecs);
    mNextUdpTimeoutSecs = static_cast<uint32_t>(kSleepLinkTimeoutSecs);
    UpdateTimeOuts(static_cast<int>(udpTimeoutSecs.load()), static_cast<int>(tcpTimeoutSecs.load()));
    mKeepAliveIdleSecs = kSleepKeepAliveIdleSecs;
}

std::string SslSocket::GetStateStr() const {
    switch (mState.load()) {
        case SSL_SERVER_DO_HANDSHAKE: return "SSL_SERVER_DO_HANDSHAKE";
        case SSL_CLIENT_DO_HANDSHAKE: return "SSL_CLIENT_DO_HANDSHAKE";
        case SSL_SOCKET_INIT: return "SSL_SOCKET_INIT";
        case SSL_SOCKET_CONNECTING: return "SSL_SOCKET_CONNECTING";
        case SSL_SOCKET_READY: return "SSL_SOCKET_READY";
        case SSL_CONNECT_FAILED: return "SSL_CONNECT_FAILED";
        case SSL_ACCEPT_FAILED: return "SSL_ACCEPT_FAILED";
        case SSL_CLOSE_SOCKET: return "SSL_CLOSE_SOCKET";
        case SSL_CLOSING_SOCKET: return "SSL_CLOSING_SOCKET";
        default: return "SSL_UNKNOWN";
    }
}

std::string SslSocket::GetSocketStateString(int state) {
    static const char* const kNames[] = {"UNKNOWN",          "SERVER DO HANDSHAKE", "CLIENT DO HANDSHAKE",
                                         "SOCKET INIT",      "SOCKET CONNECTING",   "SOCKET READY",
                                         "SOCKET CONNECT FAILED", "SOCKET ACCEPT FAILED", "CLOSE SOCKET",
                                         "CLOSING SOCKET"};
    if (state < 0 || state > SSL_CLOSING_SOCKET) return "UNDEFINED";
    return kNames[state];
}

// ---------------------------------------------------------------------------------------------
// TLS start

bool SslSocket::ClientConnectionFormed() { return ConnectionFormed(); }

bool SslSocket::ServerConnectionFormed() { return ConnectionFormed(); }

bool SslSocket::ConnectionFormed() {
    mUptimeStart = NowSeconds();
    {
        sockaddr* peer = nullptr;
        if (!GetPeer(peer) || peer == nullptr) {
            std::free(peer);
            logger.Write(Log::ERR, "SslSocket::ConnectionFormed failed to get peer address for %s\n",
                         GetLocalName().c_str());
            return false;
        }
        MutexLocker lock(&mPeerAddressMutex);
        mPeerAddress = tav::IPAddr(peer);
        mPeerPort = BaseOsUtils::GetSockaddrPort(*peer);
        std::free(peer);
    }
    const int flags = mUsageFlags;
    const bool withCert = (flags & 0x9) == kFlagClient || (flags & 0x12) == kFlagServer;
    if (withCert) {
        if (!SslInitContext(mLinkParams.myCommonName, mLinkParams.myCertId)) {
            logger.Write(Log::ERR, "Failed to initialize SSL context for %s\n", mLinkParams.myCommonName.c_str());
            return false;
        }
    } else if (!SslInitContext()) {
        logger.Write(Log::ERR, "Failed to initialize SSL context.\n");
        return false;
    }
    const bool server = (flags & kFlagServer) != 0;
    logger.Write(Log::EVENT, "SslSocket::ConnectionFormed (%p) %s initiating ssl handshake as %s - %d ms",
                 static_cast<void*>(this), GetLocalName().c_str(), server ? "server" : "client",
                 static_cast<int>(mConnectTime.GetElapsedMSecs()));
    bool ok = false;
    if (server) {
        mState = SSL_SERVER_DO_HANDSHAKE;
        ok = SslAccept();
    } else if ((flags & kFlagClient) != 0) {
        mState = SSL_CLIENT_DO_HANDSHAKE;
        ok = SslConnect(GetRemoteName());
    } else {
        return true;
    }
    if (!ok) {
        mState = server ? SSL_ACCEPT_FAILED : SSL_CONNECT_FAILED;
        ConnectionFailed();
        if (server) {
            // An accepted link is started by its own thread, whose start-up failure is not
            // followed by the socket layer's close: close the descriptors here.
            Socket::CloseSocket();
        }
        return false;
    }
    UpdateTimeOuts(static_cast<int>(udpTimeoutSecs.load()), static_cast<int>(tcpTimeoutSecs.load()));
    {
        MutexLocker lock(&mTcpReadBufferMutex);
        if ((flags & kFlagRawAfterHandshake) == 0) mRawMode = 0;
    }
    const long long ms = mConnectTime.GetElapsedMSecs();
    if (server) {
        // Ready only once the remote name is the one of the client's certificate.
        ServerHandshakeComplete();
        mState = SSL_SOCKET_READY;
        logger.Write(Log::EVENT, "SslSocket::ConnectionFormed(%s->%s): ServerHandshakeComplete after %lld msecs, protocol: %s",
                     GetLocalName().c_str(), GetRemoteName().c_str(), ms, GetProtocolVersion().c_str());
    } else {
        mState = SSL_SOCKET_READY;
        ClientHandshakeComplete();
        logger.Write(Log::EVENT, "SslSocket::ConnectionFormed: %s->%s ClientHandshakeComplete after %lld msecs, protocol: %s",
                     GetLocalName().c_str(), GetRemoteName().c_str(), ms, GetProtocolVersion().c_str());
    }
    return true;
}

void SslSocket::ServerHandshakeComplete() {
    CertificateInfo peer;
    if (GetRemoteCertificate(peer)) PutRemoteCommonName(peer.GetCommonName());
    mState = SSL_SOCKET_READY;
    SendSocketState(true, mHeartBeat);
}

void SslSocket::ClientHandshakeComplete() { SendSocketState(true, mHeartBeat); }

// ---------------------------------------------------------------------------------------------
// Receiving

int SslSocket::ReadTcp(unsigned char* buf, int len, int flags) {
    if (flags == 1) return 0;
    // Every whole record that has arrived, taken with as few receives as the room allows.
    int last = 0;
    const int total =
        len >= kTlsRecordPlaintext
            ? mRecordReader.ReadAll(buf, len, [this](unsigned char* p, int n) {
                  return SslReadRecord(p, static_cast<unsigned long>(n));
              }, last)
            : (last = SslRead(buf, static_cast<unsigned long>(len))) > 0 ? last : 0;
    if (total <= 0) {
        const int error = GetLastReadError();
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // Only TLS housekeeping arrived: nothing to hand up now.
            errno = EAGAIN;
            return -1;
        }
        if (last < 0) errno = ECONNRESET;
        return last;
    }
    OkToDecrypt(static_cast<unsigned>(total), true);
    return total;
}

void SslSocket::HandleMessage(BaseMessage* m, bool overTcp) {
    if (m == nullptr) return;
    const int state = mState.load();
    if (state == SSL_CLOSE_SOCKET) {
        delete m;
        CloseSocket();
        return;
    }
    if (state != SSL_SOCKET_READY) {
        delete m;
        return;
    }
    switch (static_cast<int>(m->GetType())) {
        case mtype::UdpConfirmation: HandleUdpConfirmation(static_cast<UdpConfirmation*>(m)); break;
        case mtype::UdpConnectAck: HandleUdpConnectAck(static_cast<UdpConnectAck*>(m)); break;
        case mtype::UdpConnect: HandleUdpConnect(static_cast<UdpConnect*>(m)); break;
        case mtype::SslEncapsulatedMessage:
            HandleSslEncapsulatedMessage(static_cast<SslEncapsulatedMessage*>(m), overTcp);
            break;
        case mtype::SessionSecret: HandleSessionSecret(static_cast<SessionSecret*>(m), overTcp); break;
        case mtype::KeepAlive: HandleKeepAlive(static_cast<KeepAlive*>(m), overTcp); break;
        case mtype::KeepAliveAck: HandleKeepAliveAck(static_cast<KeepAliveAck*>(m), overTcp); break;
        case mtype::SslCommand: HandleSslCommand(static_cast<SslCommand*>(m)); break;
        default: break;
    }
    delete m;
}

void SslSocket::HandleDecryptedMessage(BaseMessage* m, bool overTcp) {
    if (m == nullptr) return;
    if (mState.load() == SSL_SOCKET_READY) {
        switch (static_cast<int>(m->GetType())) {
            case mtype::UdpConfirmation: HandleUdpConfirmation(static_cast<UdpConfirmation*>(m)); break;
            case mtype::UdpConnectAck: HandleUdpConnectAck(static_cast<UdpConnectAck*>(m)); break;
            case mtype::UdpConnect: HandleUdpConnect(static_cast<UdpConnect*>(m)); break;
            case mtype::SessionSecret: HandleSessionSecret(static_cast<SessionSecret*>(m), overTcp); break;
            case mtype::SessionSecretAck: HandleSessionSecretAck(static_cast<SessionSecretAck*>(m)); break;
            case mtype::KeepAlive: HandleKeepAlive(static_cast<KeepAlive*>(m), overTcp); break;
            case mtype::KeepAliveAck: HandleKeepAliveAck(static_cast<KeepAliveAck*>(m), overTcp); break;
            case mtype::SslCommand: HandleSslCommand(static_cast<SslCommand*>(m)); break;
            default: break;
        }
    }
    delete m;
}

void SslSocket::HandleRaw(const char* data, int len, bool overTcp) {
    const int state = mState.load();
    if (state == SSL_CLOSE_SOCKET)
        CloseSocket();
    else if (state == SSL_SOCKET_READY)
        HandleRawData(data, len, overTcp);
}

void SslSocket::HandleRawData(const char*, int, bool) {}

void SslSocket::SendUdpConnect() {}

int SslSocket::GetClearMessage(BaseMessage* m, Binary& clear) {
    if (m != nullptr) {
        const int type = static_cast<int>(m->GetType());
        if (type == mtype::SslMessage || type == mtype::SslEncapsulatedMessage || type == mtype::SslCommand) {
            const auto* s = static_cast<const SslMessage*>(m);
            clear.Clear();
            if (s->GetLength() > 0) clear.WriteBytes(s->GetBytes(), s->GetLength(), false);
            return 0;
        }
    }
    logger.Write(Log::ERR, "SslSocket::GetClearMessage Wrong message type: %s",
                 m == nullptr ? "NULL" : m->TypeToStr().c_str());
    return -1;
}

void SslSocket::HandleSslEncapsulatedMessage(SslEncapsulatedMessage* m, bool overTcp) {
    if (m == nullptr) return;
    Binary clear;
    const int r = overTcp ? GetClearMessage(m, clear) : GetUdpDecryptedMessage(m, clear);
    if (r != 0) {
        logger.Write(Log::DEBUG1, "Error retrieving encapsulated message\n");
        return;
    }
    clear.SetReadPos(Binary::kHeaderSize);
    BaseMessage* inner = BaseMessage::CreateAndUnPack(clear);
    // An encapsulated message is never taken nested.
    if (inner != nullptr && inner->GetType() == mtype::SslEncapsulatedMessage) {
        delete inner;
        return;
    }
    HandleDecryptedMessage(inner, overTcp);
}

void SslSocket::HandleSslCommand(SslCommand* c) {
    if (c == nullptr || c->commandCode != SslCommand::Disconnect) return;
    logger.Write(Log::EVENT, "SslSocket::HandleSslCommand Disconnect %s", GetMyClassName().c_str());
    Disconnect();
}

void SslSocket::ArmKeepAlive(bool tcp, int32_t periodSecs) {
    const long long secs = periodSecs + ((mUsageFlags & kFlagClient) == 0 ? 1 : 0);
    MutexLocker lock(&mKeepAliveMutex);
    (tcp ? mNextTcpKeepAlive : mNextUdpKeepAlive) = TimeClass(secs);
}

bool SslSocket::KeepAliveDue(bool tcp) const {
    MutexLocker lock(&mKeepAliveMutex);
    return TimeClass(0LL) > (tcp ? mNextTcpKeepAlive : mNextUdpKeepAlive);
}

void SslSocket::HandleKeepAlive(KeepAlive* k, bool overTcp) {
    if (k == nullptr) return;
    KeepAliveAck ack;
    ack.mTime = k->mSendTime;
    SslSocket::SendMessage(ack, overTcp ? TRANSPORT_TCP : TRANSPORT_UDP);
    ArmKeepAlive(overTcp, mKeepAliveIdleSecs.load());
}

void SslSocket::HandleKeepAliveAck(KeepAliveAck* a, bool overTcp) {
    if (a == nullptr) return;
    ArmKeepAlive(overTcp, mKeepAliveIdleSecs.load());
    logger.Write(Log::DEBUG1, "SslSocket::HandleKeepAliveAck %s (%s) received KeepAliveAck on %s",
                 GetMyClassName().c_str(), GetRemoteName().c_str(), overTcp ? "TCP" : "UDP");
    if (a->mTime.GetElapsedMSecs() >= 0) mLastRoundTripMs = a->mTime.GetElapsedMSecs();
}

// ---------------------------------------------------------------------------------------------
// Sending

bool SslSocket::SendMessage(const BaseMessage& m, TransportMode mode) {
    if (mState.load() != SSL_SOCKET_READY) {
        logger.Write(Log::ERR, "SslSocket::SendMessage %s on socket %s not ready, state: %s", m.TypeToStr().c_str(),
                     GetMyClassName().c_str(), GetStateStr().c_str());
        return false;
    }
    PackBlock block;
    Binary& b = block.Get();
    m.Pack(b);
    return SendMessage(b, mode);
}

bool SslSocket::SendMessage(const Binary& b, TransportMode mode) {
    if (mState.load() != SSL_SOCKET_READY) return false;
    const unsigned int type = TypeOfBlock(b);
    SendToMonitor(static_cast<mtype::MessageType>(type), false);
    const bool countsAsTraffic = type != mtype::KeepAlive && type != mtype::KeepAliveAck;
    if (mode == TRANSPORT_TCP && TcpSideOpen()) {
        if (SendEncryptedData(b.GetData(), b.GetTotalSize(), TRANSPORT_TCP, false, countsAsTraffic) != 0) return false;
        ArmKeepAlive(true, mKeepAliveIdleSecs.load());
        return true;
    }
    if (b.GetTotalSize() < Binary::kHeaderSize) return false;
    if (SendEncryptedData(b.GetData() + Binary::kHeaderSize, b.GetTotalSize() - Binary::kHeaderSize, mode, true,
                          countsAsTraffic) != 0)
        return false;
    ArmKeepAlive(false, mKeepAliveIdleSecs.load());
    return true;
}

int SslSocket::Send(const BaseMessage& m, TransportMode mode) {
    if (!SendMessage(m, mode)) {
        logger.Write(Log::ERR, "SslSocket::SendMessage failed.");
        CloseSocket();
        return kSendFailed;
    }
    return kSendOk;
}

bool SslSocket::Send(const Binary& b, TransportMode mode) {
    if (mode == TRANSPORT_TCP) {
        // The TCP side carries TLS: a block goes through it, never beside it.
        if (b.GetData() == nullptr || b.GetTotalSize() == 0) return false;
        return SslWrite(b.GetData(), b.GetTotalSize());
    }
    if (mode != TRANSPORT_UDP) return false;
    if (mUdpBytesWritten.load() >= kUdpReadyBytesWritten && mUdpBytesRead.load() == 0) {
        const uint16_t usage = socketUsage.load();
        logger.Write(Log::ERR, "SslSocket::Send: Sending KeepAlive socketUsage: %x", static_cast<unsigned>(usage));
        Binary k;
        KeepAlive(0).Pack(k);
        socketUsage |= UDP_ACTIVE;
        Socket::SendUdp(k, false);
        socketUsage = usage;
        return false;
    }
    return Socket::SendUdp(b, false);
}

bool SslSocket::ForwardMessage(const BaseMessage& m, bool overTcp) {
    if (mState.load() != SSL_SOCKET_READY) return false;
    Binary b;
    m.PackAsIs(b);
    return SendEncryptedData(b.GetData(), b.GetTotalSize(), overTcp ? TRANSPORT_TCP : TRANSPORT_UDP, false, true) == 0;
}

bool SslSocket::SendRaw(const char* data, unsigned long len, TransportMode mode) {
    return Socket::SendRaw(data, len, mode);
}

int SslSocket::SendEncryptedData(const std::string& s, TransportMode mode, bool encapsulate) {
    return SendEncryptedData(reinterpret_cast<const unsigned char*>(s.data()), s.size(), mode, encapsulate, true);
}

int SslSocket::SendEncryptedData(const unsigned char* data, unsigned long len, TransportMode mode, bool encapsulate,
                                 bool) {
    if (!OkToEncrypt(static_cast<unsigned>(len), true)) {
        logger.Write(Log::ERR, "SslSocket::SendEncryptedData: NOT OK TO ENCRYPT");
        return kEncryptedSendFailed;
    }
    if (mode == TRANSPORT_UDP && UdpIsValid()) {
        if (SendUdpEncryptedData(data, len, false) == 0) return 0;
    }
    if (!TcpSideOpen()) return kEncryptedSendFailed;
    if (encapsulate) {
        // The peer refuses a block longer than an SslMessage may hold; cutting it would corrupt it.
        if (len > SslMessage::kMaxLength) {
            logger.Write(Log::WARNING, "SslSocket::SendEncryptedData: %lu bytes too long to encapsulate.", len);
            return kEncryptedSendFailed;
        }
        SslEncapsulatedMessage e(data, static_cast<unsigned int>(len));
        PackBlock block;
        Binary& b = block.Get();
        e.Pack(b);
        if (SslWrite(b.GetData(), b.GetTotalSize())) return 0;
        logger.Write(Log::WARNING, "SslWrite error on %d bytes.", static_cast<int>(b.GetTotalSize()));
        return kEncryptedSendFailed;
    }
    if (SslWrite(data, len)) return 0;
    logger.Write(Log::WARNING, "SslWrite error on %lu bytes.", len);
    return kEncryptedSendFailed;
}

void SslSocket::SendDisconnect() {
    SslCommand c(SslCommand::Disconnect, nullptr, 0);
    Binary b;
    c.Pack(b);
    const unsigned char* payload = b.GetData() + Binary::kHeaderSize;
    const unsigned long size = b.GetTotalSize() - Binary::kHeaderSize;
    if (SendEncryptedData(payload, size, TRANSPORT_TCP, true, true) == kEncryptedSendFailed)
        SendEncryptedData(payload, size, TRANSPORT_UDP, true, true);
}

bool SslSocket::OkToEncrypt(unsigned bytes, bool wait) {
    return Budget(mBytesEncrypted, mExportEncryptByteLimit, bytes, wait, "OkToEncrypt failed: %d %d %d");
}

bool SslSocket::OkToDecrypt(unsigned bytes, bool wait) {
    return Budget(mBytesDecrypted, mExportDecryptByteLimit, bytes, wait, "OkToDecrypt failed: %d %d %d");
}

// ---------------------------------------------------------------------------------------------
// Keep-alives, time-outs and closing

bool SslSocket::DoOnIterate() {
    SendKeepAlive();
    return Socket::DoOnIterate();
}

void SslSocket::SendKeepAlive() {
    if (mState.load() != SSL_SOCKET_READY && !UdpIsValid()) return;
    const uint16_t usage = socketUsage.load();
    if ((usage & (UDP_ACTIVE | UDP_PEER)) == (UDP_ACTIVE | UDP_PEER) && TimeClass(0LL) > GetUdpDeadline()) {
        logger.Write(Log::ERR, "SslSocket::SendKeepAlive: Udp timed out, closing UDP socket state: %x fd: %d\n",
                     static_cast<unsigned>(usage), udpSockfd.load());
        logger.Write(Log::ERR, "SslSockt::SendKeepAlive: UDP bytes received: %d bytes sent: %d",
                     static_cast<int>(mUdpBytesRead.load()), static_cast<int>(mUdpBytesWritten.load()));
        CloseUdpSocket();
    }
    // Due first: the TCP side's state costs a system call, and this runs on every turn.
    if (KeepAliveDue(true) && TcpIsValid()) {
        ArmKeepAlive(true, mKeepAliveRetrySecs.load());
        SendMessage(KeepAlive(0), TRANSPORT_TCP);
        MutexLocker lock(&mKeepAliveMutex);
        mTcpKeepAliveClock.SetCurrentTime();
    }
    if ((socketUsage.load() & UDP_OPEN) != 0 && KeepAliveDue(false)) {
        ArmKeepAlive(false, mKeepAliveRetrySecs.load());
        Binary k;
        KeepAlive(0).Pack(k);
        const uint16_t before = socketUsage.load();
        socketUsage |= UDP_ACTIVE;
        {
            MutexLocker lock(&mKeepAliveMutex);
            mUdpSendClock.SetCurrentTime();
        }
        if (SendEncryptedData(k.GetData() + Binary::kHeaderSize, k.GetTotalSize() - Binary::kHeaderSize,
                              TRANSPORT_UDP, true, false) == 0) {
            socketUsage = before;
        } else {
            logger.Write(Log::ERR, "SslSocket::SendEncryptedData failed: %p", static_cast<void*>(this));
            if (!mAwaitingUdpConnectAck) CloseUdpSocket();
        }
    }
}

void SslSocket::SocketTimeout() {
    if (tcpTimeoutSecs.load() != 0 && TimeClass(0LL) > GetTcpDeadline()) {
        logger.Write(Log::ERR, "SslSocket::SocketTimeout closing socket fd: %d\n", tcpSockfd.load());
        CloseSocket();
    }
}

void SslSocket::CloseSocket() {
    if (mState.load() == SSL_SOCKET_READY) SendSocketState(false, mHeartBeat);
    mState = SSL_CLOSING_SOCKET;
    const IpDestination udp = GetReportedUdpDestination();
    DropSession();
    Socket::CloseSocket();
    if (udp.mPort != 0) SocketListener::DeleteUdpDestination(udp);
}

// ---------------------------------------------------------------------------------------------
// Monitor

void SslSocket::SendSocketState(bool connected, unsigned heartbeatMs) const {
    AppMonitor::SendSocketState(AppMonitor::SocketState(connected, GetMyClassName(), GetLocalName(), mLocalServiceName,
                                                        GetRemoteName(), mRemoteServiceName,
                                                        AppMonitor::kProtocolTcp, heartbeatMs));
}

void SslSocket::SendToMonitor(mtype::MessageType type, bool incoming) const {
    // Every message sent or read passes here: the names are looked up only for the few types
    // the monitor records.
    if (mtype::gMonitorMessages.count(type) == 0) return;
    std::string remote;
    if (type == mtype::RelayAt || type == mtype::RequestRelay)
        remote = mDestination.mHostName;
    else
        remote = GetRemoteName();
    AppMonitor::SendMessageState(AppMonitor::MessageState(type, incoming, GetMyClassName(), GetLocalName(), remote));
}

// ---------------------------------------------------------------------------------------------
// The data channel: key slots, key exchange, rotation

namespace {

// What the re-sending task of a key holds: a reference of the link and the slot. What it sends
// is the slot's key as the slot holds it at each send (SslSocket::mOwnSecret).
struct DeliveryJob {
    SslSocket* link;
    unsigned short slot;
    int attempts = 0;     // sends made before the task started
    bool failed = false;  // one of them failed: the UDP side is gone
};

// Keys must not stay behind in freed blocks.
void Wipe(Binary& b) {
    if (b.GetData() != nullptr && b.GetAllocatedSize() > 0 && !b.IsExternal())
        OPENSSL_cleanse(b.GetData(), b.GetAllocatedSize());
}

// The record block of each thread's UDP sends, reused from record to record.
thread_local Binary tRecordBlock;

constexpr bool ValidKeyBits(unsigned bits) { return bits == 128 || bits == 256; }

// The slot holds a key, and it is the one in the secret (key bits, key length, key bytes as
// PackSessionSecret writes them).
bool HoldsKey(const CryptoEngine& slot, const std::vector<unsigned char>& secret) {
    if (!slot.HasKey()) return false;
    Binary held;
    slot.PackSessionSecret(held);
    const bool same = held.GetDataSize() == secret.size() &&
                      CRYPTO_memcmp(held.GetData() + Binary::kHeaderSize, secret.data(), secret.size()) == 0;
    Wipe(held);
    return same;
}

// Holds the key mutex for reading or writing until scope end or an early Unlock.
class KeyLock {
public:
    KeyLock(RWMutex& m, bool write) : mMutex(&m), mWrite(write) {
        if (write)
            m.WriteLock();
        else
            m.ReadLock();
    }
    ~KeyLock() { Unlock(); }
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;
    void Unlock() {
        if (mMutex == nullptr) return;
        if (mWrite)
            mMutex->WriteUnlock();
        else
            mMutex->ReadUnlock();
        mMutex = nullptr;
    }

private:
    RWMutex* mMutex;
    bool mWrite;
};

}  // namespace

uint16_t SslSocket::GetSendIndex() {
    KeyLock lock(mKeyMutex, false);
    return mSendIndex;
}

uint16_t SslSocket::GetReceiveIndex() {
    KeyLock lock(mKeyMutex, false);
    return mReceiveIndex;
}

uint16_t SslSocket::GetKeyLength() {
    KeyLock lock(mKeyMutex, false);
    return mKeyLength;
}

bool SslSocket::SecretInstalled() {
    KeyLock lock(mKeyMutex, false);
    return mSecretInstalled;
}

void SslSocket::CreateAndSendCypherSecret(unsigned short slot) {
    slot %= kKeySlots;
    Binary packed;
    bool ackSeen = false;
    bool pending = false;
    {
        KeyLock lock(mKeyMutex, true);
        logger.Write(Log::STATUS, "SslSocket::CreateAndSendCypherSecret: Key length: %d bits, hash algorithm: %d",
                     static_cast<int>(mKeyLength), static_cast<int>(mHashAlgorithm));
        CryptoEngine& engine = mCypher[slot];
        if (!engine.GenerateSymmetricKey(mKeyLength, true)) return;
        ++mKeyGeneration;
        logger.Write(Log::STATUS, "SslSocket::CreateAndSendCypherSecret: Key generated");
        engine.SetHashAlgorithm(static_cast<CryptoEngine::HashAlgorithm>(mHashAlgorithm));
        // The peer takes slots 1 and 2 before it can see a record under them; slot 0 waits for
        // its acknowledgement or its first record.
        if (slot != 0) engine.keyConfirmed = true;
        mOwnKeyUnacknowledged[slot] = true;
        Binary secret;
        engine.PackSessionSecret(secret);
        SessionSecret message(secret.GetData() + Binary::kHeaderSize, static_cast<unsigned short>(secret.GetDataSize()),
                              slot);
        Wipe(secret);
        message.Pack(packed);
        Wipe(mOwnSecret[slot]);
        mOwnSecret[slot] = packed;
        ackSeen = mAckSeen;
        pending = mDeliveryPending[slot].load();
    }
    // The key mutex is not held across a send: a TLS write may wait for the peer, whose own
    // link thread may be waiting for this link's key mutex meanwhile.
    const unsigned char* payload = packed.GetData() + Binary::kHeaderSize;
    const unsigned long size = packed.GetDataSize();
    if (TcpIsValid()) {
        if (SendEncryptedData(payload, size, TRANSPORT_TCP, true, true) != kEncryptedSendFailed) {
            logger.Write(Log::STATUS, "SslSocket::CreateAndSendCypherSecret: SendEncryptedData succeeded on TCP channel");
            Wipe(packed);
            return;
        }
    }
    if (!ackSeen || pending) {
        if (SendEncryptedData(payload, size, TRANSPORT_UDP, true, true) == kEncryptedSendFailed) {
            logger.Write(Log::ERR, "SslSocket::CreateAndSendCypherSecret: SendEncryptedData new symetric UDP key failed - socket lost");
            UdpLost();
        } else {
            logger.Write(Log::STATUS, "SslSocket::CreateAndSendCypherSecret: SendEncryptedData succeeded on UDP channel");
        }
        Wipe(packed);
        return;
    }
    auto* job = new DeliveryJob{this, slot};
    GetInstance();
    mDeliveryPending[slot] = true;
    // The first copy leaves now, from this thread. Sent by the task it would leave after the
    // records that follow under the new slot, and a peer that met those first would make a key
    // of its own for the same slot while this one is on its way: each end would then keep the
    // other's key, and the link would die at the next rotation.
    const int sent = SendUdpEncryptedData(payload, size, false);
    Wipe(packed);
    if (sent != 0) {
        logger.Write(Log::ERR, "SslSocket::DeliverSessionSecret: SendUdpEncrytpedData to %s failed - socket lost",
                     GetRemoteName().c_str());
        UdpLost();
        job->failed = true;
    } else {
        job->attempts = 1;
    }
    auto* task = new RunFunctionThread(&SslSocket::DeliverSessionSecret, reinterpret_cast<char*>(job),
                                       "SslSocket::DeliverSessinSecret");
    task->Start(nullptr);
    logger.Write(Log::ERR, "SslSocket::CreateAndSendCypherSecret: SendEncryptedData failed on TCP channel");
}

void SslSocket::DeliverSessionSecret(char* arg) {
    std::unique_ptr<DeliveryJob> job(reinterpret_cast<DeliveryJob*>(arg));
    SslSocket* link = job->link;
    const unsigned short slot = job->slot % kKeySlots;
    int attempts = job->attempts;
    // A closed link stops too: its reference would otherwise be held for ever. The first send
    // was made before the task started; each later one follows a pause.
    while (!job->failed && link->mDeliveryPending[slot].load() && link->GetState() != SSL_CLOSING_SOCKET) {
        if (attempts > 0) {
            BaseThread::ThreadSleep(kDeliveryRetryMs);
            if (!link->mDeliveryPending[slot].load() || link->GetState() == SSL_CLOSING_SOCKET) break;
        }
        // The key the slot holds now: a newer key made for the slot while this task waited
        // replaced the one it was started for.
        Binary current;
        {
            KeyLock lock(link->mKeyMutex, false);
            current = link->mOwnSecret[slot];
        }
        if (current.GetDataSize() == 0) break;
        const int sent = link->SendUdpEncryptedData(current.GetData() + Binary::kHeaderSize, current.GetDataSize(), false);
        Wipe(current);
        if (sent != 0) {
            logger.Write(Log::ERR, "SslSocket::DeliverSessionSecret: SendUdpEncrytpedData to %s failed - socket lost",
                         link->GetRemoteName().c_str());
            link->UdpLost();
            break;
        }
        ++attempts;
    }
    link->mDeliveryPending[slot] = false;
    logger.Write(Log::STATUS, "DeliverSessionSecret success to %s, cypher %d, %d attempts", link->GetRemoteName().c_str(),
                 static_cast<int>(slot), attempts);
    BaseThread::ReleaseInstance(link, "SslSocket::DeliverSessionSecret");
}

void SslSocket::HandleSessionSecret(SessionSecret* s, bool overTcp) {
    if (s == nullptr) return;
    const unsigned short index = s->cypherIndex;
    const std::vector<unsigned char>& secret = s->GetSecret();
    // The key size is taken only from a secret that installs: a short or bogus one changes
    // nothing, and an index beyond the three slots names no slot.
    const unsigned bits = secret.size() >= 2 ? (secret[0] | secret[1] << 8) : 0;
    if (index >= kKeySlots || !ValidKeyBits(bits)) {
        logger.Write(Log::STATUS, "SslSocket::HandleSessionSecret unpack failed.");
        return;
    }
    try {
        {
            KeyLock lock(mKeyMutex, true);
            if (mOwnKeyUnacknowledged[index] && mIsServer) {
                // The peer's key crossed one this end made for the same slot; installed, each end
                // would hold the other's key. The end that accepted the link keeps its own, and
                // the peer, which takes every key it is sent, installs ours when it arrives. The
                // acknowledgement still goes, so that the peer stops re-sending its key.
                logger.Write(Log::STATUS,
                             "SslSocket::HandleSessionSecret: key for cypher #%d from %s crossed our own, keeping ours",
                             static_cast<int>(index), GetRemoteName().c_str());
            } else if (HoldsKey(mCypher[index], secret)) {
                // A copy of the key the slot already holds: the peer re-sent it because our
                // acknowledgement was late or lost. Installed again it would restart the slot's
                // sequence and replay window while records under it are on their way both ways
                // (the peer would then refuse ours as replays) and move the send index back; it
                // is only acknowledged again.
                logger.Write(Log::STATUS,
                             "SslSocket::HandleSessionSecret: cypher #%d from %s is the key it already holds",
                             static_cast<int>(index), GetRemoteName().c_str());
                mCypher[index].keyConfirmed = true;
                mSecretInstalled = true;
            } else {
                Binary in(secret.data(), static_cast<unsigned int>(secret.size()));
                const bool installed = mCypher[index].UnpackSessionSecret(in);
                Wipe(in);
                if (!installed) {
                    logger.Write(Log::STATUS, "SslSocket::HandleSessionSecret unpack failed.");
                    return;
                }
                ++mKeyGeneration;
                mKeyLength = static_cast<uint16_t>(bits);
                mCypher[index].InsertIVAtFront = s->InsertIVAtFront;
                mCypher[index].SetHashAlgorithm(static_cast<CryptoEngine::HashAlgorithm>(mHashAlgorithm));
                logger.Write(Log::STATUS,
                             "SslSocket::HandleSessionSecret unpack success for UDP cypher: #%d, key length: %d hashAlgorithm: %d peer: %s, sendAck: %s\n",
                             static_cast<int>(index), static_cast<int>(bits), static_cast<int>(mHashAlgorithm),
                             GetRemoteName().c_str(), s->SendAck ? "true" : "false");
                mSendIndex = static_cast<uint16_t>((index + 2) % kKeySlots);
                mCypher[index].keyConfirmed = true;
                mSecretInstalled = true;
                // Our own key for the slot is gone: re-sending it would make the peer install a
                // key this end no longer holds.
                mOwnKeyUnacknowledged[index] = false;
                mDeliveryPending[index] = false;
                Wipe(mOwnSecret[index]);
                mOwnSecret[index].Clear();
            }
        }
        // Sent without the key mutex (see CreateAndSendCypherSecret).
        if (s->SendAck) SslSocket::SendMessage(SessionSecretAck(index), overTcp ? TRANSPORT_TCP : TRANSPORT_UDP);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in SslSocket::HandleSessionSecret");
    }
}

void SslSocket::HandleSessionSecretAck(SessionSecretAck* a) {
    if (a == nullptr || a->cypherIndex >= kKeySlots) return;
    KeyLock lock(mKeyMutex, true);
    mCypher[a->cypherIndex].keyConfirmed = true;
    mDeliveryPending[a->cypherIndex] = false;
    mOwnKeyUnacknowledged[a->cypherIndex] = false;
    Wipe(mOwnSecret[a->cypherIndex]);
    mOwnSecret[a->cypherIndex].Clear();
    mAckSeen = true;
    mSecretInstalled = true;
}

int SslSocket::EncryptCypher(Binary& clear, Binary& out) {
    const unsigned size = clear.GetDataSize();
    return EncryptCypher(size == 0 ? nullptr : clear.GetData() + Binary::kHeaderSize, size, out);
}

int SslSocket::EncryptCypher(Binary& clear, Binary& out, CryptoEngine::SealKey& unsealed) {
    const unsigned size = clear.GetDataSize();
    return EncryptCypher(size == 0 ? nullptr : clear.GetData() + Binary::kHeaderSize, size, out, &unsealed);
}

int SslSocket::EncryptCypher(const unsigned char* data, unsigned int length, Binary& out,
                             CryptoEngine::SealKey* unsealed) {
    out.SetCypherDataFlg(true);
    // Each slot numbers the record under its own send lock; left unsealed, it carries that
    // slot's key with it.
    auto encrypt = [&](CryptoEngine& slot) {
        return unsealed != nullptr ? slot.EncryptV1Unsealed(data, length, out, *unsealed)
                                   : slot.Encrypt(data, length, out);
    };
    uint64_t generation = 0;
    {
        // The usual record: the send slot encrypts under a read of the key mutex, beside the
        // link's thread opening records.
        KeyLock lock(mKeyMutex, false);
        if (encrypt(mCypher[mSendIndex]) == CryptoEngine::CypherOk) return 0;
        generation = mKeyGeneration;
    }
    // The send slot is used up (or has no key): the rest runs under the write lock. When the
    // slots changed meanwhile, the record starts again from the send slot.
    KeyLock lock(mKeyMutex, true);
    const uint16_t send = mSendIndex;
    // A failed Encrypt leaves out as it was, so the next slot writes at the same place.
    if (generation != mKeyGeneration && encrypt(mCypher[send]) == CryptoEngine::CypherOk) return 0;
    const uint16_t next = static_cast<uint16_t>((send + 1) % kKeySlots);
    const CryptoEngine::CypherError e = encrypt(mCypher[next]);
    if (e != CryptoEngine::CypherOk) {
        logger.Write(Log::ERR, "CryptoEngine encryption error: %d, Cypher: %d", static_cast<int>(e),
                     static_cast<int>(next));
        return -3;
    }
    mSendIndex = next;
    ++mKeyGeneration;
    logger.Write(Log::STATUS, "Changing cypher to #%d on link %s\n", static_cast<int>(next), GetRemoteName().c_str());
    const uint16_t after = static_cast<uint16_t>((next + 1) % kKeySlots);
    if (mCypher[after].rotationEnabled) {
        lock.Unlock();
        CreateAndSendCypherSecret(after);
        logger.Write(Log::STATUS, "Create and send cypher secret #%d for %s", static_cast<int>(after),
                     GetRemoteName().c_str());
    }
    return 0;
}

int SslSocket::DecryptCypher(Binary& record, Binary& clear) {
    // A V2 record's flag is cleared by the first attempt; every further attempt needs it back.
    const bool v2 = record.GetTotalSize() > Binary::kHeaderSize + 3 &&
                    (record.GetData()[Binary::kHeaderSize + 3] & 0x80) != 0;
    auto rewind = [&] {
        record.SetReadPos(Binary::kHeaderSize);
        if (v2) CryptoEngine::SetV2Bit(record);
    };
    const unsigned int readFrom = record.GetReadPos();
    uint64_t generation = 0;
    CryptoEngine::CypherError e = CryptoEngine::CypherOk;
    {
        // The usual record: the receive slot opens it under a read of the key mutex, beside
        // the interceptor's thread encrypting.
        KeyLock lock(mKeyMutex, false);
        const uint16_t r = mReceiveIndex;
        e = mCypher[r].Decrypt(record, clear);
        if (e == CryptoEngine::CypherOk) {
            mCypher[r].keyConfirmed = true;
            return 0;
        }
        generation = mKeyGeneration;
    }
    // Another slot may open it: the rest runs under the write lock, from the first attempt again
    // when the slots changed meanwhile.
    KeyLock lock(mKeyMutex, true);
    const uint16_t r = mReceiveIndex;
    const uint16_t s = mSendIndex;
    if (generation != mKeyGeneration) {
        record.SetReadPos(readFrom);
        if (v2) CryptoEngine::SetV2Bit(record);
        e = mCypher[r].Decrypt(record, clear);
        if (e == CryptoEngine::CypherOk) {
            mCypher[r].keyConfirmed = true;
            return 0;
        }
    }
    const std::string peer = GetRemoteName();
    if (e == CryptoEngine::ReplayError) {
        logger.Write(Log::STATUS, "Decrypt replay error from peer %s Binary size: %d", peer.c_str(),
                     static_cast<int>(record.GetDataSize()));
        return -4;
    }
    const uint16_t previous = static_cast<uint16_t>((r + 2) % kKeySlots);
    const uint16_t next = static_cast<uint16_t>((r + 1) % kKeySlots);
    logger.Write(Log::STATUS, "Cypher(1) %d from %s failed (%s), trying %d.", static_cast<int>(r), peer.c_str(),
                 CryptoEngine::ErrorMessage(e).c_str(), static_cast<int>(previous));
    rewind();
    e = mCypher[previous].Decrypt(record, clear);
    if (e == CryptoEngine::CypherOk) {
        mCypher[r].keyConfirmed = true;
        return 0;
    }
    if (e == CryptoEngine::ReplayError) return -4;
    logger.Write(Log::STATUS, "Cypher(2) %d from %s failed (%s), trying %d.", static_cast<int>(previous), peer.c_str(),
                 CryptoEngine::ErrorMessage(e).c_str(), static_cast<int>(next));
    rewind();
    e = mCypher[next].Decrypt(record, clear);
    if (e != CryptoEngine::CypherOk) {
        logger.Write(Log::ERR, "Cypher(3) %d failed from %s (%s), UDP Decryption Error", static_cast<int>(next),
                     peer.c_str(), CryptoEngine::ErrorMessage(e).c_str());
        return -4;
    }
    int newKeySlot = -1;
    const uint16_t sendNext = static_cast<uint16_t>((s + 1) % kKeySlots);
    if (mCypher[sendNext].rotationEnabled && s == r) {
        mSendIndex = sendNext;
        newKeySlot = (sendNext + 1) % kKeySlots;
    }
    mReceiveIndex = next;
    ++mKeyGeneration;
    mCypher[next].keyConfirmed = true;
    if (newKeySlot >= 0) {
        // Sent without the key mutex (see CreateAndSendCypherSecret).
        lock.Unlock();
        CreateAndSendCypherSecret(static_cast<unsigned short>(newKeySlot));
    }
    return 0;
}

void SslSocket::DecryptCypherBatch(std::span<CryptoEngine::Opening> records, Binary& scratch, OpenedRecord& sink) {
    std::size_t i = 0;
    while (i < records.size()) {
        std::size_t opened = 0;
        {
            // As DecryptCypher's first attempt: the receive slot, under a read of the key mutex.
            KeyLock lock(mKeyMutex, false);
            const uint16_t r = mReceiveIndex;
            opened = mCypher[r].OpenBatch(records.subspan(i));
            if (opened != 0) mCypher[r].keyConfirmed = true;
        }
        for (std::size_t k = i; k < i + opened; ++k) {
            CryptoEngine::Opening& o = records[k];
            sink.Opened(k, 0, o.plain + o.start, o.length);
        }
        i += opened;
        if (i == records.size()) break;
        // The receive slot does not open this one as it stands: it goes the single way, which
        // may move the slots before the batch goes on from the next record.
        scratch.Clear();
        scratch.ClearError();
        const int result = DecryptCypher(*records[i].record, scratch);
        sink.Opened(i, result, scratch.GetData() + Binary::kHeaderSize, scratch.GetDataSize());
        ++i;
    }
}

int SslSocket::SendUdpEncryptedData(const unsigned char* data, unsigned long len, bool) {
    if (data == nullptr || len == 0) return 0;
    // Numbered and sent under the send lock: a message of the link (a key, its acknowledgement,
    // a keep-alive) numbered while the packet interceptor's records under the same key are on
    // their way would otherwise leave after more than the peer's replay window of them and be
    // refused as a replay; a lost key leaves the peer without a slot to send with until the
    // copy a second later.
    MutexLocker sending(&writeMutex);
    Binary& record = tRecordBlock;
    record.Clear();
    const int e = EncryptCypher(data, static_cast<unsigned int>(len), record);
    if (e != 0) {
        logger.Write(Log::ERR, "SslSocket::SendUdpEncryptedData: EncryptCypher failed");
        return e;
    }
    const SslMessage m(record);
    if (Socket::SendMessage(m, TRANSPORT_UDP)) return 0;
    logger.Write(Log::ERR, "SslSocket::SendUdpEncryptedData: SendMessage Failed on UDP, Cypher: %d Bytes: %d",
                 static_cast<int>(GetSendIndex()), static_cast<int>(record.GetTotalSize()));
    return kEncryptedSendFailed;
}

int SslSocket::GetUdpDecryptedMessage(SslMessage* m, Binary& clear) {
    if (m == nullptr) return -1;
    OkToDecrypt(m->GetLength(), true);
    Binary record(m->GetBytes(), m->GetLength());
    const int r = DecryptCypher(record, clear);
    clear.SetVersion(m->GetVersion());
    return r;
}

bool SslSocket::UdpIsValid() {
    if ((socketUsage.load() & UDP_BITS) != UDP_BITS) return false;
    KeyLock lock(mKeyMutex, false);
    const CryptoEngine& send = mCypher[mSendIndex % kKeySlots];
    const CryptoEngine& receive = mCypher[mReceiveIndex % kKeySlots];
    return send.HasKey() && send.keyConfirmed && receive.HasKey() && receive.keyConfirmed;
}

// ---------------------------------------------------------------------------------------------
// The UDP connect exchange

bool SslSocket::FromThisLinksPeer(const std::string& sender, const std::string& addressee) const {
    // A signature proves who sent the message; only this link's peer, writing to this end, may
    // open or size this link's UDP path.
    if (DomainName(sender) == DomainName(GetRemoteName()) && DomainName(addressee) == DomainName(GetLocalName()))
        return true;
    logger.Write(Log::WARNING, "SslSocket: UDP connect exchange from %s to %s on link %s->%s refused",
                 sender.c_str(), addressee.c_str(), GetLocalName().c_str(), GetRemoteName().c_str());
    return false;
}

void SslSocket::SendUdpAtSize(const SignedMessage& m, uint32_t size) {
    Binary b;
    m.Pack(b);
    if (b.GetDataSize() == 0) {
        logger.Write(Log::ERR, "SslSocket: %s could not be signed", m.TypeToStr().c_str());
        return;
    }
    // The answer travels at the probed size, in one datagram.
    const int32_t before = mMaxUdpPayload.exchange(static_cast<int32_t>(size));
    Socket::SendUdp(b, true);
    mMaxUdpPayload = before;
}

void SslSocket::HandleUdpConnect(UdpConnect* c) {
    if (c == nullptr || !c->requestAck) return;
    if (!FromThisLinksPeer(c->myCommonName, c->yourCommonName)) return;
    SendUdpAtSize(UdpConnectAck(*c), c->mMaxUdpSendSize);
}

void SslSocket::HandleUdpConnectAck(UdpConnectAck* a) {
    if (a == nullptr) return;
    if (!FromThisLinksPeer(a->myCommonName, a->yourCommonName)) return;
    if (a->requestAck)
        SendUdpAtSize(UdpConnectAck(a->myCommonName, a->myCookie, a->yourCommonName, a->yourCookie,
                                    mLinkParams.myCertId, false, a->mMaxUdpSendSize),
                      a->mMaxUdpSendSize);
    const auto size = static_cast<int32_t>(std::min<uint32_t>(a->mMaxUdpSendSize, INT32_MAX));
    int32_t largest = mPeerUdpSize.load();
    while (size > largest) {
        if (mPeerUdpSize.compare_exchange_weak(largest, size)) {
            mMaxUdpPayload = size;
            break;
        }
    }
    mAwaitingUdpConnectAck = false;
    mUdpConnectAckCondition.Signal(kUdpConnectAckBit);
}

void SslSocket::HandleUdpConfirmation(UdpConfirmation* c) {
    if (c == nullptr) return;
    mUdpConfirmed = true;
    if (!mAwaitingUdpConnectAck.load()) socketUsage |= static_cast<uint16_t>(UDP_ACTIVE | UDP_PEER);
}

void SslSocket::HandleUdpAck(UdpAck* a) {
    if (a == nullptr) return;
    mPeerInternalUdpPort = a->myInternalPort;
}
