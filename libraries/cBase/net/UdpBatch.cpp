/*
 * Moves UDP datagrams between a descriptor and large slotted buffers, many per system call. On the
 * way in, Receive points one header at each slot, and Next walks the filled slots, cutting joined
 * buffers by the segment size the kernel reported. On the way out, a caller pairs Reserve with
 * Commit, and Send has Build turn the held lengths into headers for sendmmsg. Both batches
 * allocate on first use and take their slot memory from one mutex-guarded pool, to which it
 * returns when they let go of it.
 */
#include "UdpBatch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "UdpBuffers.h"

namespace {

// Kept buffers: at most this many of each size. Those of a receive batch are 1 MiB of address
// space, of which only the pages the kernel wrote are resident.
constexpr std::size_t kKeptPerSize = 4;

// Each entry pairs a buffer's exact size with its pointer. The pool owns what is listed, so an
// entry must leave the list before its pointer is handed out.
struct KeptStorage {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, unsigned char*>> buffers;
};

KeptStorage& Kept() {
    // Never destroyed: batches of threads and statics that end after it give their buffers back.
    static KeptStorage* kept = new KeptStorage;
    return *kept;
}

}  // namespace

// Runs as the deleter of UdpBatchStorage: the buffer either joins the pool or is freed.
void UdpBatchStorageRelease::operator()(unsigned char* bytes) const {
    if (bytes == nullptr) return;
    KeptStorage& kept = Kept();
    {
        const std::lock_guard<std::mutex> lock(kept.mutex);
        // Sizes are counted apart: a receive buffer is 16 * 65536 = 1048576 bytes and a send
        // buffer 64 * 2048 = 131072, so four kept ones of one kind take no room from the other.
        std::size_t same = 0;
        for (const auto& entry : kept.buffers)
            if (entry.first == size) ++same;
        if (same < kKeptPerSize) {
            kept.buffers.emplace_back(size, bytes);
            return;
        }
    }
    // Reached once four of this size are kept. The lock's scope has ended, so other threads do not
    // wait for the free.
    delete[] bytes;
}

UdpBatchStorage TakeUdpBatchStorage(std::size_t size) {
    KeptStorage& kept = Kept();
    {
        const std::lock_guard<std::mutex> lock(kept.mutex);
        // Searched from the back, so the buffer given back last is the first to be used again.
        for (auto it = kept.buffers.rbegin(); it != kept.buffers.rend(); ++it) {
            if (it->first != size) continue;
            unsigned char* bytes = it->second;
            // base() of a reverse iterator lies one element past the one it refers to, so stepping
            // on first gives the forward iterator to this very entry. Erasing it ends the pool's
            // ownership before the unique_ptr takes over.
            kept.buffers.erase(std::next(it).base());
            return UdpBatchStorage(bytes, UdpBatchStorageRelease{size});
        }
    }
    // The size travels in the deleter, since the pool files the buffer under it on return.
    return UdpBatchStorage(new unsigned char[size], UdpBatchStorageRelease{size});
}

unsigned int UdpGroSegmentSize(const msghdr& message) {
    if (message.msg_control == nullptr || message.msg_controllen < sizeof(cmsghdr)) return 0;
    const auto* begin = static_cast<const unsigned char*>(message.msg_control);
    const unsigned char* end = begin + message.msg_controllen;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
        const auto* at = reinterpret_cast<const unsigned char*>(c);
        // Checked before the payload is touched: a length below the header's own, or past the end
        // of the control data, ends the walk with 0, and the cursor then takes the buffer as one
        // datagram.
        if (c->cmsg_len < CMSG_LEN(0) || c->cmsg_len > static_cast<std::size_t>(end - at)) return 0;
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
        if (c->cmsg_len < CMSG_LEN(sizeof(int))) return 0;
        int size = 0;
        // Copied out because CMSG_DATA is not guaranteed to be aligned for an int.
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        return size > 0 ? static_cast<unsigned int>(size) : 0;
    }
    return 0;
}

