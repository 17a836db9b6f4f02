#pragma once
// Several datagrams per system call, in buffers that are made once and reused.
//
// UdpReceiveBatch takes up to kSlots buffers from a descriptor with one recvmmsg (each a
// datagram, or several that the kernel joined) and hands the datagrams out one by one;
// UdpSendBatch gathers datagrams to one destination and sends them with one sendmmsg, runs of
// equal datagrams as single messages that the kernel cuts. Neither allocates per datagram. Each object belongs to one thread at a time
// (the caller's lock); neither knows anything of framing or of the messages inside.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// The datagrams of one buffer that a socket with UDP_GRO received: the kernel joins datagrams of
// one flow and one length (the last may be shorter) and reports that length (gso_size) in a
// control message. The reported length is taken as no more than a hint: zero, missing, or not
// below the buffer's length means the buffer is one datagram.
class UdpGroCursor {
public:
    void Reset(std::size_t length, std::size_t segment) {
        mLength = length;
        mSegment = (segment == 0 || segment >= length) ? length : segment;
        mOffset = 0;
        mDone = false;
    }
    // The next datagram's place in the buffer; false once every one was taken. An empty buffer
    // is one empty datagram.
    bool Next(std::size_t& offset, std::size_t& length) {
        if (mDone) return false;
        offset = mOffset;
        length = mLength - mOffset < mSegment ? mLength - mOffset : mSegment;
        mOffset += length;
        mDone = mOffset >= mLength;
        return true;
    }
    bool Done() const { return mDone; }

private:
    std::size_t mLength = 0;
    std::size_t mSegment = 0;
    std::size_t mOffset = 0;
    bool mDone = true;
};

// The gso_size of a received message's UDP_GRO control message; 0 when there is none or it is
// malformed (shorter than its value, or running past the control buffer).
unsigned int UdpGroSegmentSize(const msghdr& message);
// Asks the kernel to hand this socket the datagrams of one flow joined (UDP_GRO); the reader must
// cut them apart (UdpReceiveBatch does). False when the kernel refuses.
bool EnableUdpGro(int fd);

// The buffer of a batch. When a batch goes, its buffer is kept (a few per size, process-wide)
// for the next batch of that size: a link's socket and thread are made per link, and a new
// link's first datagrams would otherwise be written into fresh pages (a page fault per page
// touched, and for a receive buffer an mmap of its own), on the road of the link's first
// packets. Never cleared: the kernel or the batch writes what is read.
struct UdpBatchStorageRelease {
    std::size_t size = 0;
    void operator()(unsigned char* bytes) const;
};
using UdpBatchStorage = std::unique_ptr<unsigned char[], UdpBatchStorageRelease>;
// A buffer of `size` bytes: a kept one when there is one, else a new one.
UdpBatchStorage TakeUdpBatchStorage(std::size_t size);

class UdpReceiveBatch {
public:
    // Slots of 64 KiB hold whatever the kernel joins (at most 64 KiB a buffer); their number is
    // kept small so that a socket's buffers stay at 1 MiB, and pages the kernel never writes to
    // are never made resident. A joined buffer counts as one slot.
    static constexpr unsigned int kSlots = 16;
    static constexpr unsigned int kSlotSize = 65536;

    struct Datagram {
        const unsigned char* data = nullptr;
        unsigned int length = 0;  // bytes held (the datagram's whole length unless truncated)
        bool truncated = false;   // longer than a slot; only the part that fitted is held
        const sockaddr_storage* from = nullptr;
        socklen_t fromLength = 0;
    };

