#pragma once
// VpnSocket: one VPN link to one peer. A secure link that first runs a short exchange of plain
// framed messages over TCP (RequestConnect / ConnectOK, or RequestRelay / RelayAt through a
// relay), then a mutually authenticated TLS handshake on the same TCP connection.
//
// Roles, fixed at construction by the mode bits of the usage word:
//   VPN_CLIENT (0x100)   dials, sends RequestConnect, is the TLS client (usage 0x101);
//   VPN_ACCEPTED (0x200) made by the VPN listener, waits for RequestConnect, finds its link by
//                        the cookie in it, answers ConnectOK, is the TLS server (usage 0x202);
//   VPN_RELAY (0x400)    dials a relay, sends RequestRelay, then waits like an accepted socket
//                        (usage 0x402).
// Before TLS the state word holds one of the three VPN_AWAITING_* states; from the end of the
// handshake it is SSL_SOCKET_READY.
//
// Once ready the link carries the peers' IP packets: those of the peer go, checked by the
// link's port filter, to the tunnel table's device; the interceptor sends ours through the link
// (InterceptLink): as encrypted datagrams once the UDP path is confirmed, else inside TLS. The
// link offers itself to the tunnel table when its handshake completes and is deleted from it
// when it closes.
//
// Threads: messages are handled on the link's own thread, one at a time; PutConnectionSocket,
// CheckSourcePort and the send paths may be called from other threads.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "ChannelRateInfo.h"
#include "IPAddr.h"
#include "InterceptLink.h"
#include "Log.h"
#include "MetricsData.h"
#include "Mutex.h"
#include "SecureNamePair.h"
#include "TimeClass.h"
#include "VpnLinkParams.h"

class AuditMessage;
class BaseThread;
class Binary;
class EncapsulatedBinary;
class ConnectOK;
class HwAddrCheck;
class NewVpnNamePair;
class NewVpnNamePairReply;
class NewVpnSource;
class ReleasableCondition;
class SignedMessage;
class UdpConnect;
class UdpConnectAck;
class UdpRelayReady;
class RelayAt;
class RequestConnect;
class SecureName;
class SslMessage;

class VpnTunnelTable;

class VpnSocket : public InterceptLink {
public:
    // Mode bits of the usage word.
    static constexpr int VPN_CLIENT = 0x100;
    static constexpr int VPN_ACCEPTED = 0x200;
    static constexpr int VPN_RELAY = 0x400;

    // States before TLS (beside the secure link's own).
    static constexpr int VPN_AWAITING_RELAY_AT = 101;
    static constexpr int VPN_AWAITING_REQUEST_CONNECT = 102;
    static constexpr int VPN_AWAITING_CONNECT_OK = 103;

    static constexpr int32_t kIdleTimeoutSecs = 300;
    static constexpr int32_t kCloudIdleTimeoutSecs = 1800;
    // How long a link whose handshake is complete waits for its pair's host route (a route
    // tool run of the set-up, normally milliseconds) before it offers itself all the same.
    static constexpr unsigned kPairRouteWaitMs = 5000;
    // How long, once the pair's host route is there, a packet the peer sent waits for the
    // tunnel table to take the link (the table's update loop adds what was offered, normally
    // within a millisecond) before it is handed in all the same.
    static constexpr unsigned kTunnelTableWaitMs = 1000;
    static constexpr unsigned int kDelayedCheckTimeoutMs = 7000;
    static constexpr unsigned int kDelayedCheckStepMs = 100;

    enum NatMode : uint32_t {
        NAT_NOT_SUPORTED = 0,
        NAT_BOTH_SIDES = 1,
        NAT_CALLER_SIDE_ONLY = 2,
        NAT_RESPONDER_SIDE_ONLY = 3,
        NAT_CALLER_PREFERRED = 4,
    };

    enum UdpState : uint32_t {
        CreatedSocket = 1,
        SentOpenUdpRelay = 2,
        ReceivedUdpRelayReady = 3,
        UdpReady = 4,
        UdpFailed = 5,
    };

    // The peer's NAT-mapped UDP endpoint and the traversal mode.
    struct NatInfo {
        NatMode mode = NAT_NOT_SUPORTED;
        tav::IPAddr address;
        uint16_t reserved = 0;
        uint16_t port = 0;
    };

