/*
 * Makes, connects, reads, writes and closes TCP descriptors, keeping no state of its own between
 * calls. The Connect forms turn their target into a sockaddr and a timeval, and BaseOsUtils
 * performs the timed connect. Messages travel as one Binary block: SendMessage writes header and
 * payload together, while RecvMessage reads the header first to learn how much payload to ask for,
 * both times through RecvExactlyNBytes. A failing call leaves the caller's descriptor open for
 * CloseFd; only CheckAccess closes a socket itself, the one it made.
 */
#include "GenericTcp.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "BaseMessage.h"
#include "BaseOsUtils.h"
#include "ByteOrder.h"
#include "Binary.h"
#include "Log.h"
#include "OsUtils.h"
#include "SelectFd.h"

namespace {

constexpr unsigned int kBlockHeaderSize = Binary::kHeaderSize;

// MakeSockaddr allocates with calloc, so the result must go back through free; delete would not
// match.
struct FreeDeleter {
    void operator()(sockaddr* p) const { std::free(p); }
};

// Zero selects the default connect time, not an immediate time-out. Otherwise 2500 ms becomes 2 s
// and 500 * 1000 = 500000 us, which keeps tv_usec below one million.
timeval ToTimeval(uint32_t ms) {
    if (ms == 0)
        return BaseOsUtils::mDefaultConnectTime;
    timeval t{};
    t.tv_sec = ms / 1000;
    t.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    return t;
}

// A null pointer becomes -1, the wait without limit. Fractions of a millisecond are dropped: 1 s
// and 1999 us gives 1001.
int TimevalToMs(const timeval* t) {
    if (t == nullptr)
        return -1;
    return static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
}

// The connect with time-out that every form shares; the BaseOsUtils result (0 is success).
int TimedConnect(int fd, const tav::IPAddr& address, uint16_t port, uint32_t timeoutMs) {
    // Null means that the address has a family MakeSockaddr does not express, or that the
    // allocation failed; no connect is tried then.
    std::unique_ptr<sockaddr, FreeDeleter> sa(address.MakeSockaddr(port));
    if (!sa)
        return -1;
    const unsigned int length = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    return BaseOsUtils::Connect(fd, sa.get(), length, ToTimeval(timeoutMs));
}

}  // namespace

int GenericTcp::CreateSocketFd() { return socket(AF_INET, SOCK_STREAM, 0); }

bool GenericTcp::Connect(int fd, const std::string& host, uint16_t port, uint32_t timeoutMs) {
    tav::IPAddr address;
    if (BaseOsUtils::GetHostByName(host, address) != 0)
        return false;
    const int result = TimedConnect(fd, address, port, timeoutMs);
    if (result != 0) {
        logger.Write(Log::ERR, "GenericTcp::Connect connect failed %d, %s, %s/%d %d", fd, host.c_str(),
                     address.GetStr().c_str(), port, result);
        return false;
    }
    return true;
}

bool GenericTcp::Connect(int fd, const tav::IPAddr& address, uint16_t port, uint32_t timeoutMs) {
    if (TimedConnect(fd, address, port, timeoutMs) != 0) {
        logger.Write(Log::ERR, "GenericTcp::Connect connect failed %d, %d", fd, port);
        return false;
    }
    return true;
}

bool GenericTcp::Connect(int fd, const sockaddr* address, unsigned int length, unsigned int timeoutMs) {
    if (address == nullptr || BaseOsUtils::Connect(fd, address, length, ToTimeval(timeoutMs)) != 0) {
        logger.Write(Log::ERR, "GenericTcp::Connect connect failed");
        return false;
    }
    return true;
}

bool GenericTcp::CheckAccess(const tav::IPAddr& address, uint16_t port, uint32_t timeoutMs) {
    const int fd = CreateSocketFd();
    if (fd == -1)
        return false;
    const bool ok = Connect(fd, address, port, timeoutMs);
    CloseFd(fd);
    return ok;
}

bool GenericTcp::Listen(int fd, const sockaddr* address, unsigned int length) {
    if (address == nullptr)
        return false;
    if (bind(fd, address, length) != 0) {
        logger.Write(Log::ERR, "GenericTcp::Listen unable to bind %d", BaseOsUtils::GetSockaddrPort(*address));
        BaseOsUtils::NotifyBindFailure("GenericTcp", *address);
        return false;
    }
    BaseOsUtils::NotifyBindSuccess("GenericTcp", *address);
    logger.Write(Log::STATUS, "GenericTcp::Listening to port %d", BaseOsUtils::GetSockaddrPort(*address));
    if (listen(fd, kListenBacklog) != 0) {
        logger.Write(Log::ERR, "GenericTcp::Listen unable to listen");
        return false;
    }
    return true;
}