    // One recvmmsg without waiting: the count of buffers received (0 or more, held for Next), or
    // -1 with errno (EAGAIN when nothing was waiting). Datagrams not yet taken are dropped.
    int Receive(int fd);
    // The next datagram of the last Receive, a joined buffer cut into its datagrams; false when
    // all were taken.
    bool Next(Datagram& out);
    bool Empty() const { return mNext >= mCount; }
    // The last Receive took fewer buffers than it had room for: the descriptor had no more
    // then, and a reader that waits for readiness before its next turn need not ask again
    // until that wait says so.
    bool Drained() const { return mCount < kSlots; }
    void Clear() { mNext = mCount = 0; }

private:
    static constexpr std::size_t kControlSize = 64;  // room for the UDP_GRO control message
    struct alignas(cmsghdr) Control {
        unsigned char bytes[kControlSize];
    };
    void Allocate();

    UdpBatchStorage mStorage;
    std::vector<mmsghdr> mHeaders;
    std::vector<iovec> mVectors;
    std::vector<sockaddr_storage> mSenders;
    std::vector<Control> mControls;
    UdpGroCursor mCursor;
    unsigned int mCount = 0;
    unsigned int mNext = 0;
};

class UdpSendBatch {
public:
    // Room for the datagrams of a super-packet the tunnel device hands over at once (64 KiB of
    // packets of the tunnel's size): one pass sends them together.
    static constexpr unsigned int kSlots = 64;
    static constexpr unsigned int kSlotSize = 2048;
    // What one send with UDP_SEGMENT may carry: the kernel's bounds on segments and on the
    // payload of one UDP send.
    static constexpr unsigned int kMaxSegments = 64;
    static constexpr unsigned int kMaxSegmentedBytes = 65507;

    // Whether runs of equal datagrams may leave as one send that the kernel cuts (UDP_SEGMENT).
    // Refused: a send of that kind failed on this socket; it sends datagram by datagram from
    // then on.
    enum class Segmentation { Off, On, Refused };

    // Room for one more datagram of up to kSlotSize bytes; null when the batch is full (send it
    // first). The datagram counts once Commit gives its length.
    unsigned char* Reserve();
    void Commit(unsigned int length);
    unsigned int Count() const { return mCount; }
    // Datagram i (below Count) as held.
    std::span<const unsigned char> Datagram(unsigned int i) const {
        return {mStorage.get() + static_cast<std::size_t>(i) * kSlotSize, mLengths[i]};
    }
    bool Full() const { return mCount >= kSlots; }
    // Sends what is held with sendmmsg (on a connected descriptor when `to` is null), retrying
    // the rest after a partial send; the held datagrams are dropped either way. The count sent,
    // or -1 with errno when the first call failed. bytesSent gets the bytes of those sent.
    // With segmentation On, each run of consecutive datagrams of one length (the last of a run
    // may be shorter), at most kMaxSegments and kMaxSegmentedBytes, is one message with
    // UDP_SEGMENT: the kernel cuts it into exactly those datagrams. When the kernel refuses such
    // a message (EINVAL, EIO, EMSGSIZE), segmentation becomes Refused and the datagrams not yet
    // sent go one message each.
    int Send(int fd, const sockaddr* to, socklen_t toLength, std::uint64_t& bytesSent);
    int Send(int fd, const sockaddr* to, socklen_t toLength, std::uint64_t& bytesSent, Segmentation& segmentation);
    void Clear() { mCount = 0; }

private:
    static constexpr std::size_t kControlSize = 32;  // room for the UDP_SEGMENT control message
    struct alignas(cmsghdr) Control {
        unsigned char bytes[kControlSize];
    };
    void Allocate();
    // Fills the message headers for datagrams [first, count): runs joined when `segment`.
    // The number of headers.
    unsigned int Build(unsigned int first, unsigned int count, const sockaddr* to, socklen_t toLength, bool segment);

    UdpBatchStorage mStorage;
    std::vector<mmsghdr> mHeaders;
    std::vector<iovec> mVectors;
    std::vector<Control> mControls;
    unsigned int mLengths[kSlots] = {};
    unsigned int mFirst[kSlots] = {};     // per header: its first datagram
    unsigned int mDatagrams[kSlots] = {};  // per header: how many datagrams it carries
    bool mSegmented[kSlots] = {};          // per header: carries UDP_SEGMENT
    unsigned int mCount = 0;
};