    // The rates of the link's traffic, in this order: UDP written, UDP read, TCP written, TCP
    // read.
    struct VpnRateInfo {
        ChannelRateInfo udpWritten;
        ChannelRateInfo udpRead;
        ChannelRateInfo tcpWritten;
        ChannelRateInfo tcpRead;
    };

    // Told of a closed link: its remote name and up time in seconds.
    using ReportVpnClosedCallback = void (*)(const SecureName& remote, unsigned int uptimeSeconds);

    // The accepted socket (usage 0x202, empty link parameters).
    explicit VpnSocket(bool useThreadPool);
    // The client (mode 0x100) or relay (mode 0x400) socket of the link `params`. The port is
    // not used.
    VpnSocket(bool useThreadPool, const VpnLinkParams& params, int mode, uint16_t port, bool tcpOnly,
              NatMode natMode);
    ~VpnSocket() override;

    static std::string NatModeToString(NatMode mode);
    static std::string UdpStateToString(UdpState state);

    // --- Overrides of the secure link ---
    std::string GetMyClassName() const override;  // "VpnSocket"
    std::string GetStateStr() const override;
    bool SendMessage(const BaseMessage& m, TransportMode mode) override;
    using SslSocket::SendMessage;
    bool Send(const Binary& packed, TransportMode mode) override;
    using SslSocket::Send;
    int ReadTcp(unsigned char* buffer, int size, int flags) override;
    void HandleMessage(BaseMessage* message, bool overTcp) override;
    void HandleDecryptedMessage(BaseMessage* message, bool overTcp) override;
    void HandleRaw(const char* data, int len, bool overTcp) override;
    void ProcessIncomingDataPackets() override;
    // The packets of one turn go to the tunnel device as one write batch.
    void ReceiveBatchBegin() override;
    void ReceiveBatchEnd() override;
    bool Connect(const tav::IPAddr& address, uint16_t tcpPort, uint16_t localUdpPort,
                 uint16_t remoteUdpPort) override;
    bool Connect(const tav::IPAddr& address, uint16_t tcpPort) override;
    bool Connect(const IpDestination& destination) override;
    using Socket::Connect;
    bool ConnectionFormed() override;
    void ConnectionFailed() override;
    void ConnectionLost() override;
    void SocketTimeout() override;
    void ServerHandshakeComplete() override;
    void ClientHandshakeComplete() override;
    // Waits (bounded) until the host route to the peer's private address, which the set-up made
    // on another thread, is there.
    void WaitForPairRoute();
    // Waits (bounded) until the tunnel table holds this link, after its pair's host route: what
    // the peer sends is handed in only then, so that the device's answer to it finds the link
    // and is not dropped as a packet for a peer without one. Waits once per link.
    void WaitForTunnelTable();
    // Offers the link to the tunnel table once the pair's host route is there: at once when it
    // is, else from a task that waits for it, so that the link's own thread goes on reading and
    // answering the peer (its keys, its keep-alive) while the route tool runs.
    void OfferWhenPairRouteIsMade();
    // The task's body; arg is the socket with one reference.
    static void _OfferAfterPairRoute(char* arg);
    void CloseSocket() override;
    void Disconnect() override;
    bool CheckTimeout(bool closeSocket) override;
    void CloseTcpSocket() override;
    void CloseUdpSocket() override;
    void SocketLost() override;
    // An error on the TCP descriptor (the peer's reset, which may overtake its DisconnectTcp
    // over UDP) ends only the TCP side while the UDP path is confirmed: the link goes on over
    // UDP as after a framed DisconnectTcp. Without it, the link closes as a whole.
    void CloseAfterTcpException() override;
    int SendEncryptedData(const unsigned char* data, unsigned long len, TransportMode mode, bool encapsulate,
                          bool countsAsData) override;
    using SslSocket::SendEncryptedData;
    void SendUdpConnect() override;
    void HandleUdpConnect(UdpConnect* connect) override;
    void HandleUdpConnectAck(UdpConnectAck* ack) override;
    // Opens the relay's UDP path: starts the one-shot task "VpnSocket::_SendOpenUdpRelay" when
    // the link uses the relay's new UDP relay port (mNewUdpRelaySocket).
    void SendOpenUdpRelay();
    // The relay's answer to OpenUdpRelay. It counts only when it came over the link's UDP side,
    // which takes datagrams from the relay endpoint it is connected to and no other; one asking
    // for an acknowledgement is answered with UdpRelayReadyAck while the relay path is being
    // opened, one that does not confirms the UDP path.
    void HandleUdpRelayReady(UdpRelayReady* ready, bool overTcp);
    // Each count also feeds the rate of its direction and transport.
    void IncrementUdpBytesWritten(uint64_t n) override;
    void IncrementUdpBytesRead(uint64_t n) override;
    void IncrementTcpBytesWritten(uint64_t n) override;
    void IncrementTcpBytesRead(uint64_t n) override;
    // Each whole record of the UDP stream that is marked as cipher text (a peer's packet).
    void HandleRawData(EncapsulatedBinary& stream) override;
    using SslSocket::HandleRawData;

