#pragma once
// The relay double: stands in for the maker's relay service between two VPN peers that cannot
// reach each other. Test code only.
//
// TCP (one listening port for both legs of every link): a connection's first framed message
// decides its role.
//   RequestRelay (signed by its myCommonName) from the called side's relay-role socket: the
//     double allocates a relay cookie and answers RelayAt with the address the connection reached
//     it at, its TCP port, its UDP port and, as the script says, its newer UDP relay port.
//   RequestConnect from the initiator, whose names and cookies are those of a waiting link: its
//     bytes go to the relay-role connection as they arrived, and from then on the two connections
//     are spliced byte for byte (TLS runs end to end through the double).
//   Anything else is recorded and the connection closed.
// UDP (the legacy relay port and the newer relay port alike): an OpenUdpRelay (signed by its
//   myCommonName) for a link makes its source endpoint that name's side of the link and is
//   answered with UdpRelayReady signed by the double's relay certificate, asking for an
//   acknowledgement and reporting the probed size; a UdpRelayReadyAck from that endpoint is
//   answered with UdpRelayReady not asking for one. Once both sides are known, every other
//   datagram of one side goes as it is to the other. Datagrams from unknown endpoints are dropped.
//
// State folder:
//   control.json   the script, read at every message: {"offerNewUdpRelayPort": true,
//                  "dropUdp": false, "relayAddress": ""}
//   messages.jsonl one JSON line per message or datagram received, sent, forwarded, dropped or
//                  undecodable, and per connection opened, spliced or closed
//   double.log     the platform code's log lines
//   ready          written once it listens
//   home/, keystore/  the double's own certificate and key stores
//
// Threads: one per TCP connection (blocking reads and writes), one for UDP, the main thread
// accepts. The link list is under one mutex.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DoubleKit.h"

class RequestConnect;

class RelayServer {
public:
    struct Script {
        bool offerNewUdpRelayPort = true;  // false: RelayAt's newUdpRelayPort is 0, as from an older relay
        bool dropUdp = false;              // true: every datagram is dropped unanswered
        std::string relayAddress;          // empty: the address the connection reached the double at
    };

    RelayServer(const std::string& pkiDir, const std::string& stateDir, int tcpPort, int udpPort, int newUdpPort);

    // Stores, sockets and the UDP thread; false (reason on stderr) when any fails.
    bool Start();
    // Accepts TCP connections until the process ends.
    void Run();

private:
    struct Endpoint {
        bool known = false;
        int fd = -1;      // the UDP socket it reached the double on
        in_addr local{};  // the double's address it sent to; what goes to it leaves from there
        sockaddr_storage address{};
        socklen_t length = 0;
    };
    struct Link {
        uint32_t relayCookie = 0;
        std::string requesterName;  // the relay-role (called) side
        uint32_t requesterCookie = 0;
        std::string remoteName;     // the initiator
        uint32_t remoteCookie = 0;
        int relayFd = -1;
        int initiatorFd = -1;
        bool relayClosed = false;
        int legsRunning = 1;
        std::vector<unsigned char> pendingToInitiator;  // relay-role bytes before the initiator came
        Endpoint requesterUdp;
        Endpoint remoteUdp;
    };

    Script ReadScript() const;
    void Record(const std::string& jsonMembers);
    void Serve(int fd);
    // The relay-role leg after RelayAt: its bytes wait for the initiator, then go to it.
    void ServeRelayRole(const std::shared_ptr<Link>& link, const std::string& peer, std::vector<unsigned char> rest);
    // The initiator's leg: joins the link its RequestConnect names, or is closed.
    void ServeInitiator(int fd, const std::string& peer, const RequestConnect& rc, const std::vector<unsigned char>& first,
                        const std::vector<unsigned char>& rest);
    void EndLeg(const std::shared_ptr<Link>& link);
    void ServeUdp();
    void HandleDatagram(int fd, in_addr local, const unsigned char* data, size_t n, const sockaddr_storage& from,
                        socklen_t length);
    void SendRelayReady(int fd, in_addr local, const sockaddr_storage& to, socklen_t length, int32_t size,
                        bool requestAck, const std::string& forName);

    std::string mPki;
    std::string mState;
    int mTcpPort;
    int mUdpPort;
    int mNewUdpPort;
    int mListenFd = -1;
    int mUdpFd = -1;
    int mNewUdpFd = -1;
    uint32_t mNextCookie;
    doublekit::Records mRecords{mState};
    std::mutex mLinksMutex;
    std::vector<std::shared_ptr<Link>> mLinks;
};
