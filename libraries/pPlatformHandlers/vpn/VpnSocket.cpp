#include "VpnSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <sstream>
#include <utility>

#include "AppState.h"
#include "AuditMessage.h"
#include "BaseOsUtils.h"
#include "BaseMessage.h"
#include "CertStore.h"
#include "Binary.h"
#include "ByteOrder.h"
#include "CertificateInfo.h"
#include "PendingRoutes.h"
#include "ConnectOK.h"
#include "DisconnectTcp.h"
#include "DomainName.h"
#include "EncapsulatedBinary.h"
#include "HwAddrCheck.h"
#include "HwAddrCheckReply.h"
#include "IpDestination.h"
#include "KeepAlive.h"
#include "KeepAliveAck.h"
#include "AddressBlock.h"
#include "Log.h"
#include "MetricsData.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "OsUtils.h"
#include "VpnNatResults.h"
#include "NewVpnNamePair.h"
#include "NewVpnNamePairReply.h"
#include "NewVpnSource.h"
#include "ReleasableCondition.h"
#include "InitiateOK.h"
#include "OpenUdpRelay.h"
#include "RelayAt.h"
#include "RequestConnect.h"
#include "RequestRelay.h"
#include "PrivateAddressManager.h"
#include "RunFunctionThread.h"
#include "SecureName.h"
#include "SIEM_Connection_Closed.h"
#include "SIEM_Connection_Exception.h"
#include "SIEM_Connection_Status.h"
#include "SIEMlog.h"
#include "Services.h"
#include "pClientServices.h"
#include "SessionSecret.h"
#include "SessionSecretAck.h"
#include "SslMessage.h"
#include "UdpAck.h"
#include "UdpConnect.h"
#include "UdpConnectAck.h"
#include "UdpEnabledListener.h"
#include "UdpRelayReady.h"
#include "UdpRelayReadyAck.h"
#include "VpnAlertMessage.h"
#include "VpnAuditMessage.h"
#include "VpnClientServices.h"
#include "VpnConnectionError.h"
#include "VpnHandshakeHandler.h"
#include "VpnHandshakeLinks.h"
#include "VpnTunnelTable.h"
#include "VpnListener.h"
#include "methodName.h"

#include <openssl/crypto.h>

#include <cstring>
#include <span>

// The cipher records of one turn of reading, copied out of the stream as they come and opened
// together. Each slot holds a record's block as it came, then room for its plaintext, with
// headroom in front for the packet's block header.
struct VpnSocket::InboundRecords {
    static constexpr std::size_t kSlots = 64;
    static constexpr std::size_t kRecordRoom = 2048;  // a record of the largest packet carried
    static constexpr std::size_t kHeadroom = 16;
    static constexpr std::size_t kPlainRoom = 2048;
    static constexpr std::size_t kSlotSize = kRecordRoom + kHeadroom + kPlainRoom;

    InboundRecords() : storage(new unsigned char[kSlots * kSlotSize]) {
        views.reserve(kSlots);
        openings.reserve(kSlots);
    }
    unsigned char* Record(std::size_t i) { return storage.get() + i * kSlotSize; }
    unsigned char* Plain(std::size_t i) { return Record(i) + kRecordRoom + kHeadroom; }

    std::unique_ptr<unsigned char[]> storage;
    unsigned lengths[kSlots] = {};
    std::size_t count = 0;
    std::vector<Binary> views;  // reserved: never moved while the batch is opened
    std::vector<CryptoEngine::Opening> openings;
    Binary scratch;  // a record opened alone
};