    // --- What the tunnel table needs of a link ---
    VpnLinkParams* GetVpnLinkParams() const override { return mVpnLinkParams.get(); }
    bool IsUdpFullyReady() const override { return UdpConfirmed(); }
    void SetLastSendTime() override;
    void SendVpnState(bool up, int reason) override;
    // The tunnel table took the link: wakes what waits in WaitForTunnelTable.
    void TableReached();
    // The link closed: what waits in WaitForTunnelTable stops waiting.
    void WakeTableWaiters();
    bool IsLastDataXferTimeOut() override;
    // The periodic report of the link: a link that is neither TCP- nor UDP-valid at its first
    // report kConnectMessagesAuditMs or more after construction has its set-up steps written to
    // the audit log (once per link); then the SIEM "connection_status" record.
    void Audit() override;
    void GetConnectMessages(std::vector<AuditMessage>& out) override;
    void AddConnectMessage(const AuditMessage& message) override;
    void UpdateVpnPortAccess(const SecureName& local, const SecureName& remote) override;
    // Calls the closed-link hook, when one is set, with the remote name and the up time.
    void ReportVpnClosed() override;

    // --- Name pairs: one link carries every (local name, remote name) pair of the two devices ---
    // A pair this side asked for is asked again only once more than this many whole seconds
    // have passed; its reply counts while at most kNamePairReplySecs have passed; the peer's
    // NewVpnSource for it waits until more than kNewSourceBlockSecs have passed.
    static constexpr long long kNamePairResendAfterSecs = 7;
    static constexpr long long kNamePairReplySecs = 8;
    static constexpr long long kNewSourceBlockSecs = 8;
    // A request or reply over UDP goes this many times (datagrams may be lost).
    static constexpr int kNamePairUdpCopies = 3;
    // The bit a waiting caller's condition is signalled with.
    static constexpr unsigned int kNamePairAnsweredBit = 1;
    // Asks the peer to carry (local, remote) on this link. The condition, when given, is
    // signalled once the answer has been handled, or at once when nothing is sent. A caller
    // asking for a pair that already has a waiter is released with it. Any thread.
    void RequestNamePairChange(const SecureName& local, const SecureName& remote,
                               ReleasableCondition* condition) override;
    // The peer's requests and answers (the link's thread). Each counts only when its signature
    // was verified for the name it gives (the new source; the new destination for a reply).
    virtual void HandleNewVpnSource(NewVpnSource* request, bool overTcp);
    virtual void HandleNewVpnNamePair(NewVpnNamePair* request, bool overTcp);
    virtual void HandleNewVpnNamePairReply(NewVpnNamePairReply* reply, bool overTcp);
    // Releases the callers waiting for the pair.
    void CheckNewNamePairConditions(const SecureNamePair& pair);
    // For the tests: the pair's time of request or grant, and the number of waiting callers.
    bool GetNamePairTime(const SecureNamePair& pair, TimeClass& out) const;
    std::size_t NamePairWaiters() const;

