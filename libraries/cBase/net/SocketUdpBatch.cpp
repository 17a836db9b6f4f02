// Reading the UDP side in batches: one recvmmsg takes what is waiting, and the datagrams are
// handed to the frame parser one at a time, each checked and counted as a single read would.
// The descriptor hands over datagrams of one flow joined (UDP_GRO); they are cut apart here, so
// the parser sees exactly the datagrams the peer sent.
// Sending in batches: the datagrams of one sender leave with one sendmmsg, equal ones joined
// into one message that the kernel cuts into the same datagrams (UDP_SEGMENT).

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "BaseOsUtils.h"
#include "ErrorMessage.h"
#include "Log.h"
#include "MutexLocker.h"
#include "Socket.h"

bool Socket::UdpBatchEmpty() const { return !mUdpReceiveBatch || mUdpReceiveBatch->Empty(); }

bool Socket::UdpBatchDrained() const {
    return mUdpReceiveBatch && mUdpReceiveBatch->Empty() && mUdpReceiveBatch->Drained();
}

int Socket::ReadUdpDatagram(Binary& into) {
    if (!mUdpReceiveBatch) mUdpReceiveBatch = std::make_unique<UdpReceiveBatch>();
    UdpReceiveBatch& batch = *mUdpReceiveBatch;
    for (;;) {
        if (batch.Empty()) {
            readMutex.Lock();
            const int fd = udpSockfd.load();
            if (fd == -1) {
                readMutex.Unlock();
                logger.Write(Log::DEBUG1, "Socket::Read Error: BAD_SOCKET on %s", "UDP");
                return -1;
            }
            // Joined datagrams only for a reader that cuts them: this one, from its first read.
            if (mUdpGroFd.load() != fd) {
                EnableUdpGro(fd);
                mUdpGroFd = fd;
            }
            const int n = batch.Receive(fd);
            const int err = errno;
            readMutex.Unlock();
            if (n == 0) return 0;
            if (n < 0) {
                if (err == EAGAIN || err == EWOULDBLOCK) return 0;
                // A pending error (an ICMP refusal of an earlier send, say) is judged as a
                // single receive judges it.
                errno = err;
                if (!CheckUdpRecvError(IpDestination())) return 0;
                ProcessUdpReadFailed();
                ErrorMessage error(static_cast<unsigned int>(err));
                logger.Write(Log::STATUS, "Socket::Read code: %d on %s _rtrn: %d error: %ls", err, "UDP", -1,
                             error.c_str());
                errno = err;
                return -1;
            }
        }
        UdpReceiveBatch::Datagram d;
        if (!batch.Next(d)) continue;
        errno = 0;
        if (!CheckUdpRecvError(
                IpDestination(reinterpret_cast<const sockaddr*>(d.from), IpDestination::kProtocolUdp, "")))
            continue;
        if (d.length == 0) {
            // An empty datagram: consumed and counted, nothing to hand up.
            ++mEmptyUdpDatagrams;
            continue;
        }
        if (d.truncated) {
            // No frame a peer sends is this long; its cut-off rest could only mislead the parser.
            logger.Write(Log::WARNING, "Socket::ReadUdpMessage: a datagram over %u bytes dropped, udpFd: %d",
                         UdpReceiveBatch::kSlotSize, udpSockfd.load());
            continue;
        }
        into.WriteBytes(d.data, d.length, false);
        IncrementUdpBytesRead(static_cast<uint64_t>(d.length));
        return static_cast<int>(d.length);
    }
}

bool Socket::SendUdpRawBatch(UdpSendBatch& datagrams) {
    if (datagrams.Count() == 0) return true;
    if (!StartUdpRawSend()) {
        datagrams.Clear();
        return false;
    }
    const IpDestination destination = GetUdpDestination();
    std::unique_ptr<sockaddr, decltype(&std::free)> address(destination.GetIp().MakeSockaddr(destination.mPort),
                                                            &std::free);
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) {
        datagrams.Clear();
        return false;
    }
    const socklen_t addressLength = BaseOsUtils::GetSockaddrLen(*address);
    MutexLocker lock(&writeMutex);
    const int fd = udpSockfd.load();
    if (fd == -1) {
        datagrams.Clear();
        return false;
    }
    std::uint64_t bytes = 0;
    UdpSendBatch::Segmentation segmentation =
        mUdpSegmentationRefused.load() ? UdpSendBatch::Segmentation::Off : UdpSendBatch::Segmentation::On;
    const int sent = datagrams.Send(fd, address.get(), addressLength, bytes, segmentation);
    const int err = errno;
    if (segmentation == UdpSendBatch::Segmentation::Refused && !mUdpSegmentationRefused.exchange(true))
        logger.Write(Log::INFO, "Socket::SendUdpRawBatch: udp-socket %d refuses segmented sends, sending datagram by datagram",
                     fd);
    if (bytes != 0) IncrementUdpBytesWritten(bytes);
    if (sent < 0) {
        ErrorMessage error(static_cast<unsigned int>(err));
        logger.Write(Log::ERR, "udp-socket %d send failed: %ls", fd, error.c_str());
        return false;
    }
    return true;
}
