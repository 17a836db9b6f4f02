/*
 * Sends and receives messages as single UDP datagrams, keeping no state of its own between calls.
 * SendMessageTo strips the block header, since a datagram already marks its own length, and
 * RecvMessage accordingly unpacks the bare payload that RecvData delivers. CheckAccess runs the
 * whole path once on a socket of its own: connect, send an echo request, wait for the reply,
 * close.
 */
#include "GenericUdp.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>

#include "BaseMessage.h"
#include "BaseOsUtils.h"
#include "Binary.h"
#include "EchoRequest.h"
#include "IpDestination.h"
#include "Log.h"
#include "OsUtils.h"
#include "SelectFd.h"

namespace {

struct FreeDeleter {
    void operator()(sockaddr* p) const { std::free(p); }
};
using SockaddrPtr = std::unique_ptr<sockaddr, FreeDeleter>;

socklen_t SockaddrLength(const sockaddr* sa) {
    return sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace

int GenericUdp::CreateSocketFd() { return socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }

uint16_t GenericUdp::Bind(int fd, bool loopbackOnly) {
    logger.Write(Log::DEBUG1, loopbackOnly ? "GenericUdp::Bind bind to loopback" : "GenericUdp::Bind bind to all");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel choose, so the real port is known only after bind and has to be read
    // back with getsockname.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        logger.Write(Log::ERR, "GenericUdp::Bind Could not bind %d", errno);
        BaseOsUtils::NotifyBindFailure("GenericUdp", *reinterpret_cast<sockaddr*>(&address));
        return 0;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return 0;
    const uint16_t port = ntohs(bound.sin_port);
    logger.Write(Log::DEBUG1, "GenericUdp::Bind bound to %d", port);
    return port;
}

bool GenericUdp::Bind(int fd, const sockaddr* address, uint32_t length) {
    if (address == nullptr)
        return false;
    if (bind(fd, address, length) != 0) {
        BaseOsUtils::NotifyBindFailure("GenericUdp", *address);
        return false;
    }
    return true;
}

// A return of 0 can also mean an empty datagram, because Recvfrom's result is passed on unchanged.
// The sender's address is received but not handed back.
int GenericUdp::RecvData(int fd, char* buffer, uint32_t size, int flags, uint32_t timeoutMs) {
    std::set<int> readable;
    std::set<int> failed;
    SelectFd wait({fd});
    if (wait.WaitOnRead(readable, failed, static_cast<int>(timeoutMs)) == -1) {
        logger.Write(Log::EVENT, "GenericUdp::RecvData WaitOnRead failed.");
        return -1;
    }
    if (readable.count(fd) == 0)
        return 0;
    // sockaddr_storage has room for an IPv4 or an IPv6 sender, whichever family the socket has.
    sockaddr_storage from{};
    unsigned int fromLength = sizeof(from);
    return OsUtils::Recvfrom(fd, buffer, size, flags, reinterpret_cast<sockaddr*>(&from), &fromLength);
}

int GenericUdp::SendMessageTo(int fd, const BaseMessage& message, int flags, const IpDestination& to) {
    Binary block(false);
    message.Pack(block);
    SockaddrPtr sa(to.GetIp().MakeSockaddr(to.mPort));
    if (!sa)
        return -1;
    return static_cast<int>(sendto(fd, block.GetData() + Binary::kHeaderSize, block.GetDataSize(), flags, sa.get(),
                                   SockaddrLength(sa.get())));
}

bool GenericUdp::RecvMessage(int fd, BaseMessage*& message, int flags, const IpDestination& /*from*/, unsigned int ms) {
    message = nullptr;
    unsigned char datagram[kMaxDatagram];
    const int n = RecvData(fd, reinterpret_cast<char*>(datagram), sizeof(datagram), flags, ms);
    // Time-out, error and empty datagram all end here, with message still null.
    if (n <= 0)
        return false;
    Binary received(datagram, static_cast<unsigned int>(n));
    message = BaseMessage::CreateAndUnPack(received);
    return message != nullptr;
}

bool GenericUdp::CheckAccess(const tav::IPAddr& address, uint16_t port, unsigned int ms) {
    // The socket's family must match that of the sockaddr used below, so it follows the address
    // and does not come from CreateSocketFd, which makes IPv4 sockets.
    const int fd = socket(address.mFamily == tav::NetAddr::kFamilyIPv4 ? AF_INET : AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (fd == -1)
        return false;
    const IpDestination target(address, port, IpDestination::kProtocolUdp, "");
    // Connected, so that only the probed host's datagrams reach the socket: an answer from
    // anyone else must not count as the target's.
    SockaddrPtr sa(address.MakeSockaddr(port));
    bool ok = sa && connect(fd, sa.get(), SockaddrLength(sa.get())) == 0;
    if (ok)
        ok = SendMessageTo(fd, EchoRequest(), 0, target) > 0;
    // Only one datagram is awaited: if the first to arrive unpacks to another type, the probe
    // fails even with time left.
    BaseMessage* reply = nullptr;
    if (ok)
        ok = RecvMessage(fd, reply, 0, target, ms) && reply->GetType() == mtype::EchoReply;
    // The reply is owned here whatever its type, and deleting null is harmless when none came.
    delete reply;
    close(fd);
    return ok;
}

void GenericUdp::CloseFd(int fd) {
    if (fd != -1)
        close(fd);
}