    // --- Its own operations ---
    virtual void StartConnect();
    virtual void CloseSocketNoSend();
    // The keep-alives of both transports go out now.
    virtual void SendKeepAliveNow();
    void PutConnectionSocket(Socket* socket);
    // Set by the set-up handshake before the link connects: the cipher parameters agreed, the
    // largest datagrams of both sides (0: not measured) and the peer's NAT-mapped endpoint.
    void PutSetupParameters(uint16_t keyLength, uint32_t hashAlgorithm, uint32_t ownMaxUdp, uint32_t peerMaxUdp);
    void PutNatInfo(const NatInfo& info);
    // Dialling side, called by the set-up handshake once it has set the link's fields and before
    // it lets the exchange go on (UdpSetupPlaced): packs and signs the RequestConnect from the
    // fields as they stand, so that the signing runs while the TCP connection is being made.
    // StartConnect sends that block only when the request it builds then has the same fields;
    // otherwise it signs the request of the moment, as without this call.
    void PrepareRequestConnect();
    // The UDP path is confirmed end to end: both UDP-use bits on; with ready, UdpReady.
    void SetUdpFullyReady(bool ready);
    // Adopts a bound UDP descriptor and points it at the peer's (NAT-mapped) endpoint.
    virtual bool UseUdpSocket(int fd, uint16_t sourcePort, const tav::IPAddr& address, uint16_t port, NatMode mode);
    using Socket::UseUdpSocket;
    void HandleRequestConnect(RequestConnect* request);
    void HandleConnectOK(ConnectOK* ok);
    void HandleRelayAt(RelayAt* relayAt);
    // Corrects the relay's address and TCP port in relayAt to those this socket is connected to.
    void CheckRelayAtParameters(RelayAt* relayAt);
    void AddConnectMessage(const std::string& text);
    std::vector<AuditMessage> GetConnectMessages() const;
    // The set-up steps between "---- Begin ----" and "----- End -----", as one entry of `log`,
    // when there is at least one and the log writes AUDIT lines.
    void LogConnectMessages(Log& log) const;
    // The organisation text of the link's records; empty until the first report.
    std::string GetOrganization() const;

    // --- Statistics ---
    // A rate as text: "1999 B/s", "12.34 kB/s", "3.45 MB/s".
    static std::string MakeRateStr(uint64_t bytesPerSecond);
    // The receive and send rate lines of the transport; the peaks and means of both of its
    // directions then start again.
    void GetUdpRatesStr(std::string& receive, std::string& send) const;
    void GetTcpRatesStr(std::string& receive, std::string& send) const;
    const VpnRateInfo& GetRateInfo() const { return mRateInfo; }
    // What the usage metrics take of the link at this moment.
    MetricsData::LinkFigures GetLinkFigures() const;
    static void SetReportVpnClosedCallback(ReportVpnClosedCallback callback);

    // --- Read by the tests and the reports ---
    // Why the link closed, as its close records give it: 1 "closed by source" (this end told
    // the peer), 2 "closed by remote side", 3 "timed-out" (idle), else 3 "closed or deleted".
    struct CloseReason {
        int code;
        std::string text;
    };
    CloseReason GetCloseReason() const;
    int GetMode() const { return mUsageFlags; }
    VpnLinkParams& LinkParamsOfVpn() { return *mVpnLinkParams; }
    NatMode GetNatMode() const { return mNatMode.load(); }
    // The peer's NAT-mapped endpoint as the set-up left it.
    NatInfo GetNatInfo() const { return mNatInfo; }
    // When data was last sent or received on the link.
    TimeClass GetLastDataXfer() const;
    UdpState GetUdpState() const { return mUdpState.load(); }
    bool TcpOnly() const { return mTcpOnly.load(); }
    bool Closed() const { return mClosed.load(); }
    bool ClosedByRemote() const { return mClosedByRemote.load(); }
    bool PeerDroppedTcp() const { return mPeerDroppedTcp.load(); }
    int32_t IdleTimeoutSecs() const { return mIdleTimeoutSecs.load(); }

    // The one-shot check some seconds after construction; arg is the socket with one reference.
    static void DelayedCheckTimeout(char* arg);
    // The size probe of the direct UDP path; arg is the socket with one reference.
    static void _SendUdpConnect(char* arg);
    // The probe's plan: first size, step and number of passes for the known sizes.
    struct ProbePlan {
        int32_t start;
        int32_t step;
        int passes;
    };
    static ProbePlan PlanProbe(int32_t ownSize, int32_t peerSize);
    // The opening of the relay's UDP path; arg is the socket with one reference.
    static void _SendOpenUdpRelay(char* arg);
    // Its plan: the known size and 200 less, or with none known 1450, 1250 and 1050.
    static ProbePlan PlanRelayProbe(int32_t ownSize, int32_t peerSize);
    // The UDP side at `level`: "<prefix> <local port> -> <destination> @ <port>", or
    // "<prefix> - UDP socket not valid" without a descriptor or a valid destination.
    void LogUdpSocketAddress(Log::LOG_LEVEL level, const char* prefix) const;

