#include "TunDevice.h"

#include "TunCoalesce.h"
#include "TunOffload.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// The family word for a packet's first byte (IP version in the high nibble); 0 when unknown.
std::uint32_t FamilyForVersion(unsigned char first) {
    switch (first >> 4) {
        case 4: return kTunFamilyInet;
        case 6: return kTunFamilyInet6;
        default: return 0;
    }
}

constexpr const char* kTunClonePath = "/dev/net/tun";
// The offloads asked for: the kernel then leaves checksums partial and hands up TCP segments
// of one stream as one super-packet (IPv4 and IPv6; ECN-marked streams as well).
constexpr unsigned int kTunOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
// The largest packet the kernel hands up with segmentation offload (64 KiB of IP total length,
// and an IPv6 header beyond its payload length), with room to spare.
constexpr std::size_t kTunMaxFrame = 65536 + 128;
// Room in a reader's frame buffer in front of the part the kernel fills: the start of a packet
// that the read put straight into the caller's buffer is moved here when the packet has to be
// cut, so that the whole packet lies in one piece. As large as the read loop's buffer.
constexpr std::size_t kTunFrameFront = 1536;

void PutFamilyWord(unsigned char* bytes) {
    const std::uint32_t family = FamilyForVersion(bytes[kTunHeaderSize]);
    bytes[0] = static_cast<unsigned char>(family >> 24);
    bytes[1] = static_cast<unsigned char>(family >> 16);
    bytes[2] = static_cast<unsigned char>(family >> 8);
    bytes[3] = static_cast<unsigned char>(family);
}

// Sets the transmit queue of the named interface; a failure leaves the kernel's length, with
// which the device still works.
void SetTxQueueLength(const char* name, unsigned int length) {
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) return;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name, std::min<std::size_t>(std::strlen(name), IFNAMSIZ - 1));
    ifr.ifr_qlen = static_cast<int>(length);
    (void)::ioctl(control, SIOCSIFTXQLEN, &ifr);
    ::close(control);
}

// Which descriptors are devices that took the offloads, so that the writes of a batch may be
// joined into super-packets there (a device without them gets single packets). Set at every
// open, so a number reused for another device is never judged by the old one.
constexpr int kTrackedDescriptors = 4096;
std::atomic<bool> gOffloadsOn[kTrackedDescriptors];

void NoteOffloads(int fd, bool on) {
    if (fd >= 0 && fd < kTrackedDescriptors) gOffloadsOn[fd].store(on, std::memory_order_relaxed);
}

// The writes a thread makes between TunBeginWriteBatch and TunEndWriteBatch.
struct WriteBatch {
    static bool WriteFrame(void* context, const TunVnetHeader& header, const unsigned char* packet, std::size_t len) {
        auto* self = static_cast<WriteBatch*>(context);
        iovec iov[2] = {{const_cast<TunVnetHeader*>(&header), kTunVnetHeaderSize},
                        {const_cast<unsigned char*>(packet), len}};
        return ::writev(self->fd, iov, 2) == static_cast<ssize_t>(kTunVnetHeaderSize + len);
    }
    int depth = 0;
    int fd = -1;
    TunCoalescer coalescer{&WriteFrame, this};
};
// A link's thread ends with its link, and the next link's thread would make its batch (and the
// coalescer's frame) anew on its first packet, in pages not yet touched: the batches of ended
// threads are kept, a few, for the threads that come next.
constexpr std::size_t kKeptWriteBatches = 4;
struct KeptWriteBatches {
    std::mutex mutex;
    std::vector<std::unique_ptr<WriteBatch>> batches;
};
KeptWriteBatches& Kept() {
    // Never destroyed: threads that end after the statics give their batches back.
    static auto* kept = new KeptWriteBatches;
    return *kept;
}
struct ThreadWriteBatch {
    std::unique_ptr<WriteBatch> batch;
    WriteBatch* get() const { return batch.get(); }
    WriteBatch* operator->() const { return batch.get(); }
    explicit operator bool() const { return batch != nullptr; }
    void Take() {
        KeptWriteBatches& kept = Kept();
        {
            const std::lock_guard<std::mutex> lock(kept.mutex);
            if (!kept.batches.empty()) {
                batch = std::move(kept.batches.back());
                kept.batches.pop_back();
                return;
            }
        }
        batch = std::make_unique<WriteBatch>();
    }
    ~ThreadWriteBatch() {
        // Only a batch outside every Begin/End pair goes back: its last End flushed it.
        if (!batch || batch->depth != 0) return;
        (void)batch->coalescer.TakeErrors();
        batch->fd = -1;
        KeptWriteBatches& kept = Kept();
        const std::lock_guard<std::mutex> lock(kept.mutex);
        if (kept.batches.size() < kKeptWriteBatches) kept.batches.push_back(std::move(batch));
    }
};
thread_local ThreadWriteBatch tWriteBatch;

}  // namespace

bool TunHasOffloads(int fd) {
    return fd >= 0 && fd < kTrackedDescriptors && gOffloadsOn[fd].load(std::memory_order_relaxed);
}

void TunBeginWriteBatch() {
    if (!tWriteBatch) tWriteBatch.Take();
    ++tWriteBatch->depth;
}

bool TunEndWriteBatch() {
    WriteBatch* batch = tWriteBatch.get();
    if (batch == nullptr || batch->depth == 0) return true;
    if (--batch->depth > 0) return true;
    batch->coalescer.Flush();
    return batch->coalescer.TakeErrors() == 0;
}

