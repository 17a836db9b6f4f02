#pragma once
// The base of every listening service: a thread that owns one TCP port and, optionally, one UDP
// port. It accepts TCP connections and hands each accepted descriptor to a new message socket
// that the subclass makes (GetNewHandler). Datagrams on its UDP port are relayed between a
// remote peer and the local loopback endpoint that stands for it (the relay maps, shared by all
// listeners), or handed to the subclass.
//
// Before a connection is handled it passes the process-wide blocked-address table (fed by the
// message sockets when a peer sends garbage) and the listener's source policy; datagrams pass
// the source policy only.
//
// Every constructed listener is registered, so that the wake handler can reopen all listening
// ports (RestartListeners) and wait until they listen again (WaitOnResumeListeners).
//
// Lock order on the listener's thread: the pause lock, then mListenFdsMutex, then one of
// udpPortMutex, mBlockedAddressesMutex and mSourcesMutex (never two of these at once).
//
// Ownership: reference-counted like every BaseThread. The listener keeps no reference to the
// sockets it hands connections to; they live by their own counts.
//
// Limits against a hostile peer: the connections a listener has accepted and whose TCP
// descriptors are still open are counted per source address and in all (each socket holds a
// slot of the count until its descriptor closes). A connection past either cap (settings
// "ListenerMaxConnectionsPerSource" and "ListenerMaxConnections", 0 for none) is closed at once,
// and logged once per source per minute. A process out of descriptors keeps one reserve
// descriptor, which it gives up for a moment to accept and close a pending connection; without
// it the listener stops accepting for a short while. Either way the loop never spins on a
// listening socket that stays readable, and the accept-failure line is rate-limited.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BaseThread.h"
#include "IPAddr.h"
#include "IpDestination.h"
#include "Mutex.h"
#include "Socket.h"
#include "TimeClass.h"

class SocketListener : public BaseThread {
public:
    // --- The blocked-address table ---

    // One entry of the blocked-address table.
    class BlockingInfo {
    public:
        BlockingInfo();
        // End of the block; equal to _IndefiniteBlock for a block without end.
        TimeClass mBlockUntil;
        // Reports counted for the address.
        uint32_t mFailures = kDefaultFailures;
        // Reports needed before connections from the address are refused.
        uint32_t mThreshold = kDefaultThreshold;
    };

    static constexpr uint32_t kDefaultFailures = 1;
    static constexpr uint32_t kDefaultThreshold = 3;
    // Block time of a new entry until a report sets its own deadline.
    static constexpr long long kDefaultBlockSeconds = 10;

    // Reports the address; ms is the block time, 0 meaning without end. Any thread.
    static void AddBlockedAddress(const tav::IPAddr& address, uint32_t ms);
    // Reports the address with a prepared entry: a new address takes a copy of it, a known one
    // takes its deadline and threshold and counts one more failure.
    static void AddBlockedAddress(const tav::IPAddr& address, const BlockingInfo& entry);
    // True while connections from the address are to be refused. An entry whose deadline has
    // passed is removed here, so counting starts again.
    static bool CheckBlockedAddress(const tav::IPAddr& address);

    // The table and its lock; never destroyed, so that reports during process exit are safe.
    static std::map<tav::IPAddr, BlockingInfo>& mBlockedAddresses;
    static Mutex& mBlockedAddressesMutex;
    // A deadline equal to this value (the epoch) never expires.
    static const TimeClass _IndefiniteBlock;

    // --- The listener ---

    // The arguments of a listen call that succeeded.
    struct ListenedPort {
        uint16_t port = 0;
        bool loopbackOnly = false;
    };

