/*
 * Holds an endpoint as a value that can be compared, packed, printed and tried with a real
 * connect. These uses read the address through GetIp, which first resolves the host name if the
 * address is not valid, so even a const call can block on a lookup and change mIp. Validate opens
 * its own socket for a destination that is not UDP and closes it before returning, whatever the
 * outcome.
 */
#include "IpDestination.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "Binary.h"
#include "Disconnect.h"
#include "methodName.h"

namespace {

struct FreeDeleter {
    void operator()(sockaddr* p) const { std::free(p); }
};
using SockaddrPtr = std::unique_ptr<sockaddr, FreeDeleter>;

// Meant for results of MakeSockaddr, which are IPv4 or IPv6: any family but AF_INET gets the IPv6
// size.
socklen_t SockaddrLength(const sockaddr* sa) {
    return sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace

IpDestination::IpDestination() = default;

IpDestination::IpDestination(const tav::IPAddr& address, uint16_t port, uint8_t protocol,
                             const std::string& hostName)
    : mPort(port), mProtocol(protocol), mHostName(hostName), mIp(address) {
    FillFromName();
}

// Resolves nothing here, unlike the constructor above: an address that is not valid is looked up
// at the first GetIp. Null gives port 0 and 0.0.0.0.
IpDestination::IpDestination(const sockaddr* address, uint8_t protocol, const std::string& hostName)
    : mPort(address != nullptr ? BaseOsUtils::GetSockaddrPort(*address) : 0),
      mProtocol(protocol),
      mHostName(hostName),
      mIp(address) {}

IpDestination::IpDestination(const IpDestination& other) = default;
IpDestination& IpDestination::operator=(const IpDestination& other) = default;
IpDestination::~IpDestination() = default;

// The result of Put is not looked at; as long as mIp stays invalid, each read tries the name
// again.
void IpDestination::FillFromName() const {
    if (!mIp.IsValid() && !mHostName.empty())
        mIp.Put(mHostName);
}

const tav::IPAddr& IpDestination::GetIp() const {
    FillFromName();
    return mIp;
}

void IpDestination::UpdateNameResolution() {
    if (!mHostName.empty())
        mIp.Put(mHostName);
}

bool IpDestination::operator==(const IpDestination& other) const {
    return GetIp() == other.GetIp() && mPort == other.mPort && mProtocol == other.mProtocol;
}

// Orders by the three fields that operator== compares: on one address, port 80 with UDP sorts
// before port 443 with TCP.
bool IpDestination::operator<(const IpDestination& other) const {
    const tav::IPAddr& a = GetIp();
    const tav::IPAddr& b = other.GetIp();
    if (a < b)
        return true;
    if (b < a)
        return false;
    if (mPort != other.mPort)
        return mPort < other.mPort;
    return mProtocol < other.mProtocol;
}

// UnPack reads the same fields in this order, so the two must change together.
void IpDestination::Pack(Binary& out) const {
    GetIp().Pack(out);
    out.WriteUShort(mPort);
    out.WriteByte(mProtocol);
    out.WriteString(mHostName);
}

bool IpDestination::UnPack(Binary& in) {
    try {
        if (!mIp.UnPack(in)) {
            in.ReadUShort(mPort);
            in.ReadByte(mProtocol);
            in.ReadString(mHostName);
            // Catches reads that failed without throwing. This is the only way out with success;
            // the other paths fall through to the ERR line.
            if (!in.GetError())
                return false;
        }
    } catch (const Binary::Exception&) {
    }
    logger.Write(Log::ERR, "IpDestination::UnPack Binary exception");
    return true;
}

void IpDestination::DebugPrint(std::ostream& os, const std::string& prefix) const {
    os << prefix << "Class IpDestination:\n"
       << prefix << "ip:       " << GetIp().GetStr() << "\n"
       << prefix << "port:     " << static_cast<unsigned>(mPort) << "\n"
       << prefix << "protocol: " << static_cast<unsigned>(mProtocol) << "\n"
       << prefix << "hostName: " << mHostName << "\n";
}

void IpDestination::LogPrint(Log::LOG_LEVEL level, const std::string& prefix) const {
    std::ostringstream text;
    DebugPrint(text, prefix + " ");
    logger.WriteStr(level, text.str());
}

bool IpDestination::Validate(bool sendDisconnect, timeval* timeout) const {
    if (mProtocol == kProtocolUdp)
        return true;

    const tav::IPAddr& ip = GetIp();
    // mFamily holds the protocol's numbers, where IPv6 is 30 or 10, so it is mapped before the
    // kernel sees it.
    const int family = ip.mFamily == tav::NetAddr::kFamilyIPv4 ? AF_INET : AF_INET6;
    int fd = BaseOsUtils::GetSocket(family, SOCK_STREAM, mProtocol);
    // Attempts are not limited, and the caller's time-out does not cover this wait.
    while (fd == -1) {
        logger.Write(Log::ERR, "IpDestination::Validate BAD_SOCKET");
        BaseThread::ThreadSleep(kSocketRetryMs);
        fd = BaseOsUtils::GetSocket(family, SOCK_STREAM, mProtocol);
    }

    // A failed read gives -1, which has all bits set, so it becomes 0 before FD_CLOEXEC is added.
    // That flag keeps programs started with exec from inheriting the socket.
    int flags = fcntl(fd, F_GETFD);
    if (flags == -1)
        flags = 0;
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);

    SockaddrPtr sa(ip.MakeSockaddr(mPort));
    if (!sa) {
        close(fd);
        return false;
    }

    if (timeout != nullptr) {
        const std::string method = methodName(__PRETTY_FUNCTION__);
        logger.Write(Log::EVENT, "%s Checking %s -> %s", method.c_str(), mHostName.c_str(),
                     ip.GetStr().c_str());
        const bool ok = BaseOsUtils::Connect(fd, sa.get(), SockaddrLength(sa.get()), *timeout) == 0;
        close(fd);
        logger.Write(Log::EVENT, ok ? "%s Succeeded %s -> %s" : "%s Failed %s -> %s", method.c_str(),
                     mHostName.c_str(), ip.GetStr().c_str());
        return ok;
    }

    const bool ok = BaseOsUtils::Connect(fd, sa.get(), SockaddrLength(sa.get()),
                                         BaseOsUtils::mDefaultConnectTime) == 0;
    // MSG_NOSIGNAL makes a connection already closed by the peer show as an error of send instead
    // of a SIGPIPE, which by default ends the process.
    if (ok && sendDisconnect) {
        Disconnect goodbye;
        Binary block(false);
        goodbye.PackMessage(block);
        // The peer learns only that we leave; whether it took the bytes does not matter here.
        (void)send(fd, block.GetData(), block.GetTotalSize(), MSG_NOSIGNAL);
    }
    close(fd);
    return ok;
}

std::ostream& operator<<(std::ostream& os, const IpDestination& d) {
    return os << "/" << d.GetIp().GetStr() << "/" << static_cast<unsigned>(d.mPort) << "/"
              << static_cast<unsigned>(d.mProtocol) << "/" << d.mHostName;
}