namespace {

const char* TrueFalseText(bool b) { return b ? "true" : "false"; }

// Both UDP-use bits of the usage word: the UDP path carries data.
constexpr uint16_t kUdpUseBits = Socket::UDP_ACTIVE | Socket::UDP_PEER;

// The tunnel device's family word (IPv4) in front of a packet that came inside TLS.
constexpr unsigned char kTunFamilyInet[4] = {0, 0, 0, 2};

// The passes of the set-up tasks in their connect messages.
const char* const kOrdinals[] = {"1st", "2nd", "3rd", "4th", "5th", "6th", "7th", "8th", "9th", "10th"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Texts

std::string VpnSocket::NatModeToString(NatMode mode) {
    switch (mode) {
        case NAT_NOT_SUPORTED: return "NAT_NOT_SUPORTED";
        case NAT_BOTH_SIDES: return "NAT_BOTH_SIDES";
        case NAT_CALLER_SIDE_ONLY: return "NAT_CALLER_SIDE_ONLY";
        case NAT_RESPONDER_SIDE_ONLY: return "NAT_RESPONDER_SIDE_ONLY";
        case NAT_CALLER_PREFERRED: return "NAT_CALLER_PREFERRED";
    }
    return "UNKNOWN MODE";
}

std::string VpnSocket::UdpStateToString(UdpState state) {
    switch (state) {
        case CreatedSocket: return "CreatedSocket";
        case SentOpenUdpRelay: return "SentOpenUdpRelay";
        case ReceivedUdpRelayReady: return "ReceivedUdpRelayReady";
        case UdpReady: return "UdpReady";
        case UdpFailed: return "UdpFailed";
    }
    return "UnknownState";
}

std::ostream& operator<<(std::ostream& out, const VpnSocket::NatInfo& info) {
    switch (info.mode) {
        case VpnSocket::NAT_NOT_SUPORTED: out << "NAT not supported "; break;
        case VpnSocket::NAT_BOTH_SIDES: out << "NAT supported "; break;
        case VpnSocket::NAT_CALLER_SIDE_ONLY: out << "NAT caller supported "; break;
        case VpnSocket::NAT_RESPONDER_SIDE_ONLY: out << "NAT responder supported "; break;
        case VpnSocket::NAT_CALLER_PREFERRED: out << "NAT supported, caller initializes UDP first "; break;
        default: out << "UNKNOWN MODE "; break;
    }
    out << info.address.GetStr() << "@" << info.port;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Construction

VpnSocket::VpnSocket(bool useThreadPool)
    : InterceptLink(useThreadPool, VPN_ACCEPTED | kFlagServer, LinkParams()),
      mVpnLinkParams(std::make_unique<VpnLinkParams>()) {
    Construct();
}

VpnSocket::VpnSocket(bool useThreadPool, const VpnLinkParams& params, int mode, uint16_t, bool tcpOnly,
                     NatMode natMode)
    : InterceptLink(useThreadPool, (mode & VPN_CLIENT) != 0 ? (mode | kFlagClient) : (mode | kFlagServer),
                    LinkParams()),
      mVpnLinkParams(std::make_unique<VpnLinkParams>(params)),
      mNatMode(natMode),
      mTcpOnly(tcpOnly) {
    // A dialling link's SYN leaves from Connect, while its thread is being made.
    mDialOnConnect = (mode & VPN_CLIENT) != 0;
    Construct();
}

void VpnSocket::Construct() {
    mLinkParams = *mVpnLinkParams;
    {
        MutexLocker lock(&mTimesMutex);
        mStartTime = Now();
        mLastDataXfer = mStartTime;
    }
    mUsageFlags &= ~kFlagRawAfterHandshake;
    {
        MutexLocker lock(&mTcpReadBufferMutex);
        mRawMode = 0;
    }
    // Errors on the UDP descriptor are ignored until the UDP path has had time to come up.
    mUdpExceptionsOff = true;
    GetInstance();
    auto* task = new RunFunctionThread(&VpnSocket::DelayedCheckTimeout, reinterpret_cast<char*>(this),
                                       "DelayedCheckTimeout");
    task->Start(nullptr);
}

VpnSocket::~VpnSocket() {
    {
        // Callers still waiting for a name pair's answer wait out their own limits.
        MutexLocker lock(&mNamePairConditionsMutex);
        for (auto& [pair, condition] : mNamePairConditions) ReleasableCondition::ReleaseInstance(condition);
        mNamePairConditions.clear();
    }
    MutexLocker lock(&mConnectionSocketMutex);
    if (mConnectionSocket != nullptr) BaseThread::ReleaseInstance(mConnectionSocket, "");
    mConnectionSocket = nullptr;
}

void VpnSocket::DelayedCheckTimeout(char* arg) {
    auto* socket = reinterpret_cast<VpnSocket*>(arg);
    if (socket == nullptr) return;
    // Waits in short steps, so that a link closed meanwhile lets its reference go at once.
    unsigned int waited = 0;
    while (waited < kDelayedCheckTimeoutMs && !socket->Closed() && !BaseThread::stoppingThreads.load()) {
        BaseThread::ThreadSleep(kDelayedCheckStepMs);
        waited += kDelayedCheckStepMs;
    }
    if (waited >= kDelayedCheckTimeoutMs && !socket->Closed()) socket->CheckTimeout(true);
    BaseThread::ReleaseInstance(socket, "");
}

std::string VpnSocket::GetMyClassName() const { return "VpnSocket"; }

// The secure link's text, which shows the VPN states as unknown.
std::string VpnSocket::GetStateStr() const { return SslSocket::GetStateStr(); }

bool VpnSocket::InPreTlsState() const {
    const int state = GetState();
    return state >= VPN_AWAITING_RELAY_AT && state <= VPN_AWAITING_CONNECT_OK;
}

void VpnSocket::PutConnectionSocket(Socket* socket) {
    if (socket == nullptr) return;
    MutexLocker lock(&mConnectionSocketMutex);
    if (mConnectionSocket != nullptr) BaseThread::ReleaseInstance(mConnectionSocket, "");
    mConnectionSocket = socket->GetInstance();
}

void VpnSocket::AddConnectMessage(const std::string& text) {
    TimeClass now;
    now.SetCurrentTime();
    MutexLocker lock(&mConnectMessagesMutex);
    mVpnLinkParams->AddConnectMessageInfo(AuditMessage("VpnConnect", now, GetLocalName(), GetRemoteName(), text));
}

std::vector<AuditMessage> VpnSocket::GetConnectMessages() const {
    MutexLocker lock(&mConnectMessagesMutex);
    return mVpnLinkParams->connectMessages;
}

// ---------------------------------------------------------------------------------------------
// Sending and reading

bool VpnSocket::SendMessage(const BaseMessage& m, TransportMode mode) {
    const int state = GetState();
    if (state == SSL_SOCKET_READY) {
        TransportMode use = mode;
        if (mode == TRANSPORT_UDP && !(UdpIsValid() && mUdpState.load() == UdpReady)) use = TRANSPORT_TCP;
        if (SslSocket::SendMessage(m, use)) return true;
        return SslSocket::SendMessage(m, mode == TRANSPORT_TCP ? TRANSPORT_UDP : TRANSPORT_TCP);
    }
    if (InPreTlsState()) return Socket::SendMessage(m, mode);
    return false;
}

bool VpnSocket::Send(const Binary& packed, TransportMode mode) {
    // Before TLS the blocks go out framed on the plain connection.
    if (InPreTlsState()) return Socket::Send(packed, mode);
    return SslSocket::Send(packed, mode);
}

int VpnSocket::ReadTcp(unsigned char* buffer, int size, int flags) {
    const int state = GetState();
    if (state >= VPN_AWAITING_RELAY_AT && state <= VPN_AWAITING_CONNECT_OK) return Socket::ReadTcp(buffer, size, flags);
    if (state == SSL_SOCKET_READY) return SslSocket::ReadTcp(buffer, size, flags);
    return -1;
}

void VpnSocket::HandleRaw(const char*, int, bool) {
    logger.Write(Log::ERR, " !!!! Error VpnSocket::HandleRaw should not be called.\n");
}

void VpnSocket::ProcessIncomingDataPackets() {}

void VpnSocket::ReceiveBatchBegin() {
    mBatchTable = VpnTunnelTable::Get();
    if (mBatchTable != nullptr) mBatchTable->BeginIngestBatch();
    mTurnRearmed = mTurnRearmDue = mTurnRateDue = false;
    mReceiveTurn = true;
}

void VpnSocket::ReceiveBatchEnd() {
    // The turn's records leave before the device's batch is written.
    OpenInbound();
    mReceiveTurn = false;
    // The deadline and the read rate as the turn's last record would have left them.
    if (std::exchange(mTurnRearmDue, false)) UpdateTimeOuts(static_cast<int>(udpTimeoutSecs.load()), 0);
    if (std::exchange(mTurnRateDue, false)) mRateInfo.udpRead.Update(mUdpBytesRead.load(), Now());
    VpnTunnelTable* tunnels = std::exchange(mBatchTable, nullptr);
    if (tunnels != nullptr) tunnels->EndIngestBatch();
}

bool VpnSocket::Connect(const tav::IPAddr& address, uint16_t tcpPort, uint16_t localUdpPort, uint16_t remoteUdpPort) {
    // While the forwarding VPN carries all traffic, the link's own connection must not enter it.
    VpnTunnelTable* tunnels = VpnTunnelTable::Get();
    if (tunnels != nullptr && tunnels->ProxyVpnIsActive()) {
        if (NetworkAdapter* vpn = NetworkAdapter::FindVpnAdapter()) {
            vpn->_AddRouteExclusion(AddressBlock(address, 32u), true);
            delete vpn;
        }
    }
    return Socket::Connect(address, tcpPort, localUdpPort, remoteUdpPort);
}

bool VpnSocket::Connect(const tav::IPAddr& address, uint16_t tcpPort) { return Connect(address, tcpPort, 0, 0); }

bool VpnSocket::Connect(const IpDestination& destination) { return Socket::Connect(destination); }

// ---------------------------------------------------------------------------------------------
// Dispatch

void VpnSocket::HandleMessage(BaseMessage* message, bool overTcp) {
    // The records that came before this message are opened before it is handled.
    OpenInbound();
    if (message == nullptr) return;
    const auto type = static_cast<int>(message->GetType());
    if (type != mtype::RequestConnect) SendToMonitor(static_cast<mtype::MessageType>(type), true);
    if (type == mtype::UdpConnectAck && !overTcp && !UdpConfirmed()) {
        const auto* ack = static_cast<UdpConnectAck*>(message);
        if (FromThisLinksPeer(ack->myCommonName, ack->yourCommonName)) SetUdpFullyReady(false);
    }
    switch (type) {
        case mtype::UdpConnectAck:
            HandleUdpConnectAck(static_cast<UdpConnectAck*>(message));
            delete message;
            return;
        case mtype::UdpConnect:
            HandleUdpConnect(static_cast<UdpConnect*>(message));
            delete message;
            return;
        case mtype::UdpAck:
            HandleUdpAck(static_cast<UdpAck*>(message));
            delete message;
            return;
        case mtype::DisconnectTcp:
            mPeerDroppedTcp = true;
            CloseSocketNoSend();
            break;
        case mtype::HwAddrCheck: HandleHwAddrCheck(static_cast<HwAddrCheck*>(message)); break;
        default: break;
    }
    switch (GetState()) {
        case SSL_SOCKET_READY:
            if (DispatchReady(message, overTcp, false)) return;
            break;
        case VPN_AWAITING_RELAY_AT:
            if (type == mtype::RelayAt) HandleRelayAt(static_cast<RelayAt*>(message));
            break;
        case VPN_AWAITING_REQUEST_CONNECT:
            if (type == mtype::UdpRelayReady) HandleUdpRelayReady(static_cast<UdpRelayReady*>(message), overTcp);
            if (type == mtype::RequestConnect) {
                if (VpnHandshakeLinks* links = VpnHandshakeLinks::Get())
                    links->UpdateVpnRequest(GetLocalName(), GetRemoteName());
                HandleRequestConnect(static_cast<RequestConnect*>(message));
            }
            break;
        case VPN_AWAITING_CONNECT_OK:
            if (type == mtype::UdpRelayReady) HandleUdpRelayReady(static_cast<UdpRelayReady*>(message), overTcp);
            if (type == mtype::ConnectOK) {
                if (VpnHandshakeLinks* links = VpnHandshakeLinks::Get())
                    links->UpdateVpnRequest(GetLocalName(), GetRemoteName());
                HandleConnectOK(static_cast<ConnectOK*>(message));
            }
            break;
        default:
            if (type != mtype::UdpRelayReady) {
                SslSocket::HandleMessage(message, overTcp);
                return;
            }
            HandleUdpRelayReady(static_cast<UdpRelayReady*>(message), overTcp);
            break;
    }
    delete message;
}

bool VpnSocket::DispatchReady(BaseMessage* message, bool overTcp, bool enveloped) {
    const auto type = static_cast<int>(message->GetType());
    if (overTcp)
        UpdateTimeOuts(0, static_cast<int>(tcpTimeoutSecs.load()));
    else
        UpdateTimeOuts(static_cast<int>(udpTimeoutSecs.load()),
                       UdpConfirmed() ? 0 : static_cast<int>(tcpTimeoutSecs.load()));
    switch (type) {
        case mtype::UdpRelayReady:
            // The relay's own message comes framed over UDP; inside an envelope it would come
            // from the peer, which has no say over the relay path.
            if (!enveloped) {
                HandleUdpRelayReady(static_cast<UdpRelayReady*>(message), overTcp);
                return false;
            }
            SslSocket::HandleDecryptedMessage(message, overTcp);
            return true;
        case mtype::SslMessage:
            // Framed over UDP it is an encrypted record of the link; inside TLS or an envelope,
            // a peer's packet.
            if (!overTcp && !enveloped)
                HandleUdpRecord(static_cast<SslMessage*>(message));
            else
                HandleVpnPayload(static_cast<SslMessage*>(message), overTcp);
            return false;
        case mtype::VpnMessage: return false;
        case mtype::SessionSecret:
            HandleSessionSecret(static_cast<SessionSecret*>(message), overTcp);
            if (GetSendIndex() == 0) SendKeepAliveNow();
            return false;
        case mtype::KeepAlive:
        case mtype::KeepAliveAck:
            ++mKeepAlivesReceived;
            if (!enveloped) {
                SslSocket::HandleMessage(message, overTcp);
                if (overTcp) CheckTimeout(true);
                return true;
            }
            CheckTimeout(true);
            // A keep-alive that came over UDP shows the path works both ways: it carries data
            // again from now on.
            if (!overTcp) socketUsage |= kUdpUseBits;
            if (type == mtype::KeepAlive)
                HandleKeepAlive(static_cast<KeepAlive*>(message), overTcp);
            else
                HandleKeepAliveAck(static_cast<KeepAliveAck*>(message), overTcp);
            return false;
        case mtype::SessionSecretAck: HandleSessionSecretAck(static_cast<SessionSecretAck*>(message)); return false;
        case mtype::DisconnectTcp:
            mPeerDroppedTcp = true;
            CloseTcpSocket();
            return false;
        case mtype::NewVpnSource: HandleNewVpnSource(static_cast<NewVpnSource*>(message), overTcp); return false;
        case mtype::NewVpnSourceReply: return false;
        case mtype::NewVpnNamePair: HandleNewVpnNamePair(static_cast<NewVpnNamePair*>(message), overTcp); return false;
        case mtype::NewVpnNamePairReply:
            HandleNewVpnNamePairReply(static_cast<NewVpnNamePairReply*>(message), overTcp);
            return false;
        default:
            if (enveloped)
                SslSocket::HandleDecryptedMessage(message, overTcp);
            else
                SslSocket::HandleMessage(message, overTcp);
            return true;
    }
}

void VpnSocket::HandleDecryptedMessage(BaseMessage* message, bool overTcp) {
    if (message == nullptr) return;
    SendToMonitor(message->GetType(), true);
    const auto type = static_cast<int>(message->GetType());
    if ((type == mtype::KeepAlive || type == mtype::KeepAliveAck) && !overTcp && !UdpConfirmed())
        SetUdpFullyReady(false);
    if (GetState() != SSL_SOCKET_READY || !DispatchReady(message, overTcp, true)) delete message;
}

void VpnSocket::HandleUdpRecord(SslMessage* message) {
    if (message == nullptr) return;
    // Opened with the data-channel keys; what it holds is a message of the link.
    Binary clear;
    if (GetUdpDecryptedMessage(message, clear) != 0) {
        // Undecryptable records in a row end the link as if the peer had asked for it.
        if (++mDecryptFailures > kMaxDecryptFailures) Disconnect();
        return;
    }
    mDecryptFailures = 0;
    if (clear.GetDataSize() == 0) return;
    Binary block(clear.GetData() + Binary::kHeaderSize, clear.GetDataSize());
    block.SetVersion(clear.GetVersion());
    HandleDecryptedMessage(BaseMessage::CreateAndUnPack(block), false);
}

// ---------------------------------------------------------------------------------------------
// The data path

void VpnSocket::HandleRawData(EncapsulatedBinary& stream) { HandleVpnPayload(stream); }

void VpnSocket::HandleVpnPayload(EncapsulatedBinary& stream) {
    // A record re-arms the UDP deadline; only packets sent, and packets inside TLS, count as
    // data for the idle clock. Within a turn of reading the first record re-arms it and the
    // turn's end re-arms it again for the records after it.
    if (!mReceiveTurn || !mTurnRearmed) {
        UpdateTimeOuts(static_cast<int>(udpTimeoutSecs.load()), 0);
        mTurnRearmed = mReceiveTurn;
    } else {
        mTurnRearmDue = true;
    }
    unsigned char* cipher = nullptr;
    unsigned int length = 0;
    if (!stream.GetCypherDataPtr(cipher, length)) return;
    if (mReceiveTurn && length <= InboundRecords::kRecordRoom) {
        // Within a turn of reading the record waits to be opened with the others of the turn.
        if (!mInbound) mInbound = std::make_unique<InboundRecords>();
        InboundRecords& in = *mInbound;
        std::memcpy(in.Record(in.count), cipher, length);
        in.lengths[in.count++] = length;
        stream.DropFirstBinary();
        if (in.count == InboundRecords::kSlots) OpenInbound();
        return;
    }
    // Records that wait go first.
    OpenInbound();
    // Opened where it lies in the stream buffer (no copy), then dropped from the stream with its
    // framing, whatever it turned out to hold. Records opened here directly are not counted
    // against the decryption budget.
    Binary record(std::span<unsigned char>(cipher, length));
    // The packet is never longer than the record that carries it: a block of the record's
    // size holds it, where the default first block (4 KiB, zero-filled) cost more than the
    // packet's decryption.
    auto packet = std::make_unique<Binary>(static_cast<unsigned long>(length) + Binary::kHeaderSize);
    const int opened = record.GetError() ? -1 : DecryptCypher(record, *packet);
    stream.DropFirstBinary();
    if (record.GetError()) return;
    if (opened != 0) {
        // Undecryptable records in a row end the link as if the peer had asked for it.
        if (++mDecryptFailures > kMaxDecryptFailures) Disconnect();
        return;
    }
    // A packet refused by the filter neither clears nor raises the count (the filter logs).
    if (!mVpnLinkParams->PortFilter(*packet, false)) return;
    mDecryptFailures = 0;
    DeliverPacket(packet.release(), false);
}

void VpnSocket::OpenInbound() {
    if (!mInbound || mInbound->count == 0) return;
    // As a single packet does (DeliverPacket), before the records are opened: the wait holds
    // no key.
    WaitForTunnelTable();
    InboundRecords& in = *mInbound;
    const std::size_t n = std::exchange(in.count, 0);
    in.views.clear();
    in.openings.clear();
    for (std::size_t i = 0; i < n; ++i) {
        in.views.emplace_back(std::span<unsigned char>(in.Record(i), in.lengths[i]));
        // A block whose header does not hold is dropped, as the single way drops it.
        if (in.views.back().GetError()) continue;
        in.openings.push_back({&in.views.back(), in.Plain(i), InboundRecords::kPlainRoom});
    }

    // Each record's result, in order, as the single way takes it.
    struct Deliver final : OpenedRecord {
        VpnSocket& socket;
        explicit Deliver(VpnSocket& s) : socket(s) {}
        void Opened(std::size_t, int result, unsigned char* payload, unsigned length) override {
            if (result != 0) {
                // Undecryptable records in a row end the link as if the peer had asked for it.
                if (++socket.mDecryptFailures > kMaxDecryptFailures) socket.Disconnect();
                return;
            }
            // The packet as a block where it lies: its header goes into the room in front.
            unsigned char* block = payload - Binary::kHeaderSize;
            tav::StoreLE32(block, length + Binary::kHeaderSize);
            tav::StoreLE16(block + 4, 0);
            tav::StoreLE16(block + 6, Binary::kCurrentVersion);
            Binary packet(std::span<unsigned char>(block, length + Binary::kHeaderSize));
            // A packet refused by the filter neither clears nor raises the count (the filter logs).
            if (!socket.mVpnLinkParams->PortFilter(packet, false)) return;
            socket.mDecryptFailures = 0;
            if (VpnTunnelTable* tunnels = VpnTunnelTable::Get()) tunnels->IngestPacket(packet, &socket);
        }
    } deliver(*this);
    DecryptCypherBatch(in.openings, in.scratch, deliver);

    // No plaintext stays behind in the rooms. explicit_bzero is the C library's wide memset that
    // the compiler may not drop; OPENSSL_cleanse stores 8 bytes at a time, which made the wipe a
    // few per cent of a receiving link's thread.
    for (const CryptoEngine::Opening& o : in.openings)
        ::explicit_bzero(o.plain - InboundRecords::kHeadroom,
                         InboundRecords::kHeadroom + std::min<std::size_t>(o.room, tav::LoadLE32(o.record->GetData())));
    if (in.scratch.GetDataSize() != 0) ::explicit_bzero(in.scratch.GetData() + Binary::kHeaderSize, in.scratch.GetDataSize());
    in.scratch.Clear();
    in.openings.clear();
    in.views.clear();
}

void VpnSocket::HandleVpnPayload(SslMessage* message, bool) {
    if (message == nullptr || message->GetType() != mtype::SslMessage) return;
    const bool udp = (socketUsage.load() & kUdpUseBits) == kUdpUseBits;
    logger.Write(Log::DEBUG2, "VpnSocket::HandleVpnPayload on %s - updating mLastDataXfer and socket timeouts %p",
                 udp ? "UDP" : "TCP", static_cast<void*>(this));
    TouchDataXfer();
    if (udp)
        UpdateTimeOuts(static_cast<int>(udpTimeoutSecs.load()), 0);
    else
        UpdateTimeOuts(0, static_cast<int>(tcpTimeoutSecs.load()));
    // The family word first, then the packet: the device takes the buffer as it is.
    auto packet = std::make_unique<Binary>();
    packet->WriteBytes(kTunFamilyInet, sizeof kTunFamilyInet, false);
    if (message->GetLength() > 0) packet->WriteBytes(message->GetBytes(), message->GetLength(), false);
    if (packet->GetError() || !mVpnLinkParams->PortFilter(*packet, true)) {
        logger.Write(Log::ERR, "VpnSocket::HandleVpnPayload failed");
        return;
    }
    DeliverPacket(packet.release(), true);
}

void VpnSocket::DeliverPacket(Binary* packet, bool hasHeader) {
    VpnTunnelTable* tunnels = VpnTunnelTable::Get();
    if (tunnels == nullptr) {
        delete packet;
        return;
    }
    // Nothing the peer sends is answered while it would still leave by the underlay, or while
    // the answer would find no link to leave by.
    WaitForTunnelTable();
    tunnels->IngestDataPacket(packet, hasHeader, this);
}

// ---------------------------------------------------------------------------------------------
// What the tunnel table needs of a link

void VpnSocket::SetLastSendTime() { TouchDataXfer(); }

void VpnSocket::SendVpnState(bool up, int) {
    // A tunnel reports its link up as the table takes it: packets the peer sent may go in now.
    if (up) TableReached();
    SendSocketState(up, mHeartBeat);
}

void VpnSocket::TableReached() {
    {
        std::lock_guard<std::mutex> lock(mTableMutex);
        mInTable = true;
    }
    mTableCondition.notify_all();
}

bool VpnSocket::IsLastDataXferTimeOut() { return static_cast<const VpnSocket*>(this)->IsLastDataXferTimeOut(); }

void VpnSocket::Audit() {
    long long ageMs = 0;
    {
        const TimeClass now = Now();
        MutexLocker lock(&mTimesMutex);
        ageMs = (now.mSeconds - mStartTime.mSeconds) * 1000 +
                (static_cast<long long>(now.mMicroseconds) - mStartTime.mMicroseconds) / 1000;
    }
    bool firstLateReport = false;
    if (ageMs >= kConnectMessagesAuditMs) {
        MutexLocker lock(&mConnectMessagesMutex);
        firstLateReport = !mConnectMessagesLogged;
        mConnectMessagesLogged = true;
    }
    // A link that came up never has its set-up steps in the audit log from here.
    if (firstLateReport && !IsValid()) LogConnectMessages(auditLogger);

    const RecordFields f = MakeRecordFields(LoadOrganization());
    SIEMlogger.Log(SIEM_Connection_Status(mVpnLinkParams->uuid, Now(), f.org, f.name, f.localIp, f.publicIp,
                                          f.sourceVpnIp, f.targetName, f.targetPublicIp, f.targetVpnIp, f.protocol,
                                          f.relay, f.relayIp, f.roundTripMs, f.keySize, f.uptime, f.sent, f.received,
                                          f.lastAccessed));
}

void VpnSocket::LogConnectMessages(Log& log) const {
    MutexLocker lock(&mConnectMessagesMutex);
    if (mVpnLinkParams->connectMessages.empty() || log.GetLogLevel() > Log::AUDIT) return;
    // One entry: no other line of the log comes between the markers.
    MutexLocker entry(&log.EntryMutex());
    log.SetNoHeading(true);
    log.WriteStr(Log::AUDIT, "---- Begin ----");
    log.SetNoHeading(false);
    for (const AuditMessage& message : mVpnLinkParams->connectMessages) message.LogMessage(log);
    log.SetNoHeading(true);
    log.WriteStr(Log::AUDIT, "----- End -----");
    log.SetNoHeading(false);
}

std::string VpnSocket::GetOrganization() const {
    MutexLocker lock(&mOrganizationMutex);
    return mVpnLinkParams->organization;
}

std::string VpnSocket::LoadOrganization() {
    std::string org = GetOrganization();
    if (!org.empty()) return org;
    // The certificate is read without the lock; a report racing this one stores the same text.
    CertificateInfo own(mVpnLinkParams->myCommonName, 0, CertStore::kMyStore, false, true);
    if (own.mOrgShortName.empty()) own.ExtractDescriptionInfo();
    org = own.mOrgShortName.empty() ? "unknown" : own.mOrgShortName;
    MutexLocker lock(&mOrganizationMutex);
    if (mVpnLinkParams->organization.empty()) mVpnLinkParams->organization = org;
    return mVpnLinkParams->organization;
}

VpnSocket::RecordFields VpnSocket::MakeRecordFields(const std::string& org) {
    const VpnLinkParams& link = *mVpnLinkParams;
    RecordFields f;
    f.org = org;
    f.name = link.myCommonName;
    f.localIp = NetworkAdapter::GetPrimaryIPAddress(true).GetStr();
    f.publicIp = VpnHandshakeHandler::GetMyPublicAddress(false).GetStr();
    f.sourceVpnIp = link.myPrivateAddress.mAddress.GetStr();
    f.targetName = link.remoteCommonName;
    f.targetPublicIp = GetPeerAddress().GetStr();
    f.targetVpnIp = pClientServices::GetSingleton()->GetRemotePrivateAddress(SecureName(link.myCommonName),
                                                                              SecureName(link.remoteCommonName));
    f.protocol = (socketUsage.load() & kUdpUseBits) == kUdpUseBits ? "udp" : "tcp";
    f.relay = UsesRelay();
    f.relayIp = f.relay ? f.targetPublicIp : "";
    f.roundTripMs = static_cast<unsigned int>(GetLastRoundTripMs());
    f.keySize = GetKeyLength();
    const long long uptime = GetUptime();
    f.uptime = uptime > 0 ? static_cast<unsigned long long>(uptime) : 0ULL;
    f.sent = mTcpBytesWritten.load() + mUdpBytesWritten.load();
    f.received = mTcpBytesRead.load() + mUdpBytesRead.load();
    MutexLocker lock(&mTimesMutex);
    f.lastAccessed = mLastDataXfer;
    return f;
}

void VpnSocket::GetConnectMessages(std::vector<AuditMessage>& out) { out = GetConnectMessages(); }

void VpnSocket::AddConnectMessage(const AuditMessage& message) {
    MutexLocker lock(&mConnectMessagesMutex);
    mVpnLinkParams->AddConnectMessageInfo(message);
}

void VpnSocket::UpdateVpnPortAccess(const SecureName& local, const SecureName& remote) {
    logger.Write(Log::EVENT, "UpdateVpnPortAccess: %s -> %s", local.c_str(), remote.c_str());
    if (!IsMyPeer(local, remote)) return;
    logger.Write(Log::EVENT, "UpdateVpnPortAccess calling PutAllowedServices: %s -> %s", local.c_str(),
                 remote.c_str());
    // A link carries every pair of the two devices: the pair's services are added to those of
    // the pairs it already carries.
    mVpnLinkParams->PutAllowedServices(local, remote, mVpnLinkParams->remotePrivateAddress.mAddress);
}

void VpnSocket::HandleHwAddrCheck(HwAddrCheck* check) {
    // The decoder has verified the signature; only a question to this link's own identity from
    // its peer is answered, signed by that identity. A connection just accepted does not know its
    // names yet (the asking side's probe arrives before any RequestConnect): there, as on the
    // listener's UDP port, a question to one of this device's identities is answered, so the
    // asking side's same-LAN test ends on the TCP answer instead of waiting out its first wait.
    if (check == nullptr) return;
    const std::string local = GetLocalName(), remote = GetRemoteName();
    const bool answered = local.empty() && remote.empty()
                              ? VpnListener::IsOwnIdentity(check->mRecipient)
                              : DomainName(check->mRecipient) == DomainName(local) &&
                                    DomainName(check->mSender) == DomainName(remote);
    if (!answered) {
        logger.Write(Log::ERR, "VpnSocket::HandleHwAddrCheck: question from %s to %s not answered",
                     std::string(check->mSender).c_str(), std::string(check->mRecipient).c_str());
        return;
    }
    HwAddrCheckReply reply(check->mRecipient, check->mSender, NetworkAdapter::GetPrimaryHWAddressId());
    SendMessage(reply, TRANSPORT_TCP);
}

// ---------------------------------------------------------------------------------------------
// The exchange before TLS

bool VpnSocket::ConnectionFormed() {
    if ((mUsageFlags & VPN_CLIENT) != 0) WaitForUdpSetup();
    {
        sockaddr* peer = nullptr;
        if (!GetPeer(peer) || peer == nullptr) {
            std::free(peer);
            logger.Write(Log::ERR, "VpnSocket::ConnectionFormed - GetPeer failed for this socket");
            return false;
        }
        MutexLocker lock(&mPeerAddressMutex);
        mPeerAddress = tav::IPAddr(peer);
        mPeerPort = BaseOsUtils::GetSockaddrPort(*peer);
        std::free(peer);
    }
    {
        std::ostringstream nat;
        if (mNatInfo.mode == NAT_NOT_SUPORTED)
            nat << ", NatMode: NAT not Supported";
        else
            nat << ", NatMode: " << mNatInfo;
        const std::string where = GetPeerAddress().GetStr() + " port: " + std::to_string(GetPeerPort()) + nat.str();
        logger.Write(Log::STATUS, "VpnSocket::ConnectionFormed: %s->%s, %s state: %x", GetLocalName().c_str(),
                     GetRemoteName().c_str(), where.c_str(), static_cast<unsigned>(mUsageFlags));
    }
    const int mode = mUsageFlags;
    auto rawOff = [this] {
        MutexLocker lock(&mTcpReadBufferMutex);
        mRawMode = 0;
    };
    if ((mode & VPN_ACCEPTED) != 0) {
        SetState(VPN_AWAITING_REQUEST_CONNECT);
        rawOff();
        return true;
    }
    if ((mode & VPN_RELAY) != 0) {
        SetState(VPN_AWAITING_RELAY_AT);
        rawOff();
        AddConnectMessage("Sending RequestRelay");
        if (Send(RequestRelay(*mVpnLinkParams), TRANSPORT_TCP) != kSendOk) {
            if (VpnHandshakeLinks* links = VpnHandshakeLinks::Get()) links->AdvanceRelay(GetLocalName());
        }
        return true;
    }
    if ((mode & VPN_CLIENT) == 0) {
        logger.Write(Log::INFO, "Unknown VpnSocket mode: %d\n", mode);
        return false;
    }
    rawOff();
    StartConnect();
    return true;
}

namespace {

// The RequestConnect of a dialling link from its fields.
RequestConnect MakeRequestConnect(const VpnLinkParams& link, uint32_t hashAlgorithm, int32_t own, int32_t peer) {
    RequestConnect request(link);
    request.mHashAlgorithm = static_cast<CryptoEngine::HashAlgorithm>(hashAlgorithm);
    // A peer size of 0 means none is known yet: the own size stands.
    request.mMaxUdpSize = static_cast<uint32_t>(peer > 0 && peer < own ? peer : own);
    return request;
}

// The message's own bytes (header and fields), without the signed envelope.
std::vector<unsigned char> FieldsOf(const RequestConnect& request) {
    Binary b;
    request.PackMessage(b);
    const unsigned char* data = b.GetData();
    return data == nullptr ? std::vector<unsigned char>() : std::vector<unsigned char>(data, data + b.GetTotalSize());
}

}  // namespace

void VpnSocket::PrepareRequestConnect() {
    if ((mUsageFlags & VPN_CLIENT) == 0) return;
    RequestConnect request = [&] {
        MutexLocker lock(&mConnectMessagesMutex);
        return MakeRequestConnect(*mVpnLinkParams, mHashAlgorithm, mMaxUdpPayload.load(), mPeerUdpSize.load());
    }();
    Binary block;
    request.Pack(block);
    const unsigned char* data = block.GetData();
    // A request that could not be signed now is signed (or fails) when it is sent.
    if (data == nullptr || block.GetDataSize() == 0) return;
    std::vector<unsigned char> fields = FieldsOf(request);
    std::lock_guard<std::mutex> g(mPreparedRequestMutex);
    mPreparedRequestFields = std::move(fields);
    mPreparedRequestBlock.assign(data, data + block.GetTotalSize());
}

void VpnSocket::StartConnect() {
    if (VpnHandshakeLinks* links = VpnHandshakeLinks::Get()) links->UpdateVpnRequest(GetLocalName(), GetRemoteName());
    SetState(VPN_AWAITING_CONNECT_OK);
    const RequestConnect request =
        MakeRequestConnect(*mVpnLinkParams, mHashAlgorithm, mMaxUdpPayload.load(), mPeerUdpSize.load());
    std::vector<unsigned char> prepared;
    {
        std::lock_guard<std::mutex> g(mPreparedRequestMutex);
        if (!mPreparedRequestBlock.empty() && mPreparedRequestFields == FieldsOf(request))
            prepared.swap(mPreparedRequestBlock);
        mPreparedRequestBlock.clear();
        mPreparedRequestFields.clear();
    }
    if (prepared.empty()) {
        Send(request, TRANSPORT_TCP);
    } else {
        logger.Write(Log::DEBUG1, "VpnSocket::StartConnect: RequestConnect for %s signed while connecting",
                     GetRemoteName().c_str());
        // The same block the request's own send would make; a failed send closes the link as
        // that send does.
        const Binary block{std::span<unsigned char>(prepared.data(), prepared.size())};
        if (!Send(block, TRANSPORT_TCP)) {
            logger.Write(Log::ERR, "SslSocket::SendMessage failed.");
            CloseSocket();
        }
    }
    AddConnectMessage("Send RequestConnect");
    // Through a relay's new UDP port, unless a NAT-mapped endpoint of the peer is known.
    if (mNewUdpRelaySocket.load() && (mNatInfo.mode == NAT_NOT_SUPORTED || mNatInfo.port == 0)) SendOpenUdpRelay();
    logger.Write(Log::STATUS, "VpnSocket::StartConnect: Sent RequestConnect for %s (%p) NewUdpRelaySocket: %s",
                 GetRemoteName().c_str(), static_cast<void*>(this), TrueFalseText(mNewUdpRelaySocket.load()));
    // The context is what ConnectOK is answered with; built while the request travels and the
    // peer answers, rather than after, and with it the handshake's first message, which
    // HandleConnectOK then only sends. One that could not be built is tried again then.
    mContextReady = SslInitContext(mVpnLinkParams->myCommonName, mVpnLinkParams->myCertId) ? 1 : 0;
    // (A session lost while making it, which only an allocation failure does, is built again then.)
    if (mContextReady.load() == 1 && !PrepareClientHello() && !HasSession()) mContextReady = 0;
}

void VpnSocket::HandleRequestConnect(RequestConnect* request) {
    if (request == nullptr || request->GetType() != mtype::RequestConnect) return;
    if ((mUsageFlags & VPN_ACCEPTED) != 0) {
        VpnLinkParams found;
        VpnHandshakeLinks* links = VpnHandshakeLinks::Get();
        if (links == nullptr || !links->GetLinkParams(request->yourCookie, found)) {
            logger.Write(Log::ERR, "VpnSocket::HandleRequestConnect: no pending link for the cookie of %s",
                         request->myCommonName.c_str());
            return;
        }
        {
            MutexLocker lock(&mConnectMessagesMutex);
            *mVpnLinkParams = found;
        }
        {
            MutexLocker lock(&mPeerAddressMutex);
            mLinkParams = *mVpnLinkParams;
        }
        if ((socketUsage.load() & kUdpUseBits) == kUdpUseBits)
            UdpEnabledListener::AddSocketToMap(mVpnLinkParams->myCookie, mVpnLinkParams->remoteCookie, this);
    }
    SendToMonitor(mtype::RequestConnect, true);
    const IpDestination udp = GetUdpDestination();
    logger.Write(Log::EVENT, "HandleRequestConnect: Is VPN_CLIENT %s (socketMode: %x) udpDestination: %s @ %d",
                 TrueFalseText((mUsageFlags & VPN_CLIENT) != 0), static_cast<unsigned>(mUsageFlags),
                 udp.GetIp().GetStr().c_str(), static_cast<int>(udp.mPort));
    if (request->mMaxUdpSize != 0) {
        mMaxUdpPayload = static_cast<int32_t>(request->mMaxUdpSize);
        mPeerUdpSize = static_cast<int32_t>(request->mMaxUdpSize);
    }
    // The empty datagram goes out on the link's UDP side (towards the relay on a relay-role
    // link). An accepted link has none yet: the peer's UDP endpoint is learnt from its first
    // UdpConnect, which the peer sends only after this request is answered.
    if (udpSockfd.load() != -1 && udp.mPort != 0) {
        Binary empty;
        SendUdp(empty, true);
    }
    AddConnectMessage("Received RequestConnect");
    if (!request->Validate(*mVpnLinkParams)) {
        logger.Write(Log::ERR, "VpnSocket::HandleRequestConnect: RequestConnect from %s does not match its link",
                     request->myCommonName.c_str());
        CloseSocket();
        return;
    }
    mHashAlgorithm = static_cast<uint32_t>(request->mHashAlgorithm);
    {
        MutexLocker lock(&mTcpReadBufferMutex);
        mRawMode = 1;
    }
    // The answer goes out whatever the context gives (a link without one fails in the accept
    // below), so it goes first: the peer reads it and starts its handshake while this end builds
    // its context, and its first TLS bytes wait in the socket, read by nobody until the accept.
    Send(ConnectOK(*request), TRANSPORT_TCP);
    AddConnectMessage("Sent ConnectOK");
    if (!SslInitContext(mVpnLinkParams->myCommonName, mVpnLinkParams->myCertId)) {
        logger.Write(Log::ERR, "Failed to initialize SSL context for %s\n", mVpnLinkParams->myCommonName.c_str());
    }
    logger.Write(Log::STATUS, "Calling SslAccept: %s\n", mVpnLinkParams->myCommonName.c_str());
    TimeClass started;
    started.SetCurrentTime();
    bool ok = SslAccept();
    if (ok) {
        // The client must be the peer this link was set up with.
        CertificateInfo peer;
        if (!GetRemoteCertificate(peer) || !(DomainName(peer.GetCommonName()) == DomainName(GetRemoteName()))) {
            logger.Write(Log::ERR, "VpnSocket: the client certificate of %s is not the one of %s",
                         peer.GetCommonName().c_str(), GetRemoteName().c_str());
            ok = false;
        }
    }
    if (!ok) {
        logger.Write(Log::ERR, "VpnSocket FAILED SslAccept with %s\n", GetRemoteName().c_str());
        ConnectionFailed();
        CloseSocket();
        return;
    }
    logger.Write(Log::EVENT, "VpnSocket completed SslAccept %s->%s in %lld msecs, protocol: %s",
                 GetLocalName().c_str(), GetRemoteName().c_str(), started.GetElapsedMSecs(),
                 GetProtocolVersion().c_str());
    UpdateTimeOuts(static_cast<int>(udpTimeoutSecs.load()), static_cast<int>(tcpTimeoutSecs.load()));
    tcpTimeoutSecs = mNextTcpTimeoutSecs.load();
    udpTimeoutSecs = mNextUdpTimeoutSecs.load();
    {
        MutexLocker lock(&mTcpReadBufferMutex);
        if ((mUsageFlags & kFlagRawAfterHandshake) == 0) mRawMode = 0;
    }
    ServerHandshakeComplete();
    AppState::SetVpnUpdate(true);
}

void VpnSocket::HandleConnectOK(ConnectOK* ok) {
    if (ok == nullptr || ok->GetType() != mtype::ConnectOK) return;
    const IpDestination udp = GetUdpDestination();
    const NatMode nat = mNatMode.load();
    logger.Write(Log::EVENT, "%s: VpnClient: %s NatMode: %s %d port: %d", methodName(__PRETTY_FUNCTION__).c_str(),
                 TrueFalseText((mUsageFlags & VPN_CLIENT) != 0), TrueFalseText(nat != NAT_NOT_SUPORTED),
                 static_cast<int>(nat), static_cast<int>(udp.mPort));
    if ((nat != NAT_NOT_SUPORTED || !mVpnLinkParams->usingRelay) && udp.mPort != 0) SendUdpConnect();
    else if (udp.mPort == 0 && !mNewUdpRelaySocket.load())
        LogTlsFallback(mTcpOnly.load() ? "the peer offered no UDP port" : "no UDP side (no local UDP port was free)");
    AddConnectMessage("Received ConnectOK");
    if (mContextReady.exchange(0) != 1 && !SslInitContext(mVpnLinkParams->myCommonName, mVpnLinkParams->myCertId)) {
        logger.Write(Log::ERR, "Failed to initialize SSL context for %s\n", mVpnLinkParams->myCommonName.c_str());
        ConnectionFailed();
        CloseSocket();
        return;
    }
    {
        MutexLocker lock(&mTcpReadBufferMutex);
        mRawMode = 1;
    }
    TimeClass started;
    started.SetCurrentTime();
    if (!SslConnect(GetRemoteName())) {
        logger.Write(Log::ERR, "VpnSocket FAILED SslConnect with %s\n", GetRemoteName().c_str());
        ConnectionFailed();
        CloseSocket();
        return;
    }
    logger.Write(Log::EVENT, "VpnSocket completed SslConnect %s->%s in %lld msecs, protocol: %s",
                 GetLocalName().c_str(), GetRemoteName().c_str(), started.GetElapsedMSecs(),
                 GetProtocolVersion().c_str());
    UpdateTimeOuts(static_cast<int>(udpTimeoutSecs.load()), static_cast<int>(tcpTimeoutSecs.load()));
    tcpTimeoutSecs = mNextTcpTimeoutSecs.load();
    udpTimeoutSecs = mNextUdpTimeoutSecs.load();
    SetState(SSL_SOCKET_READY);
    {
        MutexLocker lock(&mTcpReadBufferMutex);
        if ((mUsageFlags & kFlagRawAfterHandshake) == 0) mRawMode = 0;
    }
    ClientHandshakeComplete();
    AppState::SetVpnUpdate(true);
}

void VpnSocket::CheckRelayAtParameters(RelayAt* relayAt) {
    IpDestination relay;
    if (relayAt == nullptr || !GetPeer(relay)) return;
    const std::string method = "VpnSocket::CheckRelayAtParameters()";
    if (!(relayAt->relayAddress == relay.GetIp())) {
        logger.Write(Log::ERR, "%s Inconsistent IP provided, using %s", method.c_str(), relay.GetIp().GetStr().c_str());
        relayAt->relayAddress = relay.GetIp();
    }
    if (relayAt->relayTcpPort != relay.mPort) {
        logger.Write(Log::ERR, "%s Inconsistent TCP port provided, using %d", method.c_str(), static_cast<int>(relay.mPort));
        relayAt->relayTcpPort = relay.mPort;
    }
}

void VpnSocket::HandleRelayAt(RelayAt* relayAt) {
    AddConnectMessage("Received RelayAt");
    BaseThread* connection = nullptr;
    {
        MutexLocker lock(&mConnectionSocketMutex);
        connection = mConnectionSocket;
    }
    if (connection == nullptr || relayAt == nullptr || relayAt->GetType() != mtype::RelayAt) return;
    CheckRelayAtParameters(relayAt);
    // The UDP endpoint the initiator is to use: a NAT-mapped socket of our own on the NAT paths,
    // else the relay's UDP path (also when no mapping could be had).
    tav::IPAddr udpAddress = relayAt->relayAddress;
    uint16_t udpPort = 0;
    const NatMode natMode = mNatInfo.mode;
    bool mapped = false;
    if (natMode == NAT_BOTH_SIDES || natMode == NAT_CALLER_PREFERRED) {
        const VpnNatResults::Mapping mapping =
            VpnNatResults::Get()->GetMyMapping(NetworkAdapter::GetPrimaryIPAddress(true), false);
        if (mapping.fd == -1) {
            logger.Write(Log::ERR, "VpnSocket::HandleRelayAt: NatTester::GetMapping failed, retaining relay UDP");
            mNatMode = NAT_NOT_SUPORTED;
        } else {
            if (NetworkAdapter* vpn = NetworkAdapter::FindVpnAdapter())
                vpn->_AddRouteExclusion(AddressBlock(mNatInfo.address, 32u), true);
            if (natMode != NAT_CALLER_PREFERRED) {
                // One empty frame from the mapped socket opens the mapping towards the peer.
                Binary empty;
                EncapsulatedBinary frame(empty);
                OsUtils::Sendto(mapping.fd, reinterpret_cast<const char*>(frame.GetData() + Binary::kHeaderSize),
                                frame.GetDataSize(), 0,
                                IpDestination(mNatInfo.address, mNatInfo.port, IpDestination::kProtocolUdp, ""));
            }
            logger.Write(Log::EVENT, "VpnSocket::HandleRelayAt: Calling UseUdpSocket %s:%d to %s:%d - %d",
                         mapping.publicAddress.GetStr().c_str(), mapping.publicPort,
                         mNatInfo.address.GetStr().c_str(), mNatInfo.port, static_cast<int>(natMode));
            UseUdpSocket(mapping.fd, 0, mNatInfo.address, mNatInfo.port, natMode);
            PutUdpDestination(
                IpDestination(mapping.publicAddress, mapping.publicPort, IpDestination::kProtocolUdp, ""));
            udpAddress = mapping.publicAddress;
            udpPort = mapping.publicPort;
            mapped = true;
        }
    }
    if (natMode != NAT_RESPONDER_SIDE_ONLY && !mapped) {
        if (relayAt->newUdpRelayPort == 0) mNewUdpRelaySocket = false;
        udpPort = mNewUdpRelaySocket.load() ? relayAt->newUdpRelayPort : relayAt->relayUdpPort;
        if (udpPort != 0 && !mTcpOnly.load() && Socket::AvailablePorts() > 0) {
            uint16_t local = 0;
            if (Socket::GetNewPort(local) && OpenUdpSocket(local, &udpAddress, udpPort, false))
                PutUdpDestination(IpDestination(udpAddress, udpPort, IpDestination::kProtocolUdp, ""));
        }
        if (mNewUdpRelaySocket.load()) SendOpenUdpRelay();
    }
    InitiateOK ok(*mVpnLinkParams, relayAt->relayAddress, relayAt->relayTcpPort, udpAddress, udpPort);
    ok.mNatTraversalMode = static_cast<uint32_t>(mNatMode.load());
    ok.myPrimaryMAC = NetworkAdapter::GetPrimaryHWAddressId();
    ok.mSymmetricKeyLength = GetKeyLength();
    ok.mHashAlgorithm = static_cast<CryptoEngine::HashAlgorithm>(mHashAlgorithm);
    ok.mSupportNewUdpRelaySocket = mNewUdpRelaySocket.load();
    ok.mMaxUdpSize = static_cast<uint32_t>(mMaxUdpPayload.load());
    SetState(VPN_AWAITING_REQUEST_CONNECT);
    if (VpnHandshakeLinks* links = VpnHandshakeLinks::Get())
        links->SendMessageOnSocket(ok, connection, GetLocalName(), GetRemoteName());
    AddConnectMessage("Sending InitiateOK");
    MutexLocker lock(&mConnectionSocketMutex);
    if (mConnectionSocket != nullptr) BaseThread::ReleaseInstance(mConnectionSocket, "");
    mConnectionSocket = nullptr;
}

void VpnSocket::WaitForPairRoute() {
    if (mPairRouteWaited.load(std::memory_order_acquire)) return;
    const tav::IPAddr remote = mVpnLinkParams->remotePrivateAddress.mAddress;
    const bool made = PendingRoutes::Shared().WaitDone(remote, kPairRouteWaitMs);
    // The link's thread and the task that offers it may both wait: the first to end says it.
    if (!mPairRouteWaited.exchange(true, std::memory_order_acq_rel) && !made)
        logger.Write(Log::ERR, "VpnSocket::WaitForPairRoute: the host route to %s is still not made after %u ms",
                     remote.GetStr().c_str(), kPairRouteWaitMs);
}

void VpnSocket::WakeTableWaiters() {
    // Under the mutex, so that a waiter between its test and its sleep does not miss it.
    { std::lock_guard<std::mutex> lock(mTableMutex); }
    mTableCondition.notify_all();
}

void VpnSocket::WaitForTunnelTable() {
    if (mTableWaited.load(std::memory_order_acquire)) return;
    WaitForPairRoute();
    // A link never offered has no table to wait for.
    if (!mOfferDue.load(std::memory_order_acquire)) return;
    bool taken = false;
    {
        std::unique_lock<std::mutex> lock(mTableMutex);
        taken = mTableCondition.wait_for(lock, std::chrono::milliseconds(kTunnelTableWaitMs),
                                         [this] { return mInTable || Closed(); });
        taken = taken && mInTable;
    }
    // The link's thread waits at most once: a table that never takes the link (its limit
    // reached, the address held by another link) delays one packet, not every one.
    if (!mTableWaited.exchange(true, std::memory_order_acq_rel) && !taken && !Closed())
        logger.Write(Log::ERR, "VpnSocket::WaitForTunnelTable: the tunnel table has not taken the link to %s after %u ms",
                     GetRemoteName().c_str(), kTunnelTableWaitMs);
}

void VpnSocket::OfferWhenPairRouteIsMade() {
    if (!PendingRoutes::Shared().IsPending(mVpnLinkParams->remotePrivateAddress.mAddress)) {
        mPairRouteWaited.store(true, std::memory_order_release);
        if (VpnTunnelTable* tunnels = VpnTunnelTable::Get()) tunnels->AddVpn(this);
        return;
    }
    GetInstance();
    auto* task = new RunFunctionThread(&VpnSocket::_OfferAfterPairRoute, reinterpret_cast<char*>(this),
                                       "VpnSocket::_OfferAfterPairRoute");
    task->Start(nullptr);
}

void VpnSocket::_OfferAfterPairRoute(char* arg) {
    auto* self = reinterpret_cast<VpnSocket*>(arg);
    if (self == nullptr) return;
    self->WaitForPairRoute();
    // A link that ended while its route was made is not offered: its end took it off the table
    // before it was ever on it.
    if (!self->Closed())
        if (VpnTunnelTable* tunnels = VpnTunnelTable::Get()) tunnels->AddVpn(self);
    BaseThread::ReleaseInstance(self, "");
}

void VpnSocket::ServerHandshakeComplete() {
    const Services::DeviceType device = Services::GetMyDeviceType();
    if (device == Services::CLOUD || device == Services::SERVER) mIdleTimeoutSecs = kCloudIdleTimeoutSecs;
    mOfferDue.store(true, std::memory_order_release);
    if (!mNewUdpRelaySocket.load()) {
        StartEnableUdpExceptions(kEnableUdpExceptionsServerMs);
        logger.Write(Log::STATUS, "**** ServerHandshakeComplete: udpSockfd %d peer: %s", udpSockfd.load(),
                     GetRemoteName().c_str());
        UpdateTimeOuts(static_cast<int>(udpTimeoutSecs.load()), 0);
        socketUsage &= static_cast<uint16_t>(~UDP_ACTIVE);
    }
    SetState(SSL_SOCKET_READY);
    OfferWhenPairRouteIsMade();
    if (VpnClientServices* services = VpnClientServices::Get()) {
        services->UpdateGui();
        services->VpnConnectCompleted();
    }
    mUdpBytesWritten = 0;
    mUdpBytesRead = 0;
    mTcpBytesWritten = 0;
    mTcpBytesRead = 0;
    logger.Write(Log::EVENT, "VpnSocket::ServerHandshakeComplete - %s -> %s - - %s -> %s\n",
                 mVpnLinkParams->myPrivateAddress.GetBlockString().c_str(),
                 mVpnLinkParams->remotePrivateAddress.GetBlockString().c_str(), GetLocalName().c_str(),
                 GetRemoteName().c_str());
    SendSocketState(true, mHeartBeat);
}

void VpnSocket::ClientHandshakeComplete() {
    const Services::DeviceType device = Services::GetMyDeviceType();
    if (device == Services::CLOUD || device == Services::SERVER) mIdleTimeoutSecs = kCloudIdleTimeoutSecs;
    mOfferDue.store(true, std::memory_order_release);
    SetState(SSL_SOCKET_READY);
    if ((socketUsage.load() & UDP_BITS) == UDP_BITS) {
        // This side makes the keys, now and at every rotation; the first ones travel inside TLS.
        for (unsigned short slot = 0; slot < kKeySlots; ++slot) Cypher(slot).rotationEnabled = true;
        CreateAndSendCypherSecret(0);
        CreateAndSendCypherSecret(1);
        StartEnableUdpExceptions(kEnableUdpExceptionsClientMs);
        if (!mNewUdpRelaySocket.load()) {
            UpdateTimeOuts(static_cast<int>(udpTimeoutSecs.load()), 0);
            socketUsage &= static_cast<uint16_t>(~UDP_ACTIVE);
        }
    } else {
        // No keys leave now, and none later: the link carries its data inside TLS.
        LogTlsFallback("its UDP side was not up when TLS completed, so no data-channel keys were sent");
    }
    OfferWhenPairRouteIsMade();
    if (VpnClientServices* services = VpnClientServices::Get()) {
        services->UpdateGui();
        services->VpnConnectCompleted();
    }
    mUdpBytesWritten = 0;
    mUdpBytesRead = 0;
    mTcpBytesWritten = 0;
    mTcpBytesRead = 0;
    logger.Write(Log::EVENT, "VpnSocket::ClientHandshakeComplete - %s -> %s - - %s -> %s\n",
                 mVpnLinkParams->myPrivateAddress.GetBlockString().c_str(),
                 mVpnLinkParams->remotePrivateAddress.GetBlockString().c_str(), GetLocalName().c_str(),
                 GetRemoteName().c_str());
    SslSocket::ClientHandshakeComplete();
}

bool VpnSocket::UsesRelay() const {
    if (!mVpnLinkParams->usingRelay) return false;
    const NatMode nat = mNatMode.load();
    return !((nat == NAT_BOTH_SIDES || nat == NAT_CALLER_PREFERRED) && mNatInfo.port != 0);
}

void VpnSocket::ReportConnectionFailure() {
    if ((mUsageFlags & VPN_CLIENT) == 0 || GetState() == SSL_SOCKET_READY) return;
    PrivateAddressManager* manager = PrivateAddressManager::GetExisting();
    if (manager == nullptr) return;
    const VpnLinkParams& link = *mVpnLinkParams;
    manager->DeleteInUseAddress(link.remotePrivateAddress.mAddress);
    if (VpnTunnelTable* tunnels = VpnTunnelTable::Get()) tunnels->VpnRefused(GetRemoteName(), VpnConnectionError::SystemError);
    TimeClass now;
    now.SetCurrentTime();
    SIEMlogger.Log(SIEM_Connection_Exception(
        link.uuid, now, GetOrganization(), link.myCommonName, link.myPrivateAddress.mAddress.GetStr(), link.remoteCommonName,
        link.remotePrivateAddress.mAddress.GetStr(), "0", UsesRelay(), now, VpnConnectionError::SystemError,
        VpnConnectionError::GetErrorCodeStr(VpnConnectionError::SystemError)));
}

void VpnSocket::ConnectionFailed() {
    ReportConnectionFailure();
    SslSocket::ConnectionFailed();
    const std::string method = methodName(__PRETTY_FUNCTION__);
    logger.Write(Log::EVENT, "%s", method.c_str());
    // A relay that cannot be reached makes the relay list suspect.
    IpDestination dialled;
    if ((mUsageFlags & VPN_ACCEPTED) == 0) GetPeer(dialled);
    if (VpnClientServices* services = VpnClientServices::Get()) services->ReloadRelays(dialled);
    logger.Write(Log::EVENT, "%s Relays reloading.", method.c_str());
}

void VpnSocket::ConnectionLost() {
    AppState::SetVpnUpdate(true);
    ReportConnectionFailure();
    SslSocket::ConnectionLost();
    logger.Write(Log::EVENT, "VpnSocket::ConnectionLost %p", static_cast<void*>(this));
}

void VpnSocket::SocketTimeout() {
    logger.Write(Log::ERR, "VpnSocket::SocketTimeout");
    SslSocket::SocketTimeout();
}

// ---------------------------------------------------------------------------------------------
// Closing

void VpnSocket::WriteCloseAudit(const std::string& text) const {
    TimeClass now;
    now.SetCurrentTime();
    AuditMessage("VpnConnect", now, GetLocalName(), GetRemoteName(), text).LogMessage(logger);
}

VpnSocket::CloseReason VpnSocket::GetCloseReason() const {
    if (mClosedBySource.load() || disconnectSent.load()) return {1, "closed by source"};
    if (mClosedByRemote.load()) return {2, "closed by remote side"};
    if (IsLastDataXferTimeOut()) return {3, "timed-out"};
    return {3, "closed or deleted"};
}

void VpnSocket::WriteConnectionClosedRecord() {
    const CloseReason reason = GetCloseReason();
    // The organisation as the periodic reports filled it in (empty before the first one).
    const RecordFields f = MakeRecordFields(GetOrganization());
    TimeClass now;
    now.SetCurrentTime();
    SIEMlogger.Log(SIEM_Connection_Closed(mVpnLinkParams->uuid, now, f.org, f.name, f.localIp, f.publicIp,
                                          f.sourceVpnIp, f.targetName, f.targetPublicIp, f.targetVpnIp, f.protocol,
                                          f.relay, f.relayIp, f.roundTripMs, f.keySize, f.uptime, f.sent, f.received,
                                          f.lastAccessed, reason.code, reason.text));
}

void VpnSocket::WriteCloseStatistics() {
    // The figures are taken before the statistics record, whose rate lines restart the samplers.
    const MetricsData::LinkFigures figures = GetLinkFigures();
    VpnAuditMessage(*this).LogMessage(auditLogger);
    MutexLocker lock(&MetricsData::gMetricsMutex);
    MetricsData::gCurrentMetrics.AddVpnStats(figures);
    MetricsData::IncrementMap(MetricsData::gCurrentMetrics.mVpnData.ClosedSockets, figures.uptimeSeconds);
}

void VpnSocket::CloseSocket() {
    if (mClosed.exchange(true)) return;
    WakeTableWaiters();
    mVpnLinkParams->SaveClosedVpnInfo();
    const std::string text = std::string("VPN Closed, ") +
                             (IsLastDataXferTimeOut() ? "timed-out, " : "closed or deleted, ") + "sent disconnect";
    logger.Write(Log::EVENT, "VpnSocket::CloseSocket() %s - %s %p", GetRemoteName().c_str(), text.c_str(),
                 static_cast<void*>(this));
    // The peer is told, and the link is not set up again.
    if (VpnTunnelTable* tunnels = VpnTunnelTable::Get()) tunnels->DeleteVpn(GetRemoteName(), true, true);
    WriteCloseAudit(text);
    WriteCloseStatistics();
    WriteConnectionClosedRecord();
    if (VpnClientServices* services = VpnClientServices::Get()) services->UpdateGui();
    SslSocket::CloseSocket();
}

void VpnSocket::CloseSocketNoSend() {
    if (mClosed.exchange(true)) return;
    WakeTableWaiters();
    WriteCloseAudit("VPN Closed, received Disonnect");
    WriteCloseStatistics();
    logger.Write(Log::EVENT, "VpnSocket::CloseSocketNoSend() %s %p", GetRemoteName().c_str(),
                 static_cast<void*>(this));
    if (mPeerDroppedTcp.load()) {
        DropSession();
        Socket::CloseTcpSocket();
        return;
    }
    if (VpnTunnelTable* tunnels = VpnTunnelTable::Get()) tunnels->DeleteVpn(GetRemoteName(), false, false);
    if (VpnClientServices* services = VpnClientServices::Get()) services->UpdateGui();
    SslSocket::CloseSocket();
}

void VpnSocket::Disconnect() {
    logger.Write(Log::EVENT, "VpnSocket::Disconnect: %s %p", GetRemoteName().c_str(), static_cast<void*>(this));
    mClosedByRemote = true;
    mPeerDroppedTcp = false;
    CloseSocketNoSend();
}

// ---------------------------------------------------------------------------------------------
// The UDP path

void VpnSocket::StartEnableUdpExceptions(int32_t delayMs) {
    GetInstance();
    auto* record = new EnableUdpExceptionsRecord{this, delayMs};
    auto* task = new RunFunctionThread(&Socket::EnableUdpExceptions, reinterpret_cast<char*>(record),
                                       "Socket::EnableUdpExceptions");
    task->Start(nullptr);
}

void VpnSocket::SetUdpFullyReady(bool ready) {
    logger.Write(Log::STATUS, "VpnSocket::SetUdpFullyReady called - mUdpConfirmed=[true], currentState=[%s] %s[%p]",
                 UdpStateToString(mUdpState.load()).c_str(), ready ? "newState=[UdpReady] " : "",
                 static_cast<void*>(this));
    socketUsage |= kUdpUseBits;
    mUdpConfirmed = true;
    if (ready) mUdpState = UdpReady;
}

bool VpnSocket::UseUdpSocket(int fd, uint16_t sourcePort, const tav::IPAddr& address, uint16_t port, NatMode mode) {
    mNatInfo.mode = mode;
    mNatInfo.address = address;
    mNatInfo.reserved = 0;
    mNatInfo.port = port;
    return Socket::UseUdpSocket(fd, sourcePort, address, port);
}

VpnSocket::ProbePlan VpnSocket::PlanProbe(int32_t ownSize, int32_t peerSize) {
    const int32_t known = std::min(ownSize, peerSize);
    if (known > 0) return {known, -200, 2};
    return {static_cast<int32_t>(UdpConnect::kDefaultMaxUdpSendSize), -100, 5};
}

void VpnSocket::SendUdpConnect() {
    GetInstance();
    auto* task = new RunFunctionThread(&VpnSocket::_SendUdpConnect, reinterpret_cast<char*>(this),
                                       "VpnSocket::_SendUdpConnect");
    task->Start(nullptr);
}

void VpnSocket::_SendUdpConnect(char* arg) {
    auto* socket = reinterpret_cast<VpnSocket*>(arg);
    if (socket == nullptr) return;
    const std::string method = "VpnSocket::_SendUdpConnect()";
    socket->mAwaitingUdpConnectAck = true;
    socket->mUdpConnectAckCondition.ResetSignals(~0u);
    const ProbePlan plan = PlanProbe(socket->mMaxUdpPayload.load(), socket->mPeerUdpSize.load());
    // Datagrams of the probe must not be fragmented on the way out, or every size would pass.
    {
        const int fd = socket->udpSockfd.load();
        const int pmtu = IP_PMTUDISC_DO;
        if (fd >= 0) ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
    }
    const IpDestination udp = socket->GetUdpDestination();
    logger.Write(Log::STATUS, "VpnSocket:SendUdpConnect: Starting Send: UsingUdp: %s %s -> %s port: %d to: %d",
                 TrueFalseText((socket->socketUsage.load() & kUdpUseBits) == kUdpUseBits),
                 socket->GetLocalName().c_str(), socket->GetRemoteName().c_str(), static_cast<int>(udp.mPort),
                 static_cast<int>(udp.mPort));
    const VpnLinkParams& link = *socket->mVpnLinkParams;
    int32_t size = plan.start;
    for (int pass = 1; pass <= plan.passes && socket->mAwaitingUdpConnectAck.load() && !socket->Closed(); ++pass) {
        if (size <= 0) break;
        const UdpConnect probe(link.myCommonName, link.myCookie, link.myCertId, link.remoteCommonName,
                               link.remoteCookie, static_cast<unsigned>(size));
        logger.Write(Log::EVENT, "%s %p -> Sending UdpConnect ack=[%s] _maxUdpSendSize=[%d]", method.c_str(),
                     static_cast<void*>(socket), TrueFalseText(probe.requestAck), static_cast<int>(size));
        for (int copy = 0; copy < 3; ++copy) {
            if (copy > 0) BaseThread::ThreadSleep(kProbeRepeatMs);
            socket->SendUdpAtSize(probe, static_cast<uint32_t>(size));
        }
        socket->AddConnectMessage(std::string("Sent ") + kOrdinals[(pass - 1) % 10] + " UdpConnect maxSize: " +
                                  std::to_string(size));
        BaseThread::ThreadSleep(kProbePassPauseMs);
        if (!socket->mAwaitingUdpConnectAck.load()) break;
        size += plan.step;
    }
    if (socket->mAwaitingUdpConnectAck.load() &&
        socket->mUdpConnectAckCondition.Wait(kUdpConnectAckWaitMs, kUdpConnectAckBit) == 0 &&
        socket->mAwaitingUdpConnectAck.load()) {
        logger.Write(Log::ERR, "VpnSocket::_SendUdpConnect: Timed out waiting for UdpConnectAck");
        socket->LogTlsFallback("no UdpConnectAck came back for the UdpConnect probes (" +
                               std::to_string(plan.start) + " bytes down) within " +
                               std::to_string(kUdpConnectAckWaitMs / 1000) +
                               " s (UDP blocked on the way, or the answers left the peer from another address)");
        socket->CloseUdpSocket();
        socket->mAwaitingUdpConnectAck = false;
    }
    BaseThread::ReleaseInstance(socket, "");
}

void VpnSocket::HandleUdpConnect(UdpConnect* connect) {
    if (connect == nullptr) return;
    AddConnectMessage("Recieved UdpConnect SendSize: " + std::to_string(connect->mMaxUdpSendSize));
    // Only this link's peer may open or confirm its UDP path.
    if (!FromThisLinksPeer(connect->myCommonName, connect->yourCommonName)) return;
    SslSocket::HandleUdpConnect(connect);
    if (!connect->requestAck) SetUdpFullyReady(false);
    AddConnectMessage("Sent UdpConnectAck");
}

void VpnSocket::HandleUdpConnectAck(UdpConnectAck* ack) {
    if (ack == nullptr) return;
    AddConnectMessage("Received UdpConnectAck SendSize: " + std::to_string(ack->mMaxUdpSendSize));
    if (!FromThisLinksPeer(ack->myCommonName, ack->yourCommonName)) return;
    SslSocket::HandleUdpConnectAck(ack);
    SetUdpFullyReady(true);
    if (ack->requestAck) AddConnectMessage("Sent UdpConnectAck SendSize: " + std::to_string(ack->mMaxUdpSendSize));
}

// ---------------------------------------------------------------------------------------------
// The relayed UDP path

VpnSocket::ProbePlan VpnSocket::PlanRelayProbe(int32_t ownSize, int32_t peerSize) {
    const int32_t known = std::min(ownSize, peerSize);
    if (known > 0) return {known, -200, 2};
    return {static_cast<int32_t>(OpenUdpRelay::kDefaultMaxUdpSendSize), -200, 3};
}

void VpnSocket::LogUdpSocketAddress(Log::LOG_LEVEL level, const char* prefix) const {
    const int fd = udpSockfd.load();
    const IpDestination destination = GetUdpDestination();
    if (fd == -1 || !destination.GetIp().IsValid()) {
        logger.Write(level, "%s - UDP socket not valid", prefix);
        return;
    }
    // The local port as the address family of the destination has it.
    int localPort = 0;
    const auto family = destination.GetIp().mFamily;
    if (family == tav::NetAddr::kFamilyIPv6 || family == tav::NetAddr::kFamilyIPv6Other) {
        sockaddr_in6 local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) localPort = ntohs(local.sin6_port);
    } else {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) localPort = ntohs(local.sin_port);
    }
    logger.Write(level, "%s %d -> %s @ %d", prefix, localPort, destination.GetIp().GetStr().c_str(),
                 static_cast<int>(destination.mPort));
}

void VpnSocket::SendOpenUdpRelay() {
    if (!mNewUdpRelaySocket.load() || !mVpnLinkParams) return;
    LogUdpSocketAddress(Log::EVENT, "SendOpenUdpRelay: ");
    GetInstance();
    auto* task = new RunFunctionThread(&VpnSocket::_SendOpenUdpRelay, reinterpret_cast<char*>(this),
                                       "VpnSocket::_SendOpenUdpRelay");
    task->Start(nullptr);
}

void VpnSocket::_SendOpenUdpRelay(char* arg) {
    auto* socket = reinterpret_cast<VpnSocket*>(arg);
    if (socket == nullptr) return;
    socket->mUdpState = SentOpenUdpRelay;
    auto opening = [socket] { return socket->mUdpState.load() == SentOpenUdpRelay && !socket->Closed(); };
    const ProbePlan plan = PlanRelayProbe(socket->mMaxUdpPayload.load(), socket->mPeerUdpSize.load());
    OpenUdpRelay open(*socket->mVpnLinkParams);
    int32_t size = plan.start;
    for (int pass = 0; pass < plan.passes && opening(); ++pass) {
        if (size <= 0) break;
        if (open.mMaxUdpSendSize != static_cast<uint32_t>(size)) {
            open.mMaxUdpSendSize = static_cast<uint32_t>(size);
            open.InitPadBytes();
        }
        // The datagram goes out whole at the size it probes (SendUdpAtSize raises the own
        // maximum for the send and puts it back).
        if (socket->mIsClient.load()) BaseThread::ThreadSleep(kRelayResendMs);
        socket->SendUdpAtSize(open, static_cast<uint32_t>(size));
        BaseThread::ThreadSleep(kRelayResendMs);
        if (socket->mUdpState.load() == SentOpenUdpRelay) socket->SendUdpAtSize(open, static_cast<uint32_t>(size));
        socket->AddConnectMessage(std::string("Sent ") + kOrdinals[pass % 10] + " OpenUdpRelay SendSize: " +
                                  std::to_string(size));
        logger.Write(Log::EVENT, "_SendOpenUdpRelay size:%d count: %d/%d udpState: %d vs %d", static_cast<int>(size),
                     pass, plan.passes, static_cast<int>(socket->mUdpState.load()), static_cast<int>(SentOpenUdpRelay));
        BaseThread::ThreadSleep(kRelayPassPauseMs);
        size += plan.step;
    }
    for (int step = 0; step < kRelayWaitSteps && opening(); ++step) {
        logger.Write(Log::INFO, "SendOpenUdpRelay - Waiting for  mUdpState of ReceivedUdpRelayReady or UdpReady");
        BaseThread::ThreadSleep(kRelayWaitStepMs);
    }
    if (opening()) {
        logger.Write(Log::ERR, "SendOpenUdpRelay - UdpRelay handshake timed out.");
        socket->LogTlsFallback("the relay never answered OpenUdpRelay with UdpRelayReady");
        socket->mUdpState = UdpFailed;
        socket->CloseUdpSocket();
    }
    BaseThread::ReleaseInstance(socket, "");
}

void VpnSocket::HandleUdpRelayReady(UdpRelayReady* ready, bool overTcp) {
    if (ready == nullptr) return;
    MutexLocker relayLock(&mUdpRelayMutex);
    AddConnectMessage("Received UdpRelayReady SendSize: " + std::to_string(ready->mMaxUdpSendSize));
    if (ready->GetType() != mtype::UdpRelayReady) return;
    // Only the relay speaks for the relay path, and only the link's UDP side reaches it: that
    // side takes datagrams from the endpoint it is connected to and no other. Over TCP the
    // message would come from whoever holds the other end of the connection (inside TLS, the
    // peer).
    if (overTcp) {
        logger.Write(Log::ERR, "HandleUdpRelayReady: from %s over TCP not taken", ready->myCommonName.c_str());
        return;
    }
    const auto udpSecs = static_cast<int>(udpTimeoutSecs.load());
    const auto tcpSecs = static_cast<int>(tcpTimeoutSecs.load());
    const UdpState state = mUdpState.load();
    const int32_t size = ready->mMaxUdpSendSize;
    if (!ready->mRequestAck) {
        if (state == UdpReady) {
            logger.Write(Log::DEBUG1, "HandleUdpRelayReady: called #3 mUdpState=%d", static_cast<int>(state));
            UpdateTimeOuts(udpSecs, tcpSecs);
            return;
        }
        logger.Write(Log::DEBUG1, "HandleUdpRelayReady: called #2 mUdpState=%d Max UDP Send Size=%d",
                     static_cast<int>(state), static_cast<int>(size));
        if (mPeerUdpSize.load() < size) {
            mMaxUdpPayload = size;
            mPeerUdpSize = size;
        }
        SetUdpFullyReady(true);
        UpdateTimeOuts(udpSecs, tcpSecs);
        return;
    }
    if (state != SentOpenUdpRelay && state != ReceivedUdpRelayReady) {
        logger.Write(Log::DEBUG1, "HandleUdpRelayReady: called #3 mUdpState=%d", static_cast<int>(state));
        UpdateTimeOuts(udpSecs, tcpSecs);
        return;
    }
    logger.Write(Log::DEBUG1, "HandleUdpRelayReady: called #1 mUdpState=%d", static_cast<int>(state));
    UpdateTimeOuts(udpSecs, tcpSecs);
    mUdpState = ReceivedUdpRelayReady;
    const UdpRelayReadyAck ack(mVpnLinkParams->myCommonName, size);
    logger.Write(Log::DEBUG1,
                 "HandleUdpRelayReady: called #1 mUdpState=%d - Sending UdpRelayReadyAck using their maxUdpSendSize of "
                 "%d vs ours of %d",
                 static_cast<int>(mUdpState.load()), static_cast<int>(size), static_cast<int>(mMaxUdpPayload.load()));
    BaseThread::ThreadSleep(kRelayAckDelayMs);
    // At the relay's size, in one datagram (the own maximum is raised for the send and put back).
    SendUdpAtSize(ack, static_cast<uint32_t>(size));
    AddConnectMessage("Sent UdpRelayReadyAck SendSize: " + std::to_string(size));
}

void VpnSocket::SendKeepAliveNow() {
    logger.Write(Log::EVENT, "VpnSocket::SendKeepAliveNow");
    {
        MutexLocker lock(&mKeepAliveMutex);
        mNextTcpKeepAlive = TimeClass(-1LL);
        mNextUdpKeepAlive = TimeClass(-1LL);
    }
    UpdateTimeOuts(static_cast<int>(udpTimeoutSecs.load()), static_cast<int>(tcpTimeoutSecs.load()));
    SslSocket::SendKeepAlive();
}

// ---------------------------------------------------------------------------------------------
// Time-outs and the ends of the two transports

TimeClass VpnSocket::Now() {
    if (Clock clock = sClock.load()) return clock();
    TimeClass now;
    now.SetCurrentTime();
    return now;
}

void VpnSocket::SetClock(Clock clock) { sClock.store(clock); }

void VpnSocket::TouchDataXfer() {
    const TimeClass now = Now();
    MutexLocker lock(&mTimesMutex);
    mLastDataXfer = now;
}

TimeClass VpnSocket::GetLastDataXfer() const {
    MutexLocker lock(&mTimesMutex);
    return mLastDataXfer;
}

bool VpnSocket::IsLastDataXferTimeOut() const {
    if (mVpnLinkParams->defaultForwardingVpn) return false;
    long long idle = 0;
    {
        const TimeClass now = Now();
        MutexLocker lock(&mTimesMutex);
        idle = now.mSeconds - mLastDataXfer.mSeconds;
    }
    const long long limit = mIdleTimeoutSecs.load();
    if (idle > limit) return true;
    const long long left = limit - idle;
    if (left <= kIdleWarningSecs) {
        const std::string when = "[" + std::to_string(left) + "]s";
        logger.Write(Log::INFO, "VpnSocket::IsLastDataXferTimeOut[%s] - VPN to [%s] will time out in %s",
                     GetLocalName().c_str(), GetRemoteName().c_str(), when.c_str());
    }
    return false;
}

void VpnSocket::WriteConnectedAudit(const std::string& text) const {
    AuditMessage("VpnConnect", Now(), GetLocalName(), GetRemoteName(), text).LogMessage(logger);
}

bool VpnSocket::CheckTimeout(bool closeSocket) {
    long long age = 0;
    {
        const TimeClass now = Now();
        MutexLocker lock(&mTimesMutex);
        age = now.mSeconds - mStartTime.mSeconds;
    }
    // The TCP side's state costs a system call, and this check runs on every turn of the
    // socket's thread: it is asked only when a step below depends on it.
    const bool late = age >= kDropTcpAfterSecs;
    const bool udpValid = late && UdpIsValid();
    const bool tcpValid = late && (udpValid || age <= kTcpConnectedAuditUntilSecs) && TcpIsValid();
    if (tcpValid && udpValid) {
        if (mUdpState.load() == UdpReady) {
            if ((mUsageFlags & VPN_CLIENT) != 0) {
                logger.Write(Log::EVENT,
                             "VpnSocket::CheckTimeout VPN is working over via UDP - Dropping TCP: mUdpBytesWritten: %d "
                             "mUdpBytesRead: %d",
                             static_cast<int>(mUdpBytesWritten.load()), static_cast<int>(mUdpBytesRead.load()));
                if (closeSocket) CloseTcpSocket();
                return false;
            }
            logger.Write(Log::STATUS,
                         "VpnSocket::CheckTimeout VPN is working over via UDP. Other side will close TCP if no longer "
                         "needed: mUdpBytesWritten: %d mUdpBytesRead: %d",
                         static_cast<int>(mUdpBytesWritten.load()), static_cast<int>(mUdpBytesRead.load()));
            WriteConnectedAudit("UDP VPN Connected");
        } else if (mUdpState.load() == ReceivedUdpRelayReady && !UdpConfirmed()) {
            logger.Write(Log::EVENT,
                         "VpnSocket::CheckTimeout UDP (Relay) Not Confirmed - Use TCP (Relay) Only: mUdpBytesWritten: "
                         "%d mUdpBytesRead: %d",
                         static_cast<int>(mUdpBytesWritten.load()), static_cast<int>(mUdpBytesRead.load()));
            mTcpOnly = true;
            LogTlsFallback("the relayed UDP path was never confirmed by the peer");
            _CloseUdpSocket();
            return false;
        }
    }
    if (tcpValid && age <= kTcpConnectedAuditUntilSecs)
        WriteConnectedAudit("TCP VPN Connected");
    if (IsLastDataXferTimeOut()) {
        if (closeSocket) CloseSocket();
        return true;
    }
    if (SslSocket::CheckTimeout(closeSocket)) {
        logger.Write(Log::EVENT, "SslSocket::CheckTimeout returned %s %p", "true", static_cast<void*>(this));
        return true;
    }
    return false;
}

int VpnSocket::SendEncryptedData(const unsigned char* data, unsigned long len, TransportMode mode, bool encapsulate,
                                 bool countsAsData) {
    if (countsAsData) TouchDataXfer();
    const TransportMode use = mode == TRANSPORT_UDP && UdpIsValid() ? TRANSPORT_UDP : TRANSPORT_TCP;
    return SslSocket::SendEncryptedData(data, len, use, encapsulate, true);
}

void VpnSocket::CloseTcpSocket() {
    if (mTcpClosed.exchange(true)) return;
    if (!mPeerDroppedTcp.load()) {
        const DisconnectTcp disconnect;
        for (int i = 0; i < kDisconnectTcpCopies; ++i) SendMessage(disconnect, TRANSPORT_UDP);
    }
    socketUsage &= static_cast<uint16_t>(~TCP_BITS);
    DropSession();
    mTcpCloseDone = true;
    _CloseTcpSocket();
    if ((socketUsage.load() & UDP_BITS) == UDP_BITS) {
        logger.Write(Log::EVENT, "VpnSocket::CloseTcpSocket(%p) - closed tcpSockfd, but keeping UDP fd %d up",
                     static_cast<void*>(this), udpSockfd.load());
        return;
    }
    logger.Write(Log::EVENT, "VpnSocket::CloseTcpSocket(%p) - SocketLost, both tcp and udp down",
                 static_cast<void*>(this));
    if (mIsClient.load())
        Reconnect(false);
    else
        SocketLost();
}

void VpnSocket::CloseAfterTcpException() {
    if (UdpConfirmed() && UdpIsValid()) {
        // What the peer sent ahead of the end of its TCP decides: a peer that goes away sends its
        // Disconnect over TLS before its connection ends (the link then closes as asked), one
        // that only drops TCP sends DisconnectTcp over UDP before it closes TCP (the TCP side is
        // then closed as asked). Both may be waiting unread when the reset is found.
        ReadWhatArrived();
        if (mClosed.load() || mTcpClosed.load()) return;
        // Neither has arrived (the copies over UDP can be late or lost): the link stays on UDP,
        // and a peer that is gone leaves its keep-alives unanswered until the UDP deadline ends it.
        logger.Write(Log::EVENT, "VpnSocket::CloseAfterTcpException(%p) - TCP lost, the link goes on over UDP fd %d",
                     static_cast<void*>(this), udpSockfd.load());
        // The reset came from the peer's end: nothing is sent back over UDP for it.
        mPeerDroppedTcp = true;
        CloseTcpSocket();
        return;
    }
    SslSocket::CloseAfterTcpException();
}

void VpnSocket::CloseUdpSocket() {
    logger.Write(Log::EVENT, "VpnSocket::CloseUdpSocket %s -> %s", GetLocalName().c_str(), GetRemoteName().c_str());
    // A link that goes on without its UDP side says so (once; a more telling reason given
    // before this, by the probe or the relay path, stands).
    if (!mClosed.load() && GetState() == SSL_SOCKET_READY && udpSockfd.load() != -1 && TcpIsValid())
        LogTlsFallback(TimeClass(0LL) > GetUdpDeadline()
                           ? "its UDP side was closed: nothing came from the peer over UDP within " +
                                 std::to_string(udpTimeoutSecs.load()) + " s"
                           : "its UDP side was closed after a failed send over UDP");
    mVpnLinkParams->SaveClosedVpnInfo();
    Socket::CloseUdpSocket();
}

void VpnSocket::SocketLost() {
    if (!mStopRequested.load()) {
        AppState::SetVpnUpdate(true);
        VpnAlertMessage::AddAlert(SecureName(GetLocalName()), SecureName(GetRemoteName()), "VPN Socket Lost");
        WriteConnectedAudit("VPN Socket Lost");
    }
    if (!mReconnect.load()) mLost = true;
    if (mClosed.load()) {
        // Closed by the peer's DisconnectTcp while its UDP side went on: with both sides gone
        // now, the link itself is released (thread, descriptors, references).
        if (tcpSockfd.load() == -1 && udpSockfd.load() == -1) {
            if (VpnTunnelTable* tunnels = VpnTunnelTable::Get()) tunnels->DeleteVpn(GetRemoteName(), false, true);
            SslSocket::CloseSocket();
        }
        return;
    }
    CloseSocket();
}

void VpnSocket::PutSetupParameters(uint16_t keyLength, uint32_t hashAlgorithm, uint32_t ownMaxUdp,
                                   uint32_t peerMaxUdp) {
    mKeyLength = keyLength;
    mHashAlgorithm = hashAlgorithm;
    if (ownMaxUdp != 0) mMaxUdpPayload = static_cast<int32_t>(ownMaxUdp);
    if (peerMaxUdp != 0) mPeerUdpSize = static_cast<int32_t>(peerMaxUdp);
}

void VpnSocket::PutNatInfo(const NatInfo& info) {
    mNatInfo = info;
    mNatMode = info.mode;
}

// ---------------------------------------------------------------------------------------------
// Statistics

void VpnSocket::IncrementUdpBytesWritten(uint64_t n) {
    SslSocket::IncrementUdpBytesWritten(n);
    mRateInfo.udpWritten.Update(mUdpBytesWritten.load(), Now());
}

void VpnSocket::IncrementUdpBytesRead(uint64_t n) {
    SslSocket::IncrementUdpBytesRead(n);
    // Within a turn of reading (this socket's thread) the rate is sampled at the turn's end.
    if (mReceiveTurn) {
        mTurnRateDue = true;
        return;
    }
    mRateInfo.udpRead.Update(mUdpBytesRead.load(), Now());
}

void VpnSocket::IncrementTcpBytesWritten(uint64_t n) {
    SslSocket::IncrementTcpBytesWritten(n);
    mRateInfo.tcpWritten.Update(mTcpBytesWritten.load(), Now());
}

void VpnSocket::IncrementTcpBytesRead(uint64_t n) {
    SslSocket::IncrementTcpBytesRead(n);
    mRateInfo.tcpRead.Update(mTcpBytesRead.load(), Now());
}

std::string VpnSocket::MakeRateStr(uint64_t bytesPerSecond) {
    const unsigned long long v = bytesPerSecond;
    char text[64];
    if (v < 2001)
        std::snprintf(text, sizeof text, "%llu B/s", v);
    else if (v <= 2000000)
        std::snprintf(text, sizeof text, "%llu.%02llu kB/s", v / 1000, (v % 1000) / 10);
    else
        std::snprintf(text, sizeof text, "%llu.%02llu MB/s", v / 1000000, (v % 1000000) / 10000);
    return text;
}

namespace {

void RatesStr(ChannelRateInfo& read, ChannelRateInfo& written, std::string& receive, std::string& send) {
    receive = "Receive Rates: - Peak: " + VpnSocket::MakeRateStr(read.GetPeak()) +
              " Ave: " + VpnSocket::MakeRateStr(read.GetAverage());
    send = "Send Rates - Peak: " + VpnSocket::MakeRateStr(written.GetPeak()) +
           " Ave:: " + VpnSocket::MakeRateStr(written.GetAverage());
    written.Reset();
    read.Reset();
}

}  // namespace

void VpnSocket::GetUdpRatesStr(std::string& receive, std::string& send) const {
    RatesStr(mRateInfo.udpRead, mRateInfo.udpWritten, receive, send);
}

void VpnSocket::GetTcpRatesStr(std::string& receive, std::string& send) const {
    RatesStr(mRateInfo.tcpRead, mRateInfo.tcpWritten, receive, send);
}

MetricsData::LinkFigures VpnSocket::GetLinkFigures() const {
    MetricsData::LinkFigures figures;
    const long long uptime = GetUptime();
    figures.uptimeSeconds = uptime > 0 ? static_cast<uint32_t>(uptime) : 0;
    const long long rttMs = GetLastRoundTripMs();
    figures.rtt.mSeconds = rttMs / 1000;
    figures.rtt.mMicroseconds = (rttMs % 1000) * 1000;
    figures.socketUsage = socketUsage.load();
    figures.natMode = static_cast<int>(mNatMode.load());
    figures.usingRelay = mVpnLinkParams->usingRelay;
    figures.udpReceive = {mRateInfo.udpRead.GetPeak(), mRateInfo.udpRead.GetAverage()};
    figures.udpSend = {mRateInfo.udpWritten.GetPeak(), mRateInfo.udpWritten.GetAverage()};
    figures.tcpReceive = {mRateInfo.tcpRead.GetPeak(), mRateInfo.tcpRead.GetAverage()};
    figures.tcpSend = {mRateInfo.tcpWritten.GetPeak(), mRateInfo.tcpWritten.GetAverage()};
    return figures;
}

Mutex& VpnSocket::ReportVpnClosedMutex() {
    static Mutex* mutex = new Mutex();
    return *mutex;
}

void VpnSocket::SetReportVpnClosedCallback(ReportVpnClosedCallback callback) {
    MutexLocker lock(&ReportVpnClosedMutex());
    sReportVpnClosedCallback = callback;
}

void VpnSocket::ReportVpnClosed() {
    MutexLocker lock(&ReportVpnClosedMutex());
    if (sReportVpnClosedCallback == nullptr) return;
    const long long uptime = GetUptime();
    sReportVpnClosedCallback(SecureName(GetRemoteName()), uptime > 0 ? static_cast<unsigned int>(uptime) : 0u);
}