    // TCP bind attempts, and the pause after each failed one.
    static constexpr int kBindAttempts = 10;
    static constexpr unsigned int kBindRetryMs = 200;
    // Pause between attempts to create a descriptor, and the number of attempts before a
    // listen gives up (about 5 s), so that a process out of descriptors does not hang here.
    static constexpr unsigned int kSocketRetryMs = 50;
    static constexpr int kSocketAttempts = 100;
    static constexpr int kListenBacklog = 128;
    // Longest wait of one turn; a stop or restart takes effect within it.
    static constexpr int kWaitMs = 1000;
    // Invalid sources are forgotten after this many whole seconds.
    static constexpr long long kInvalidSourcesSecs = 3;
    // Budget of one reopen for all its TCP ports, and the pause between attempts.
    static constexpr long long kReopenBudgetMs = 2000;
    static constexpr unsigned int kReopenRetryMs = 200;
    // Largest datagram taken on the UDP port; longer ones arrive cut to this size.
    static constexpr unsigned int kMaxDatagram = 1500;
    // Room for an IPv6 socket address.
    static constexpr unsigned int kAddressStoreSize = 28;
    static constexpr unsigned int kRestartSleepMs = 100;
    static constexpr unsigned int kResumePollMs = 100;
    // Connection caps (settings of the service key) and their defaults; 0 means no cap.
    static constexpr const char* kMaxConnectionsValue = "ListenerMaxConnections";
    static constexpr const char* kMaxConnectionsPerSourceValue = "ListenerMaxConnectionsPerSource";
    static constexpr uint32_t kDefaultMaxConnections = 512;
    static constexpr uint32_t kDefaultMaxConnectionsPerSource = 64;
    // A refused source is logged at most once in this many seconds.
    static constexpr long long kRefusalLogSecs = 60;
    // The same accept failure is logged at most once in this many seconds.
    static constexpr long long kAcceptErrorLogSecs = 10;
    // Without a reserve descriptor, accepting pauses this long after running out.
    static constexpr long long kAcceptBackOffMs = 250;

    // The accepted connections whose TCP descriptors are open, shared with the slots that the
    // sockets hold (they may outlive the listener).
    struct ConnectionCounts {
        Mutex mutex;
        std::map<tav::IPAddr, uint32_t> bySource;
        uint32_t total = 0;
    };

    // Both bind addresses are the IPv4 any address; nothing is opened yet.
    SocketListener(uint16_t tcpPort, uint16_t udpPort);
    SocketListener(uint16_t tcpPort, tav::IPAddr tcpAddr, uint16_t udpPort, tav::IPAddr udpAddr);
    // As the two-port form; the flag is not used.
    SocketListener(uint16_t tcpPort, bool unused, uint16_t udpPort);
    // Unregisters the listener and closes its listening descriptors; does not stop the thread.
    ~SocketListener() override;

    // Reads the connection caps from the settings, listens on the TCP port (false at once when
    // that fails; no thread then), then on the UDP port when there is one, and starts the
    // thread. The UDP result, or true without UDP port.
    bool Listen(bool loopbackOnly);
    // Reads the connection caps from the settings (writing the defaults when missing).
    void LoadConnectionLimits();
    // Accepted connections with open TCP descriptors: from the address, and in all.
    uint32_t AcceptedConnections(const tav::IPAddr& address);
    uint32_t AcceptedConnections();

    // --- BaseThread ---
    void ThreadIterate() override;
    std::string GetMyClassName() const override;
    // Closes the listening descriptors (the port lists stay), then stops the thread.
    void StopNextLoop(bool join) override;
    void OnThreadStop() override;

    // --- Its own ---
    virtual bool ListenTcp(uint16_t port, bool loopbackOnly);
    virtual bool ListenUdp(uint16_t port, bool loopbackOnly);
    // The next turn closes and reopens every listed port; until a TCP listen succeeds again,
    // SocketsHaveRestarted is false.
    virtual void RestartSockets();
    virtual bool SocketsHaveRestarted();
    virtual void CloseSockets();
    // Connects to every listed TCP port on loopback; when one does not answer, closes the
    // listening descriptors (and, with restart, asks for a reopen) and returns true.
    virtual bool CheckRestart(bool restart);
    virtual bool ShouldAcceptNewConnection(const tav::IPAddr& address);
    // A new message socket for an accepted connection (null: the connection is refused).
    virtual Socket* GetNewHandler() = 0;
    // A datagram from a sender that no relay pair knows; the base drops it.
    virtual void HandleUdpMessage(const char* data, size_t length, const sockaddr* from);
    virtual void AcceptNewTcp(int listenFd);
    virtual bool IsValidSource(const tav::IPAddr& address);
    virtual void ReopenSockets();

    // CloseSockets without log lines.
    void StopMyListeners();
    // Whether a TCP connection to 127.0.0.1 at the port succeeds.
    bool VerifyListen(uint16_t port);
    // Hands an accepted descriptor to the socket and starts it.
    void SetTcpSocket(Socket* socket, int fd, const sockaddr* peer);
    // Reads what is waiting on the UDP descriptor (up to kUdpDatagramsPerTurn datagrams, taken
    // in batches) and relays or hands on each; -1 after a read error (the descriptor is then
    // closed by the turn), else 0. The listener's own thread.
    int ReadFromUdp(int fd);
    // Relays or hands on one received datagram (`destination`: the local address it came to).
    void HandleUdpDatagram(char* data, size_t length, sockaddr* from, const tav::IPAddr& destination);
    // Datagrams a turn takes from one ready descriptor before the others get theirs.
    static constexpr unsigned int kUdpDatagramsPerTurn = 64;

