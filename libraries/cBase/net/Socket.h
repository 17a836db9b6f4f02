#pragma once
// The base of every message connection: one peer connection that carries Binary-framed
// BaseMessages (or, in raw mode, a plain byte stream such as TLS records) over TCP, optionally
// paired with a UDP descriptor towards the same peer.
//
// Wire forms (integers little-endian, as in the Binary header):
//   TCP, message mode: whole Binary blocks back to back, each starting with its u32 total length;
//                      no separator.
//   TCP, raw mode:     an unstructured byte stream handed to HandleRaw as it arrives.
//   UDP, message mode: each block followed by the 8-byte sync mark of EncapsulatedBinary and cut
//                      into datagrams of at most the UDP payload size; the receiver takes whole
//                      frames out of its buffer and resynchronises on the sync mark after a loss.
//   UDP, raw:          datagrams of at most kRawUdpPayload bytes, no framing.
//
// A socket either runs its own thread (ThreadIterate) or is watched by a SocketPool, whose ready
// events run ReadSet / ExceptionSet on a ThreadPool worker, one worker per socket at a time.
// Every job handed to a worker holds one reference of the socket (GetInstance) and releases it.
//
// Locks: writeMutex serialises the sends, readMutex one receive call; mTcpReadBufferMutex covers
// reading and consuming TCP, mUdpReadBufferMutex the UDP side. Closing takes readMutex and then
// only tries writeMutex, backing off while a send runs. Messages are handed to HandleMessage on
// the reading thread while that side's buffer mutex is held.
//
// Every live socket is entered in the process-wide registry mCurrentSockets from construction to
// destruction.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Binary.h"
#include "Condition.h"
#include "DomainName.h"
#include "EncapsulatedBinary.h"
#include "IPAddr.h"
#include "IpDestination.h"
#include "Mutex.h"
#include "PoolClient.h"
#include "RunOnceThread.h"
#include "TimeClass.h"
#include "UdpBatch.h"
#include "mtype.h"

class BaseMessage;
class PortProvider;

class Socket : public PoolClient {
public:
    enum TransportMode : int32_t {
        TRANSPORT_TCP = 0,   // TCP, falling back to UDP
        TRANSPORT_UDP = 1,   // UDP while usable, else TCP
        TRANSPORT_BOTH = 2,  // both
    };

    // socketUsage bits (only the low byte is used).
    static constexpr uint16_t TCP_OPEN = 0x01;
    static constexpr uint16_t TCP_CONNECTED = 0x02;
    static constexpr uint16_t TCP_ACTIVE = 0x04;
    static constexpr uint16_t TCP_PEER = 0x08;
    static constexpr uint16_t UDP_OPEN = 0x10;
    static constexpr uint16_t UDP_CONNECTED = 0x20;
    static constexpr uint16_t UDP_ACTIVE = 0x40;
    static constexpr uint16_t UDP_PEER = 0x80;
    static constexpr uint16_t TCP_BITS = 0x0F;
    static constexpr uint16_t UDP_BITS = 0xF0;