    // The idle limit is passed (strictly more whole seconds since the last data than the limit);
    // the last minute before it is logged.
    bool IsLastDataXferTimeOut() const;
    // The clock of the idle and start times; tests set their own (null: the system clock).
    using Clock = TimeClass (*)();
    static TimeClass Now();
    static void SetClock(Clock clock);
    // More undecryptable records than this in a row end the link.
    static constexpr uint32_t kMaxDecryptFailures = 20;
    static constexpr long long kDropTcpAfterSecs = 21;
    static constexpr long long kTcpConnectedAuditUntilSecs = 29;
    static constexpr int kDisconnectTcpCopies = 3;
    static constexpr long long kIdleWarningSecs = 59;
    static constexpr unsigned int kUdpConnectAckWaitMs = 10000;
    static constexpr unsigned int kProbeRepeatMs = 50;
    static constexpr unsigned int kProbePassPauseMs = 200;
    // The relay path's opening: a dialled socket waits before each pass; each size goes out
    // twice this far apart; passes are kRelayPassPauseMs apart; then the answer is awaited in
    // kRelayWaitSteps steps.
    static constexpr unsigned int kRelayResendMs = 200;
    static constexpr unsigned int kRelayPassPauseMs = 400;
    static constexpr unsigned int kRelayWaitStepMs = 250;
    static constexpr int kRelayWaitSteps = 20;
    // UdpRelayReadyAck leaves this long after the UdpRelayReady it answers.
    static constexpr unsigned int kRelayAckDelayMs = 100;
    static constexpr int32_t kEnableUdpExceptionsServerMs = 30000;
    static constexpr int32_t kEnableUdpExceptionsClientMs = 5000;
    static constexpr long long kConnectMessagesAuditMs = 6000;

    // Set right after construction by the handshake handler (see the relay rules).
    std::atomic<bool> mNewUdpRelaySocket{false};
    std::atomic<bool> mClosedBySource{false};

    // --- A peer that may have started afresh (the connect server's word) ---
    // Keep-alives go out on both transports now (kPeerCheckSends times within kPeerCheckMs);
    // when neither a keep-alive nor an answer to one comes back over the link in that time, the
    // link is lost (SocketLost), so that the next lookup of the peer builds a new one. A check
    // already running is not started twice. Any thread; the one-shot task
    // "VpnSocket::CheckPeerAlive" holds a reference to the link.
    void CheckPeerAlive() override;
    static constexpr unsigned int kPeerCheckMs = 600;
    static constexpr unsigned int kPeerCheckSends = 3;
    static constexpr unsigned int kPeerCheckStepMs = 20;
    static void _CheckPeerAlive(char* arg);
    // Keep-alives and their answers that came over the link (inside TLS or under its keys).
    std::atomic<uint32_t> mKeepAlivesReceived{0};
    std::atomic<bool> mPeerCheckRunning{false};

protected:
    bool InPreTlsState() const;
    // A dialled link that failed or was lost before it was ready: its in-use address is freed,
    // the name lookups waiting for it are refused (error 4) and a SIEM record is written.
    void ReportConnectionFailure();
    // The link runs through a relay (not through a NAT-traversed direct path).
    bool UsesRelay() const;
    // The SIEM "connection_closed" record of a close.
    void WriteConnectionClosedRecord();
    // The close records of both close paths: the audit line with `text`.
    void WriteCloseAudit(const std::string& text) const;
    // Answers a HwAddrCheck whose signature holds and whose recipient is this link's own name.
    void HandleHwAddrCheck(HwAddrCheck* check);
    // A peer's packet from the UDP stream: the next whole cipher record is taken out of the
    // stream, opened and, when the port filter passes it, written to the tunnel device.
    // Records that do not open count towards kMaxDecryptFailures. Within a turn of reading
    // (ReceiveBatchBegin to ReceiveBatchEnd) the record is copied out and waits in mInbound,
    // to be opened with the turn's others; each then takes exactly the single road's steps.
    virtual void HandleVpnPayload(EncapsulatedBinary& stream);
    // A peer's packet carried in an SslMessage inside TLS (or in an encrypted envelope).
    virtual void HandleVpnPayload(SslMessage* message, bool overTcp);
    // A framed SslMessage over UDP: an encrypted record holding a message of the link.
    void HandleUdpRecord(SslMessage* message);
    // Hands a packet that passed the port filter to the tunnel table (which frees it).
    void DeliverPacket(Binary* packet, bool hasHeader);
    // Opens the records that wait in mInbound, in the order they came, and delivers their
    // packets; the socket's thread alone.
    void OpenInbound();
    // The dispatch of a ready link shared by the framed and the enveloped paths; true when
    // the message was handed on (and deleted by its receiver).
    bool DispatchReady(BaseMessage* message, bool overTcp, bool enveloped);