    // The relay pairs: remote is the peer's address and port, local the loopback endpoint that
    // stands for it. Any thread.
    static void AddUdpDestination(const IpDestination& remote, const IpDestination& local);
    static void DeleteUdpDestination(const IpDestination& remote);
    // RestartSockets and Resume on every registered listener not in exclude.
    static void RestartListeners(const std::set<SocketListener*>& exclude);
    // Waits up to ms until every registered listener not in exclude has listened again; false
    // when the time ran out (at once for ms 0).
    static bool WaitOnResumeListeners(int64_t ms, const std::set<SocketListener*>& exclude);
    static void CheckRestartListeners(const std::set<SocketListener*>& exclude);

    const uint16_t mTcpPort;
    const uint16_t mUdpPort;
    tav::IPAddr mTcpAddr;
    tav::IPAddr mUdpAddr;
    std::vector<int> mTcpListenFds;
    std::vector<int> mUdpListenFds;
    Mutex mListenFdsMutex;
    std::list<ListenedPort> mTcpPorts;
    Mutex mTcpPortsMutex;
    std::list<ListenedPort> mUdpPorts;
    Mutex mUdpPortsMutex;
    bool mAcceptAll = true;
    bool mAcceptLocal = true;
    bool mAcceptVpn = true;
    std::set<tav::IPAddr> mValidSources;
    std::set<tav::IPAddr> mInvalidSources;
    TimeClass mInvalidSourcesTime;
    Mutex mSourcesMutex;
    std::atomic<bool> mRestartSockets{false};
    std::atomic<bool> mHaveRestarted{false};
    std::atomic<uint32_t> mMaxConnections{kDefaultMaxConnections};
    std::atomic<uint32_t> mMaxConnectionsPerSource{kDefaultMaxConnectionsPerSource};

    static std::set<SocketListener*>& mCurrentListeners;
    static Mutex& mCurrentListenersMutex;
    static std::map<IpDestination, IpDestination>& udpRemotePortMap;
    static std::map<IpDestination, IpDestination>& udpLocalPortMap;
    static Mutex& udpPortMutex;

    // Replies leave from the address their request arrived at (see UdpLocalAddress.h): the local
    // address each relayed peer last sent to (guarded by udpPortMutex, entries go with the pair),
    // and that of the datagram the listener thread is handling now.
    static std::map<IpDestination, tav::IPAddr>& udpReplySourceMap;
    IpDestination mUdpCurrentSender;
    tav::IPAddr mUdpCurrentDestination;
    // The local address a reply to the peer should leave from; invalid: the route's choice.
    tav::IPAddr UdpReplySource(const IpDestination& peer);

private:
    void Register();
    // A slot of the counts for a connection from the address, or null (logged) past a cap.
    std::unique_ptr<Socket::ConnectionSlot> TakeConnectionSlot(const tav::IPAddr& address);
    // accept found no descriptor free: sheds one pending connection with the reserve
    // descriptor, or pauses accepting when there is none.
    void AcceptWithoutDescriptors(int listenFd);
    // Logs an accept failure, at most once per kAcceptErrorLogSecs for the same error.
    void LogAcceptFailure(int listenFd, int err);
    void OpenReserveFd();
    // A new descriptor of the type, retried while creation fails (at most kSocketAttempts).
    int MakeSocket(int type, int protocol, const char* retryLine, Log::LOG_LEVEL level);
    void CloseAllFds(bool log, const char* logLine);

    // Counts changes of the descriptor lists (under mListenFdsMutex).
    uint64_t mFdsGeneration = 0;

    std::shared_ptr<ConnectionCounts> mConnectionCounts = std::make_shared<ConnectionCounts>();
    // When each refused source was last logged (under mConnectionCounts->mutex).
    std::map<tav::IPAddr, std::chrono::steady_clock::time_point> mRefusalsLogged;
    // A descriptor kept for the moment the process has run out (under mListenFdsMutex).
    int mReserveFd = -1;
    // Accepting is paused until then (listener thread only).
    std::chrono::steady_clock::time_point mAcceptPausedUntil{};
    // The last accept failure logged, when, and how many like it were not logged since (listener
    // thread only).
    int mLastAcceptErrno = 0;
    std::chrono::steady_clock::time_point mLastAcceptErrorLog{};
    uint64_t mAcceptErrorsNotLogged = 0;
};