    // --- Limits and time-outs ---
    static constexpr unsigned int kReadBufferSize = 131072;  // bytes taken per read call
    static constexpr unsigned int kTcpSendChunk = 131072;    // bytes per send call
    static constexpr int kMaxUdpPayload = 1450;              // datagram payload of a framed send
    static constexpr int kMinProbedUdpPayload = 1050;        // smallest accepted mMaxUdpPayload
    static constexpr unsigned int kRawUdpPayload = 1450;     // datagram payload of a raw send
    static constexpr long long kDefaultMaxTcpDataSize = 32768;
    static constexpr unsigned long kUdpFrameMaximum = 2500;  // buffered bytes per extraction
    static constexpr unsigned int kSyncMarkSize = 8;
    static constexpr uint32_t kBadPeerBlockMs = 10000;       // block time of a misbehaving peer
    static constexpr int kRawTcpSendAttempts = 40;
    static constexpr unsigned int kRawTcpSendPauseMs = 20;
    static constexpr unsigned int kRawTcpWritableWaitMs = 100;
    static constexpr unsigned int kRawTcpNotWritableSleepMs = 50;
    static constexpr unsigned int kTcpSendRetryMs = 10;
    static constexpr uint64_t kUdpReadyBytesWritten = 200;   // UDP written without a reply
    static constexpr uint32_t kDefaultTimeoutSecs = 20;
    static constexpr uint32_t kDefaultOwnThreadWaitSecs = 5;
    static constexpr int kOwnThreadWaitSliceMs = 500;
    static constexpr unsigned int kOwnThreadIdleSleepMs = 1000;
    static constexpr int32_t kFirstReconnectDelayMs = 5000;
    static constexpr int32_t kMaxReconnectDelayMs = 120000;
    static constexpr double kReconnectFactor = 1.414;
    static constexpr unsigned int kSocketRetryMs = 50;        // between failed socket() calls
    static constexpr int kPrestartWorkerWaitMs = 1000;
    static constexpr int kConnectWorkerWaitMs = 200;
    static constexpr unsigned int kPrestartWaitStepMs = 50;   // CloseSocket waits for a pre-start
    static constexpr int kPrestartWaitSteps = 40;
    static constexpr unsigned int kCloseRetryMs = 10;         // _CloseTcpSocket backs off
    static constexpr unsigned int kAsyncConnectRetryMs = 1000;
    static constexpr unsigned int kBackOffSliceMs = 250;     // a stop ends the back-off this soon
    static constexpr unsigned int kWaitOnCloseStepMs = 100;
    static constexpr unsigned int kUdpExceptionPauseMs = 300;
    static constexpr uint16_t kFirstUdpPort = 3000;
    static constexpr uint16_t kLastUdpPort = 4000;
    // Read result: nothing to read now.
    static constexpr int kReadWouldBlock = -35;
    // Read selectors.
    static constexpr unsigned char kReadTcp = 0x08;
    static constexpr unsigned char kReadUdp = 0x80;
    // Sides watched by a read driver.
    static constexpr unsigned char kSideTcp = 0x01;
    static constexpr unsigned char kSideUdp = 0x02;
    // Width of the class-name column of GetCurrentSocketInfos.
    static constexpr size_t kInfoNameWidth = 30;

    // Something an accepted connection holds while its TCP descriptor is open: the listener's
    // count of the connections it has accepted. Released when that descriptor closes, or with
    // the socket.
    class ConnectionSlot {
    public:
        virtual ~ConnectionSlot() = default;
    };

    struct AddressPair {
        tav::IPAddr localAddress;
        uint16_t localPort = 0;
        tav::IPAddr remoteAddress;
        uint16_t remotePort = 0;
    };

    // A connect in the background: resolves a host name when one is given and calls the
    // socket's Connect until it succeeds or RetryAsyncLookup says to stop. Holds one reference
    // of the socket from construction to destruction.
    class AsyncConnectThread : public RunOnceThread {
    public:
        AsyncConnectThread(Socket& socket, const DomainName& host, const tav::IPAddr& address, uint16_t tcpPort,
                           uint16_t localUdpPort, uint16_t remoteUdpPort);
        ~AsyncConnectThread() override;
        std::string GetMyClassName() const override;  // "AsyncConnectThread"
        void ThreadContent() override;

        DomainName mHostName;
        tav::IPAddr mAddress;
        uint16_t mTcpPort;
        uint16_t mLocalUdpPort;
        uint16_t mRemoteUdpPort;
        Socket* mSocket;
    };

    // Arms both deadlines, draws the local seed and enters the socket in the registry.
    explicit Socket(bool useThreadPool);
    // Leaves the registry (signalling mAllSocketsClosedCondition when it is then empty), closes
    // both descriptors and gives the UDP port back.
    ~Socket() override;

    // --- BaseThread ---
    bool ThreadPreStart() override;
    void ThreadIterate() override;
    std::string GetMyClassName() const override;  // "Socket"
    void _StopNextLoop(bool join) override;

    // --- PoolClient ---
    void CloseSocket() override;
    int GetUdpFd() const override;
    int GetTcpFd() const override;
    bool GetIsConnecting() const override;
    bool CheckTimeout(bool closeSocket) override;
    void CheckForQuietSend() override;
    bool DoOnIterate() override;
    bool ExceptionSet(bool tcp, bool udp) override;
    void ReadSet(bool tcp, bool udp) override;
    void SocketLost() override;
    bool IsClient() const override;

    // --- Peer and state ---
    virtual bool GetPeerName(std::string& name) const;
    virtual bool GetMyName(std::string& name) const;
    virtual bool IsWriting();
    virtual bool IsPushable() const;  // false
    virtual bool IsValid() const;     // TCP usable, or else UDP usable
    virtual bool IsConnected() const; // TCP_CONNECTED

