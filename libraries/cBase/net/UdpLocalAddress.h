#pragma once
// The local address a datagram was sent to, and replies sent from that same address.
//
// A socket bound to the wildcard address on a host with several addresses answers, by default,
// from whichever address the route to the sender picks. A peer whose UDP socket is connected to
// the address it dialled drops such an answer. These helpers read the destination address of
// each received datagram (IP_PKTINFO / IPV6_PKTINFO) and send with a chosen source address, so
// that a reply leaves from the address its request arrived at.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

#include "IPAddr.h"

namespace udplocal {

// Room for one in_pktinfo or in6_pktinfo control message.
constexpr size_t kControlSize = CMSG_SPACE(sizeof(in6_pktinfo)) > CMSG_SPACE(sizeof(in_pktinfo))
                                    ? CMSG_SPACE(sizeof(in6_pktinfo))
                                    : CMSG_SPACE(sizeof(in_pktinfo));

// The destination address a received message's control data reports (invalid when none).
tav::IPAddr DestinationOf(msghdr& msg);

// Points msg's control data at control (kControlSize bytes, aligned for cmsghdr) holding the
// source address for a send to a destination of family; leaves msg without control data when
// source is invalid or of another family.
void SetSource(msghdr& msg, unsigned char* control, const tav::IPAddr& source, int family);

// Asks the kernel to report the destination address of every datagram the socket receives.
// Harmless on a socket of the other family. False when neither option could be set.
bool EnableDestinationInfo(int fd);

// recvfrom that also gives the address the datagram was sent to (invalid when the kernel did not
// report it). Retries on EINTR; returns what recvmsg returns.
ssize_t ReceiveWithDestination(int fd, void* buffer, size_t size, sockaddr* from, socklen_t* fromLength,
                               tav::IPAddr& destination);

// sendto from the given local address (of the destination's family); an invalid source, or one of
// the other family, sends as sendto does. Returns what sendmsg returns.
ssize_t SendFromAddress(int fd, const void* data, size_t length, const sockaddr* to, socklen_t toLength,
                        const tav::IPAddr& source);

// A UDP socket that takes over one peer's datagrams from a listening socket, without a thread
// in between: bound with SO_REUSEADDR to the listener's own port (on local, or on the wildcard
// address of the peer's family when local is invalid or of the other family) and connected to
// the peer. The kernel delivers each datagram to the socket that matches it most closely, so the
// peer's datagrams come here and everyone else's still reach the listener; what is sent here
// leaves from the listener's address and port, as the listener's own answers do. The listening
// socket must have SO_REUSEADDR too. Returns the descriptor (close-on-exec, blocking) or -1 with
// errno set.
int OpenConnectedOnPort(const tav::IPAddr& local, unsigned short port, const sockaddr* peer, socklen_t peerLength);

}  // namespace udplocal