int OpenTunDevice(std::string& name, int& error, bool offloads) {
    const int fd = ::open(kTunClonePath, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, kTunNamePattern, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    // Without offloads the kernel still puts a header before each packet, one that asks for
    // nothing; a kernel that refuses them leaves the device in that state.
    const bool on = offloads && ::ioctl(fd, TUNSETOFFLOAD, kTunOffloads) == 0;
    if (!on) (void)::ioctl(fd, TUNSETOFFLOAD, 0u);
    NoteOffloads(fd, on);
    ifr.ifr_name[IFNAMSIZ - 1] = '\0';
    name = ifr.ifr_name;
    SetTxQueueLength(ifr.ifr_name, on ? kTunTxQueueLengthOffloads : kTunTxQueueLength);
    error = 0;
    return fd;
}

struct TunReader::State {
    // [front room | what the kernel fills beyond the caller's buffer]
    std::unique_ptr<unsigned char[]> frame{new unsigned char[kTunFrameFront + kTunMaxFrame]};
    TunSegmenter segmenter;
    int fd = -1;
};

TunReader::TunReader() : mState(new State) {}
TunReader::~TunReader() { delete mState; }

void TunReader::Reset() {
    mState->segmenter.Clear();
    mState->fd = -1;
}

ssize_t TunReader::Read(int fd, void* buf, std::size_t len) {
    if (buf == nullptr || len < kTunHeaderSize) {
        errno = EINVAL;
        return -1;
    }
    auto* bytes = static_cast<unsigned char*>(buf);
    State& s = *mState;
    if (s.fd != fd) {
        s.segmenter.Clear();
        s.fd = fd;
    }
    const std::size_t room = len - kTunHeaderSize;
    for (;;) {
        if (s.segmenter.Pending()) {
            if (room == 0) return 0;
            const std::size_t n = s.segmenter.Next(bytes + kTunHeaderSize, room);
            PutFamilyWord(bytes);
            return static_cast<ssize_t>(n + kTunHeaderSize);
        }
        // The header, then the packet straight into the caller's buffer (after the place of the
        // family word); what does not fit there goes on in the frame buffer.
        TunVnetHeader header;
        const std::size_t first = std::min(room, kTunFrameFront);
        unsigned char* rest = s.frame.get() + kTunFrameFront;
        iovec iov[3] = {{&header, kTunVnetHeaderSize}, {bytes + kTunHeaderSize, first}, {rest, kTunMaxFrame}};
        const ssize_t n = ::readv(fd, iov, 3);
        if (n <= 0) return n;
        // A frame without its header is not one the device makes: skip it.
        if (static_cast<std::size_t>(n) < kTunVnetHeaderSize) continue;
        // The kernel reports the frame's full length even when it was cut to the buffers.
        const std::size_t length = std::min(static_cast<std::size_t>(n) - kTunVnetHeaderSize, first + kTunMaxFrame);
        if ((header.gsoType & static_cast<std::uint8_t>(~kVnetGsoEcn)) == kVnetGsoNone && length <= first) {
            // The common case: one packet, already in place.
            if (length == 0 || !CompleteTunChecksum(header, bytes + kTunHeaderSize, length)) continue;
            PutFamilyWord(bytes);
            return static_cast<ssize_t>(length + kTunHeaderSize);
        }
        // One piece: the start read into the caller's buffer goes just before the rest.
        unsigned char* whole = rest - first;
        std::memcpy(whole, bytes + kTunHeaderSize, first);
        if (static_cast<std::size_t>(n) - kTunVnetHeaderSize > length &&
            (header.gsoType & static_cast<std::uint8_t>(~kVnetGsoEcn)) != kVnetGsoNone)
            continue;  // a super-packet cut short cannot be segmented
        if (!s.segmenter.Load(header, whole, length)) continue;
    }
}

ssize_t TunRead(int fd, void* buf, std::size_t len) {
    thread_local TunReader reader;
    return reader.Read(fd, buf, len);
}

ssize_t TunWrite(int fd, const void* buf, std::size_t len) {
    if (buf == nullptr || len <= kTunHeaderSize) {
        errno = EINVAL;
        return -1;
    }
    const auto* bytes = static_cast<const unsigned char*>(buf);
    const std::uint32_t family = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                 (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    if (family == 0 || family != FamilyForVersion(bytes[kTunHeaderSize])) {
        errno = EINVAL;
        return -1;
    }
    // In a batch on a device with offloads, segments of one stream are joined and leave
    // together when the batch ends or a packet cannot join; the packet counts as written now.
    if (WriteBatch* batch = tWriteBatch.get(); batch != nullptr && batch->depth > 0 && TunHasOffloads(fd)) {
        if (batch->fd != fd) {
            batch->coalescer.Flush();
            batch->fd = fd;
        }
        if (batch->coalescer.Add(bytes + kTunHeaderSize, len - kTunHeaderSize)) return static_cast<ssize_t>(len);
    }
    // A header of zeros: a whole packet, checksums complete, nothing to segment.
    static const TunVnetHeader kPlain{};
    iovec iov[2] = {{const_cast<TunVnetHeader*>(&kPlain), kTunVnetHeaderSize},
                    {const_cast<unsigned char*>(bytes + kTunHeaderSize), len - kTunHeaderSize}};
    const ssize_t n = ::writev(fd, iov, 2);
    if (n < 0) return n;
    // The kernel counts the virtio header; the caller counts the family word in its place.
    return n - static_cast<ssize_t>(kTunVnetHeaderSize) + static_cast<ssize_t>(kTunHeaderSize);
}

}  // namespace platform