    // --- Byte counters (the VPN socket overrides them) ---
    virtual void IncrementUdpBytesWritten(uint64_t n);
    virtual void IncrementUdpBytesRead(uint64_t n);
    virtual void IncrementTcpBytesWritten(uint64_t n);
    virtual void IncrementTcpBytesRead(uint64_t n);

    // --- Sending (true when everything was sent) ---
    virtual void CloseUdpSocket();
    virtual bool SendMessage(const BaseMessage& msg, TransportMode mode);
    virtual bool SendRaw(const char* data, unsigned long len, TransportMode mode);
    virtual bool ForwardMessage(const BaseMessage& msg, bool tcp);
    virtual bool ForwardRaw(const char* data, unsigned long len, bool tcp);

    // --- Connecting as a client ---
    virtual bool Connect();
    virtual bool Connect(const tav::IPAddr& addr, uint16_t tcpPort, uint16_t localUdpPort, uint16_t remoteUdpPort);
    virtual bool AsyncConnect(const tav::IPAddr& addr, uint16_t tcpPort, uint16_t localUdpPort, uint16_t remoteUdpPort);
    virtual bool AsyncConnect(const DomainName& host, uint16_t tcpPort, uint16_t localUdpPort, uint16_t remoteUdpPort);
    virtual bool AsyncConnect(const IpDestination& d);
    virtual bool Connect(const tav::IPAddr& addr, uint16_t tcpPort);
    virtual bool Connect(const IpDestination& d);
    virtual void PutUdpDestination(const IpDestination& d);

    virtual void Init();
    virtual void SetConnectAt();
    virtual void Reconnect(bool unused);
    virtual void SendToMonitor(mtype::MessageType type, bool received) const;

    // --- OS hooks ---
    virtual int Send(int fd, const char* data, unsigned long len, int flags);
    virtual int Sendto(int fd, const char* data, unsigned long len, int flags, const IpDestination& to);
    virtual int ConnectTcp(const sockaddr* address, uint32_t length);
    virtual bool GetHostName(const tav::IPAddr& address, std::string& name) const;
    virtual bool GetHostName(char* name, unsigned long size) const;
    virtual int GetHostByName(const char* name, std::vector<tav::IPAddr>& addresses);
    virtual int GetAddressInfoUdpHint(const std::string& host, sockaddr* out, uint16_t port);
    virtual int GetAddressInfoTcpHint(const std::string& host, sockaddr* out, uint16_t port);

    // --- Reading ---
    // Opens the TCP descriptor for mPeer after waiting out the back-off; the new back-off in ms.
    virtual int CreateTcpSocket();
    // Re-arms the side's deadline, keeps a KeepAlive's seed and hands the message up (null: nothing).
    virtual void MessageReceived(BaseMessage* msg, bool tcp);
    virtual void RawReceived(const char* data, int len, bool tcp);
    virtual int ReadTcp(unsigned char* buf, int size, int flags);
    virtual int ReadUdp(unsigned char* buf, int size, int flags);
    virtual void HandleRawData(EncapsulatedBinary& buffer);
    virtual void ProcessIncomingDataPackets();
    // Around one turn of reading (what one wake-up finds on the TCP and UDP sides, handled on
    // the socket's thread): whatever the handlers pass on may be held until the end and leave
    // together. The socket itself holds nothing.
    virtual void ReceiveBatchBegin();
    virtual void ReceiveBatchEnd();
    // The subclass owns the message and deletes it.
    virtual void HandleMessage(BaseMessage* msg, bool tcp) = 0;
    // A TCP block that gave no message: true blocks the sender and closes the TCP side.
    virtual bool HandleBadMessageBinary(Binary& block);
    virtual void HandleRaw(const char* data, int len, bool tcp) = 0;

    // --- Connection events ---
    virtual bool ConnectionFormed();
    virtual bool ClientConnectionFormed();
    virtual bool ServerConnectionFormed();
    virtual void UdpLost();
    virtual void KeepAliveTimeout();
    virtual void ConnectionFailed();
    virtual void TcpTimeout();
    virtual void UdpTimeout();
    virtual void AsyncLookupComplete();
    virtual bool RetryAsyncLookup();
    virtual void AsyncLookupStart();
    virtual void AsyncLookupFailed();
    virtual void _AsyncLookupFailed();
    virtual void LookupFailed();