    BaseThread* mConnectionSocket = nullptr;
    Mutex mConnectionSocketMutex;
    // The link's own record; the secure link's LinkParams mirrors its names.
    std::unique_ptr<VpnLinkParams> mVpnLinkParams;
    NatInfo mNatInfo;
    std::atomic<NatMode> mNatMode{NAT_NOT_SUPORTED};
    mutable Mutex mTimesMutex;  // guards mStartTime and mLastDataXfer
    TimeClass mStartTime;
    TimeClass mLastDataXfer;
    std::atomic<int32_t> mIdleTimeoutSecs{kIdleTimeoutSecs};
    std::atomic<bool> mClosed{false};
    // Set once the pair's host route was waited for: until then a packet the peer sends waits
    // for the route before it is handed in.
    std::atomic<bool> mPairRouteWaited{false};
    // Set when the first wait for the table ends (the table took the link, the wait ran out or
    // the link closed): from then on nothing waits for the table.
    std::atomic<bool> mTableWaited{false};
    // Set as the handshake completes, before the first key leaves: the link is to be offered to
    // the tunnel table, so what the peer sends from then on waits for the table. A link never
    // offered has no table to wait for.
    std::atomic<bool> mOfferDue{false};
    std::mutex mTableMutex;  // guards mInTable and mTableCondition's waits
    std::condition_variable mTableCondition;
    bool mInTable = false;
    std::atomic<bool> mClosedByRemote{false};
    Mutex mUdpRelayMutex;
    std::atomic<bool> mPeerDroppedTcp{false};
    std::atomic<bool> mTcpClosed{false};
    std::atomic<UdpState> mUdpState{CreatedSocket};
    mutable Mutex mConnectMessagesMutex;  // also guards mConnectMessagesLogged
    bool mConnectMessagesLogged = false;
    mutable Mutex mOrganizationMutex;  // guards mVpnLinkParams->organization
    std::atomic<bool> mTcpOnly{false};
    // The TLS context built while the peer answers RequestConnect: 1 built, 0 not (yet) built.
    std::atomic<int> mContextReady{0};
    std::atomic<uint32_t> mDecryptFailures{0};
    // The table whose ingest batch this socket's thread opened for the turn, so that the same
    // one is closed (the registered table may change meanwhile); the socket's thread alone.
    VpnTunnelTable* mBatchTable = nullptr;
    // The records of the turn that wait to be opened together (OpenInbound): at the turn's end,
    // before any other message of the link is handled, or when it is full. Made at the first
    // record, its buffers kept for the link's life; the socket's thread alone.
    struct InboundRecords;
    std::unique_ptr<InboundRecords> mInbound;
    bool mReceiveTurn = false;  // between ReceiveBatchBegin and ReceiveBatchEnd
    // Within a turn the first record re-arms the UDP deadline and the rest leave it to the
    // turn's end; bytes read within a turn are sampled into the read rate at its end. Each clock
    // read and lock of these, made for every record of a bulk stream, cost the link's thread
    // several per cent. The socket's thread alone.
    bool mTurnRearmed = false;      // a record of this turn re-armed the UDP deadline
    bool mTurnRearmDue = false;     // later records of the turn came: re-arm at its end
    bool mTurnRateDue = false;      // bytes were read in the turn: sample the rate at its end
    mutable VpnRateInfo mRateInfo;