// On entry length must hold the size of the buffer at address; accept replaces it with the size of
// the peer's address.
int GenericTcp::Accept(int fd, sockaddr* address, unsigned int* length) {
    return accept(fd, address, reinterpret_cast<socklen_t*>(length));
}

bool GenericTcp::SendMessage(int fd, BaseMessage& message) {
    Binary block(false);
    message.Pack(block);
    const unsigned int total = block.GetTotalSize();
    const int sent = OsUtils::Send(fd, reinterpret_cast<const char*>(block.GetData()), total, 0);
    // The sign is tested first: -1 cast to unsigned would exceed total and pass for a complete
    // send.
    if (sent < 0 || static_cast<unsigned int>(sent) < total) {
        logger.Write(Log::ERR, "GenericTcp::SendMessage Send failed");
        return false;
    }
    return true;
}

// closed is set to true here but not cleared, so the caller must start it at false. An n of 0
// returns true without waiting. The time-out starts afresh on each pass, so a peer that trickles
// bytes can hold the call longer than one timeout.
bool GenericTcp::RecvExactlyNBytes(int fd, char* buffer, unsigned int n, bool& closed, timeval* timeout) {
    unsigned int got = 0;
    while (got < n) {
        std::set<int> readable;
        std::set<int> failed;
        SelectFd wait({fd});
        if (wait.WaitOnRead(readable, failed, TimevalToMs(timeout)) == -1) {
            closed = true;
            return false;
        }
        // Bytes that arrived before a hang-up are still read; the read then reports the close.
        if (readable.empty()) {
            if (!failed.empty())
                closed = true;
            return false;  // without an exception: timed out, the connection may still be good
        }
        // A stream may deliver less than was asked for: with n = 8 and a first read of 3, the next
        // pass asks for 5 bytes at buffer + 3.
        const int r = OsUtils::Recv(fd, buffer + got, n - got, 0);
        if (r == 0) {
            logger.Write(Log::ERR,
                         "GenericTcp::RecvExactlyNBytes Zero bytes received. Other side closed socket? recvsize = [%d] for fd=[%d]",
                         static_cast<int>(n - got), fd);
            closed = true;
            return false;
        }
        if (r < 0) {
            closed = true;
            return false;
        }
        got += static_cast<unsigned int>(r);
    }
    return true;
}

bool GenericTcp::RecvMessage(int fd, BaseMessage*& message, bool& closed, timeval* timeout) {
    message = nullptr;
    std::vector<unsigned char> block(kBlockHeaderSize);
    if (!RecvExactlyNBytes(fd, reinterpret_cast<char*>(block.data()), kBlockHeaderSize, closed, timeout))
        return false;
    // The block header's first field is its little-endian total length, header included.
    const uint32_t total = tav::LoadLE32(block.data());
    // The lower bound comes first because the subtraction is unsigned: a total of 0 would wrap to
    // a huge payload size. Checking before the resize keeps a length sent by the peer from growing
    // the block beyond the header plus 2044 bytes.
    if (total < kBlockHeaderSize || total - kBlockHeaderSize > kMaxMessagePayload) {
        logger.Write(Log::ERR, "GenericTcp::RecvMessage adjsize > 2044 %d, 0x%08x",
                     static_cast<int>(total - kBlockHeaderSize), total);
        return false;
    }
    block.resize(total);
    // The caller's timeout governed the header only; here 1000 ms splits into 1 s and 0 us.
    timeval payloadWait{kPayloadWaitMs / 1000, (kPayloadWaitMs % 1000) * 1000};
    if (total > kBlockHeaderSize &&
        !RecvExactlyNBytes(fd, reinterpret_cast<char*>(block.data() + kBlockHeaderSize), total - kBlockHeaderSize,
                           closed, &payloadWait))
        return false;
    Binary received{std::span<unsigned char>(block)};
    message = BaseMessage::CreateAndUnPack(received);
    if (message == nullptr) {
        logger.Write(Log::ERR, "GenericTcp::RecvMessage unpack failed %d", fd);
        return false;
    }
    return true;
}

// Ignoring -1 lets a caller pass on a failed CreateSocketFd result unchecked.
void GenericTcp::CloseFd(int fd) {
    if (fd != -1)
        close(fd);
}