    // --- Start, connect, send, close, adopt ---
    virtual int Start();
    virtual void DoConnect();
    // A dialling socket whose own thread is yet to be made sends its connection's opening
    // (the SYN) on the calling thread, from Connect, so that the thread's creation runs while
    // the peer answers rather than before the dial. The first connect pass takes that
    // descriptor over and waits there for the outcome. Set before Connect.
    bool mDialOnConnect = false;
    virtual bool Send(const Binary& b, TransportMode mode);
    virtual bool ProcessRawData(const unsigned char* in, unsigned long inLength, unsigned char*& out,
                                unsigned long& outLength, bool unused);
    virtual void CloseTcpSocket();
    // Adopts an accepted connection; false (nothing changed) without an IPv4 or IPv6 peer.
    virtual bool SetTcpSocket(int fd, const sockaddr* peer);
    // Adopts a bound UDP descriptor and pairs it with addr:port.
    virtual bool UseUdpSocket(int fd, uint16_t srcPort, const tav::IPAddr& addr, uint16_t port);
    // Adopts a descriptor that shares a listener's port and is connected to peer (see
    // udplocal::OpenConnectedOnPort): the peer's datagrams arrive here straight from the kernel
    // and replies leave from the listener's address and port. The port is the listener's, not
    // one of the port provider's. A refusal the kernel reports for the peer (an ICMP port
    // unreachable, which only a connected socket hears) is dropped, as the listener drops it.
    bool UseUdpSocketOnListenerPort(int fd, const IpDestination& peer);
    virtual void DebugPrint();
    // Whether a received datagram (or receive error) is accepted.
    virtual bool CheckUdpRecvError(const IpDestination& source);

    // --- Non-virtual operations ---
    int Start(bool useThreadPool);
    bool CheckTcp(bool onWorker);
    bool OpenUdpSocket(uint16_t& localPort, const tav::IPAddr* dest, uint16_t destPort, bool loopback);
    bool OpenUdpSocket(uint16_t& localPort, const IpDestination& d, bool loopback);
    bool ConnectUdpSocket(const tav::IPAddr& addr, uint16_t port);
    bool GetPeer(sockaddr*& out) const;  // out: a malloc'ed copy the caller frees
    bool GetPeer(IpDestination& d) const;
    bool GetTcpAddressPair(AddressPair& pair) const;
    bool GetUdpAddressPair(AddressPair& pair) const;
    bool TcpIsValid() const;
    bool SendTcp(const Binary& b);
    bool SendUdp(const Binary& b, bool force);
    bool SendTcpRaw(const char* data, unsigned long len);
    bool SendUdpRaw(const char* data, unsigned long len);
    // As SendUdpRaw for each datagram of the batch (each at most kRawUdpPayload bytes), with
    // one sendmmsg; runs of equal datagrams leave as one message that the kernel cuts into the
    // same datagrams (UDP_SEGMENT), until the kernel refuses that on this socket. The batch is
    // left empty (SocketUdpBatch.cpp).
    bool SendUdpRawBatch(UdpSendBatch& datagrams);
    // The kernel refused a segmented send on this socket: its batches go datagram by datagram.
    bool UdpSegmentationRefused() const { return mUdpSegmentationRefused.load(); }
    // A raw send's start: marks the send time and answers whether the UDP side is valid
    // (logging why not).
    bool StartUdpRawSend();
    int Read(Binary& into, unsigned char which);
    void ReadMessage(int pollResult, unsigned char sides, bool tcpReady, bool udpReady);
    void ReadRaw(int pollResult, unsigned char sides, bool tcpReady, bool udpReady);
    void ReadTcpMessage();
    void ReadTcpRaw();
    void ReadUdpMessage();
    void ReadUdpRaw();
    void ProcessUdpReadFailed();
    void CheckForRemoteSeed(BaseMessage* msg);
    void UpdateTimeOuts(int udpSecs, int tcpSecs);
    void SetTcpTimeout(int secs);
    void SetUdpTimeout(int secs);
    void _CloseTcpSocket();
    void _CloseUdpSocket();
    // Takes the slot (a slot held before is released); any thread.
    void HoldConnectionSlot(std::unique_ptr<ConnectionSlot> slot);
    // Releases the slot if one is held; any thread, once only.
    void ReleaseConnectionSlot();
    uint16_t GetSocketUsage() const { return socketUsage.load(); }
    // Zero-length datagrams received on the UDP side (each one is consumed so that it does not
    // keep the descriptor readable).
    uint64_t GetEmptyUdpDatagrams() const { return mEmptyUdpDatagrams.load(); }
    IpDestination GetUdpDestination() const;
    IpDestination GetReportedUdpDestination() const;