bool EnableUdpGro(int fd) {
    const int on = 1;
    return fd >= 0 && ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

// mStorage doubles as the mark that the arrays are sized, as Receive tests nothing else before
// indexing them.
void UdpReceiveBatch::Allocate() {
    // Not cleared: the kernel writes what is read, and untouched pages cost nothing.
    mStorage = TakeUdpBatchStorage(static_cast<std::size_t>(kSlots) * kSlotSize);
    mHeaders.resize(kSlots);
    mVectors.resize(kSlots);
    mSenders.resize(kSlots);
    mControls.resize(kSlots);
}

int UdpReceiveBatch::Receive(int fd) {
    mCount = mNext = 0;
    // A fresh cursor counts as done, which makes Next start on a new slot. One left halfway
    // through a joined buffer would apply its old offset to the new data.
    mCursor = UdpGroCursor();
    if (!mStorage) Allocate();
    for (unsigned int i = 0; i < kSlots; ++i) {
        mVectors[i] = iovec{mStorage.get() + static_cast<std::size_t>(i) * kSlotSize, kSlotSize};
        msghdr& h = mHeaders[i].msg_hdr;
        // Rebuilt for every call, because the kernel overwrites the name length, control length
        // and flags with what it delivered. A leftover control length would shrink the room for
        // the next control message.
        h = msghdr{};
        h.msg_name = &mSenders[i];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &mVectors[i];
        h.msg_iovlen = 1;
        h.msg_control = mControls[i].bytes;
        h.msg_controllen = kControlSize;
        mHeaders[i].msg_len = 0;
    }
    int n;
    do {
        n = ::recvmmsg(fd, mHeaders.data(), kSlots, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    // mCount is still 0 here, so Next hands out nothing after a failed call.
    if (n < 0) return -1;
    mCount = static_cast<unsigned int>(n);
    return n;
}

// Stays on a slot until its cursor is done. A buffer of 3000 bytes with segment size 1200 takes
// three calls: 1200 bytes at 0, 1200 at 1200 and 600 at 2400. The pointers given out lead into
// this batch's own arrays, so they hold their datagram only until the next Receive.
bool UdpReceiveBatch::Next(Datagram& out) {
    if (mNext >= mCount) return false;
    const unsigned int i = mNext;
    const msghdr& h = mHeaders[i].msg_hdr;
    const bool truncated = (h.msg_flags & MSG_TRUNC) != 0;
    const std::size_t held = truncated ? kSlotSize : std::min<std::size_t>(mHeaders[i].msg_len, kSlotSize);
    if (mCursor.Done()) mCursor.Reset(held, UdpGroSegmentSize(h));
    std::size_t offset = 0;
    std::size_t length = 0;
    mCursor.Next(offset, length);
    const bool last = mCursor.Done();
    if (last) {
        ++mNext;
        mCursor = UdpGroCursor();
    }
    out.data = mStorage.get() + static_cast<std::size_t>(i) * kSlotSize + offset;
    out.length = static_cast<unsigned int>(length);
    // Only the datagram that ran past the slot is cut; those before it are whole.
    out.truncated = truncated && last;
    out.from = &mSenders[i];
    out.fromLength = h.msg_namelen;
    return true;
}

void UdpSendBatch::Allocate() {
    // Not cleared: a slot is written before it is sent, and untouched pages cost nothing.
    mStorage = TakeUdpBatchStorage(static_cast<std::size_t>(kSlots) * kSlotSize);
    mHeaders.resize(kSlots);
    mVectors.resize(kSlots);
    mControls.resize(kSlots);
}

// Does not move mCount, so a second call without a Commit between gives the same slot again.
unsigned char* UdpSendBatch::Reserve() {
    if (mCount >= kSlots) return nullptr;
    if (!mStorage) Allocate();
    return mStorage.get() + static_cast<std::size_t>(mCount) * kSlotSize;
}

void UdpSendBatch::Commit(unsigned int length) {
    // A length over the slot size is ignored: the count stays, and the next Reserve gives out the
    // same bytes.
    if (mCount >= kSlots || length > kSlotSize) return;
    mLengths[mCount++] = length;
}

// With segment set, lengths 1200, 1200, 500, 1200 become two headers: the first carries three
// datagrams, 2900 bytes with segment size 1200, and the second carries the last one without a
// control message.
unsigned int UdpSendBatch::Build(unsigned int first, unsigned int count, const sockaddr* to, socklen_t toLength,
                                 bool segment) {
    unsigned int headers = 0;
    unsigned int i = first;
    while (i < count) {
        const unsigned int size = mLengths[i];
        unsigned int end = i + 1;
        std::size_t bytes = size;
        // An empty datagram neither starts nor joins a run: it adds no bytes to the joined
        // payload, so cutting that payload could not bring it back.
        if (segment && size != 0) {
            // A run: datagrams of the first one's length, then at most one shorter to close it.
            while (end < count && end - i < kMaxSegments && mLengths[end] != 0 && mLengths[end] <= size &&
                   bytes + mLengths[end] <= kMaxSegmentedBytes) {
                bytes += mLengths[end];
                ++end;
                // The kernel cuts at fixed steps of the first length, so a datagram placed after a
                // shorter one would be cut in the wrong place.
                if (mLengths[end - 1] < size) break;
            }
        }
        // Vectors are indexed by datagram, not by header, so a run is simply a stretch of
        // neighbouring vectors and nothing is copied together.
        for (unsigned int k = i; k < end; ++k)
            mVectors[k] = iovec{mStorage.get() + static_cast<std::size_t>(k) * kSlotSize, mLengths[k]};
        msghdr& h = mHeaders[headers].msg_hdr;
        h = msghdr{};
        h.msg_name = const_cast<sockaddr*>(to);
        h.msg_namelen = to == nullptr ? 0 : toLength;
        h.msg_iov = &mVectors[i];
        h.msg_iovlen = end - i;
        mSegmented[headers] = end - i > 1;
        if (mSegmented[headers]) {
            h.msg_control = mControls[headers].bytes;
            h.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            // Fits in 16 bits, since Commit admits no length above 2048.
            const auto gso = static_cast<std::uint16_t>(size);
            std::memcpy(CMSG_DATA(c), &gso, sizeof gso);
        }
        mHeaders[headers].msg_len = 0;
        // Lets Send find the first unsent datagram when this header is refused.
        mFirst[headers] = i;
        mDatagrams[headers] = end - i;
        ++headers;
        i = end;
    }
    return headers;
}

int UdpSendBatch::Send(int fd, const sockaddr* to, socklen_t toLength, std::uint64_t& bytesSent) {
    // With Off no header is segmented, so the refusal branch cannot be taken and this local needs
    // no reading afterwards.
    Segmentation off = Segmentation::Off;
    return Send(fd, to, toLength, bytesSent, off);
}

int UdpSendBatch::Send(int fd, const sockaddr* to, socklen_t toLength, std::uint64_t& bytesSent,
                       Segmentation& segmentation) {
    bytesSent = 0;
    const unsigned int count = mCount;
    // Only the count is dropped; slots and lengths stay in place, and Build reads them through the
    // local count.
    mCount = 0;
    if (count == 0) return 0;
    unsigned int headers = Build(0, count, to, toLength, segmentation == Segmentation::On);
    unsigned int done = 0;  // headers sent
    unsigned int sent = 0;  // datagrams sent
    while (done < headers) {
        const int n = ::sendmmsg(fd, mHeaders.data() + done, headers - done, MSG_NOSIGNAL);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            // sendmmsg gives an error only when the first message of the call fails, so the
            // refused one is the header at done.
            if (mSegmented[done] && (err == EINVAL || err == EIO || err == EMSGSIZE)) {
                // The kernel will not cut for this socket (no checksum offload on the way, a
                // segment past the route's MTU, an old kernel): what is left goes as it would
                // have without segmentation.
                segmentation = Segmentation::Refused;
                // The new headers are written from index 0, hence done restarts there, while sent
                // and bytesSent keep what earlier headers carried. None of the new headers is
                // segmented, so this happens at most once per call.
                headers = Build(mFirst[done], count, to, toLength, false);
                done = 0;
                continue;
            }
            errno = err;
            // After some success the count is returned instead of -1, with errno still telling why
            // the rest stayed behind.
            return sent == 0 ? -1 : static_cast<int>(sent);
        }
        if (n == 0) break;
        for (int i = 0; i < n; ++i) {
            bytesSent += mHeaders[done + static_cast<unsigned int>(i)].msg_len;
            sent += mDatagrams[done + static_cast<unsigned int>(i)];
        }
        done += static_cast<unsigned int>(n);
    }
    return static_cast<int>(sent);
}

void EnlargeUdpBuffers(int fd) {
    if (fd < 0) return;
    const int size = kUdpBufferBytes;
    // The forced option passes over the system limit and needs privilege. Where it fails, the
    // plain one asks for the same size and the kernel caps it.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}