    // What the name pairs ask of client services; tests put their own in place.
    virtual bool IsAnIdentity(const SecureName& name);
    virtual bool ConnectionAllowed(const SecureName& local, const SecureName& remote, bool allowBypass);
    virtual bool IsMyPeer(const SecureName& local, const SecureName& remote);
    virtual void UpdateGui();
    // The message's one signature was verified (by the decoder) and is by `name`.
    static bool SignedFor(const SignedMessage& message, const SecureName& name);
    // Sends a request: over UDP kNamePairUdpCopies times once the UDP path is ready, else once
    // over TCP. A reply: once over TCP when the request came over TCP, else over UDP as above.
    void SendNamePairMessage(const BaseMessage& message, bool overTcp);
    // Makes the link's own and remote names those of the pair (either may be left empty).
    void PutNamePairNames(const SecureName& local, const SecureName& remote);
    // Whole seconds from t to now, as the clock's seconds count them.
    static long long ElapsedSeconds(const TimeClass& t);

    // mNamePairMutex comes before mNamePairConditionsMutex.
    mutable Mutex mNamePairMutex;
    std::map<SecureNamePair, TimeClass> mNamePairRequests;
    mutable Mutex mNamePairConditionsMutex;
    // Each waiting caller's condition with this link's reference to it.
    std::multimap<SecureNamePair, ReleasableCondition*> mNamePairConditions;

    // The close records shared by both close paths: the VPN statistics record and the metrics.
    void WriteCloseStatistics();

private:
    // What the link's SIEM records share, in their constructors' order.
    struct RecordFields {
        std::string org;
        std::string name;
        std::string localIp;
        std::string publicIp;
        std::string sourceVpnIp;
        std::string targetName;
        std::string targetPublicIp;
        std::string targetVpnIp;
        std::string protocol;
        bool relay = false;
        std::string relayIp;
        unsigned int roundTripMs = 0;
        unsigned int keySize = 0;
        unsigned long long uptime = 0;
        unsigned long long sent = 0;
        unsigned long long received = 0;
        TimeClass lastAccessed;
    };
    RecordFields MakeRecordFields(const std::string& org);
    // The organisation text, filled in from the own identity certificate when still empty
    // ("unknown" when the certificate names none).
    std::string LoadOrganization();
    void Construct();
    void StartEnableUdpExceptions(int32_t delayMs);
    void TouchDataXfer();
    void WriteConnectedAudit(const std::string& text) const;
    inline static std::atomic<Clock> sClock{nullptr};
    static Mutex& ReportVpnClosedMutex();
    inline static ReportVpnClosedCallback sReportVpnClosedCallback = nullptr;

    // A link whose data cannot take the UDP path says once, in one line, why it stays on TLS
    // over TCP (VpnSocketUdpFallback.cpp).
    void LogTlsFallback(const std::string& why);
    std::atomic<bool> mTlsFallbackLogged{false};

public:
    // On the dialling side the exchange before TLS waits until the set-up handshake has placed
    // the link's UDP side (and with it the peer's NAT endpoint), so that RequestConnect and the
    // choice of the relay's UDP path see it (VpnSocketUdpSetupOrder.cpp). The handshake calls
    // HoldForUdpSetup before it connects the link and UdpSetupPlaced once the UDP side is
    // placed or given up; the link waits at most kUdpSetupWaitMs.
    static constexpr int kUdpSetupWaitMs = 2000;
    void HoldForUdpSetup();
    void UdpSetupPlaced();

private:
    void WaitForUdpSetup();
    // The block signed ahead by PrepareRequestConnect, and the request's fields (its packed
    // message without the signature) it was signed over.
    std::mutex mPreparedRequestMutex;
    std::vector<unsigned char> mPreparedRequestFields;
    std::vector<unsigned char> mPreparedRequestBlock;
    std::mutex mUdpSetupMutex;
    std::condition_variable mUdpSetupPlaced;
    bool mUdpSetupHeld = false;
};

std::ostream& operator<<(std::ostream& out, const VpnSocket::NatInfo& info);