    // The next back-off after delay ms: min(maximum, integer part of delay * factor).
    static int32_t NextReconnectDelay(int32_t delay, double factor, int32_t maximum);

    // --- Ports of the UDP side ---
    static bool GetNewPort(uint16_t& port);
    static void ReleasePort(uint16_t port);
    static size_t AvailablePorts();
    static void CreatePortProvider(uint16_t first, uint16_t last);

    // Run as a one-shot task: arg is a new-allocated EnableUdpExceptionsRecord.
    struct EnableUdpExceptionsRecord {
        Socket* socket;  // holds one reference
        int32_t delayMs;
    };
    static void EnableUdpExceptions(char* arg);

    // --- Registry ---
    static void DoCloseAndReleaseSocket(Socket* socket);
    static void CloseAllSockets();
    static bool WaitOnCloseAllSockets(unsigned int ms);
    static void GetCurrentSocketInfos(std::vector<std::string>& lines);

    // Never destroyed: sockets may unregister while the process exits.
    static std::set<Socket*>& mCurrentSockets;
    static Mutex& mCurrentSocketsMutex;
    static Condition& mAllSocketsClosedCondition;
    static PortProvider* portProvider;

    // --- Members (defaults as set by the constructor) ---
    std::atomic<uint32_t> mOwnThreadWaitSecs{kDefaultOwnThreadWaitSecs};
    std::atomic<int> tcpSockfd{-1};
    std::atomic<int> udpSockfd{-1};
    std::atomic<uint16_t> mUdpPort{0};
    std::atomic<uint16_t> socketUsage{0};
    std::atomic<int32_t> mMaxUdpPayload{kMaxUdpPayload};
    std::atomic<int32_t> mPeerUdpSize{0};
    long long mMaxTcpDataSize = kDefaultMaxTcpDataSize;
    Mutex mUdpSetupMutex;
    std::atomic<bool> mIsClient{false};
    std::atomic<bool> mLost{false};
    std::atomic<bool> mReconnect{false};
    std::atomic<bool> mTcpCloseDone{false};
    std::atomic<bool> mPrestartFlg{false};
    std::atomic<uint32_t> mNextTcpTimeoutSecs{kDefaultTimeoutSecs};
    std::atomic<uint32_t> mNextUdpTimeoutSecs{kDefaultTimeoutSecs};
    std::atomic<bool> mIsConnecting{false};
    std::atomic<int32_t> mReconnectDelay{0};
    int32_t mFirstReconnectDelay = kFirstReconnectDelayMs;
    int32_t mMaxReconnectDelay = kMaxReconnectDelayMs;
    double mReconnectFactor = kReconnectFactor;
    std::atomic<int32_t> mQuietSendSecs{0};
    std::atomic<uint32_t> tcpTimeoutSecs{kDefaultTimeoutSecs};
    std::atomic<uint32_t> udpTimeoutSecs{kDefaultTimeoutSecs};
    IpDestination mDestination;
    Binary mTcpReadBuffer;
    Mutex mTcpReadBufferMutex;
    EncapsulatedBinary mUdpReadBuffer;
    Mutex mUdpReadBufferMutex;
    std::atomic<bool> mUdpExceptionsOff{false};
    // The UDP descriptor shares a listener's port and is connected to the peer.
    std::atomic<bool> mUdpOnListenerPort{false};
    std::atomic<bool> mStarted{false};
    uint32_t mLocalSeed = 0;
    std::atomic<uint32_t> mRemoteSeed{0};
    bool mDoPrestartInThread = false;
    TimeClass mConnectTime;
    std::atomic<bool> mFdsChanged{false};
    // Set once the socket's own thread has been told to stop.
    std::atomic<bool> mStopRequested{false};

protected:
    // Deadlines and send times, guarded by mTimeMutex.
    TimeClass GetTcpDeadline() const;
    TimeClass GetUdpDeadline() const;
    // The TCP peer of the next connect (a subclass that chooses it per attempt sets it in
    // SetConnectAt).
    void SetPeer(const sockaddr* peer);
    // The reaction to an error on the TCP descriptor (a reset by the peer, say), on the
    // socket's own thread, found by a wait or by the idle pass; the descriptor is still open
    // when it is called. A socket that dials again closes only its TCP side, any other closes
    // as a whole. A socket that can go on without TCP keeps its other side instead.
    virtual void CloseAfterTcpException();
    // Reads, on the calling thread and without waiting, what has already arrived: bytes still
    // queued on the TCP descriptor (they stay readable after a reset) and datagrams waiting on
    // the UDP one, handed up as a read pass would.
    void ReadWhatArrived();

private:
    static bool RunThreadPreStart(char* socket);
    static bool RunDoConnect(char* socket);
    static void DoCloseSocket(char* socket);
    // Closes the TCP descriptor (if open) and reports the change to the pool with mReconnect.
    void DropTcpDescriptor();
    // The dial ahead of mDialOnConnect: a fresh client socket with its peer set starts its
    // connect; a connect that fails at once leaves nothing, and the connect pass dials as usual.
    void DialAhead();
    // The descriptor dialled ahead to peer and its StartConnect outcome, taken out (-1: none,
    // or dialled to another peer, which is then closed).
    int TakeDialedDescriptor(const sockaddr_storage& peer, int& started, int& flags);
    void DropDialedDescriptor();
    // Guards the dialled-ahead descriptor and its peer, flags and outcome.
    std::mutex mDialedMutex;
    int mDialedFd = -1;
    int mDialedStarted = -1;
    int mDialedFlags = 0;
    sockaddr_storage mDialedPeer{};
    // Closes the UDP descriptor (if open), gives mUdpPort back and reports to the pool.
    void DropUdpDescriptor(bool keep);
    void ReportToPool(bool keep);
    void BlockPeer(const char* withoutPeerLine);
    // The fall-back-or-stop decision after a failed UDP receive.
    void UdpReadFailed(bool logReadError);
    // Receives a zero-length datagram, so that it does not keep the descriptor readable.
    int ConsumeEmptyDatagram();
    // Drops the buffered start of a frame whose rest was lost, once a datagram shows that a new
    // frame has begun (pending: bytes buffered before the datagram of n bytes came).
    void DropStalePartialFrame(unsigned int pending, unsigned int n);
    int UdpPayloadSize() const;

    mutable Mutex mTimeMutex;
    TimeClass mTcpDeadline;
    TimeClass mUdpDeadline;
    TimeClass mLastTcpSend;
    TimeClass mLastUdpSend;

    mutable Mutex mPeerMutex;
    std::unique_ptr<sockaddr_storage> mPeer;

    mutable Mutex mUdpDestinationMutex;
    IpDestination mReportedUdpDestination;
    IpDestination mUdpDestination;

    // Left unfilled: only the bytes a read stores are read back, and a link's set-up makes
    // several sockets whose buffers would otherwise be zeroed (and their pages faulted in)
    // whole.
    std::unique_ptr<unsigned char[]> mReadBuffer;
    std::atomic<uint64_t> mEmptyUdpDatagrams{0};

    // --- Batched UDP reading (SocketUdpBatch.cpp), on the reading thread under
    // mUdpReadBufferMutex ---
    static constexpr unsigned int kUdpDatagramsPerTurn = 64;
    // The next datagram, appended to `into`: from the batch of the last recvmmsg or a new one.
    // The datagram's length; 0 when nothing is waiting (or the datagram was not the peer's);
    // -1 when the descriptor failed (the failure already handled as Read handles it).
    int ReadUdpDatagram(Binary& into);
    bool UdpBatchEmpty() const;
    // Every datagram of the last recvmmsg has been taken and that call found the descriptor
    // empty: another one now would only answer EAGAIN.
    bool UdpBatchDrained() const;
    std::unique_ptr<UdpReceiveBatch> mUdpReceiveBatch;
    // The UDP descriptor on which UDP_GRO was asked for (by the batch reader, which cuts what
    // the kernel joins; -1 none). A descriptor installed later starts without it.
    std::atomic<int> mUdpGroFd{-1};
    std::atomic<bool> mUdpSegmentationRefused{false};
    std::atomic<ConnectionSlot*> mConnectionSlot{nullptr};

    static Mutex& gPortProviderMutex;
    // Buffer length after the last UDP read of any socket (for the "no message" report).
    static std::atomic<unsigned int> gLastUdpReadLength;
};
