#include "TunCoalesce.h"

#include <cstring>

namespace platform {

namespace {

constexpr std::size_t kIpv4Header = 20;  // only packets without IPv4 options are joined
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kTcpMinHeader = 20;
constexpr unsigned char kProtoTcp = 6;
constexpr unsigned char kTcpPsh = 0x08;
constexpr unsigned char kTcpAck = 0x10;
constexpr std::uint16_t kTcpChecksumOffset = 16;

}  // namespace

struct TunCoalescer::Parsed {
    std::size_t ipHeader = 0;
    std::size_t headers = 0;  // IP and TCP headers
    std::size_t total = 0;    // the IP packet's length
    std::size_t payload = 0;
    std::uint32_t seq = 0;
    std::uint16_t id = 0;
    unsigned char flags = 0;
    bool ipv6 = false;
};

TunCoalescer::TunCoalescer(Sink sink, void* context)
    : mSink(sink), mContext(context), mFrame(new unsigned char[kMaxFrame]) {}

TunCoalescer::~TunCoalescer() = default;

bool TunCoalescer::Parse(const unsigned char* packet, std::size_t len, Parsed& out) const {
    if (packet == nullptr || len < kIpv4Header) return false;
    std::uint64_t pseudo = 0;
    if ((packet[0] >> 4) == 4) {
        // No options, not a fragment, TCP, and a header checksum that holds.
        if ((packet[0] & 0x0f) != 5 || packet[9] != kProtoTcp || (Load16(packet + 6) & 0x3fff) != 0) return false;
        out.total = Load16(packet + 2);
        if (out.total != len || FoldChecksum(OnesSum(packet, kIpv4Header)) != 0) return false;
        out.ipHeader = kIpv4Header;
        out.id = Load16(packet + 4);
        pseudo = OnesSum(packet + 12, 8);
    } else if ((packet[0] >> 4) == 6) {
        // Extension headers are not followed: only TCP right behind the fixed header joins.
        if (len < kIpv6Header || packet[6] != kProtoTcp) return false;
        out.total = kIpv6Header + Load16(packet + 4);
        if (out.total != len) return false;
        out.ipHeader = kIpv6Header;
        out.ipv6 = true;
        pseudo = OnesSum(packet + 8, 32);
    } else {
        return false;
    }
    const std::size_t tcpLength = out.total - out.ipHeader;
    if (tcpLength < kTcpMinHeader) return false;
    const unsigned char* tcp = packet + out.ipHeader;
    const std::size_t tcpHeader = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    if (tcpHeader < kTcpMinHeader || tcpHeader >= tcpLength) return false;  // no payload: nothing to join
    out.flags = tcp[13];
    // ACK, and PSH at most: anything else (SYN, FIN, RST, URG, ECE, CWR) travels alone.
    if ((out.flags & kTcpAck) == 0 || (out.flags & static_cast<unsigned char>(~(kTcpAck | kTcpPsh))) != 0) return false;
    // The checksum of the frame is the kernel's to trust, not to check: each segment's must hold.
    pseudo += kProtoTcp + tcpLength;
    if (FoldChecksum(OnesSum(tcp, tcpLength, pseudo)) != 0) return false;
    out.headers = out.ipHeader + tcpHeader;
    out.payload = out.total - out.headers;
    out.seq = Load32(tcp + 4);
    return true;
}

bool TunCoalescer::CanJoin(const unsigned char* packet, const Parsed& p) const {
    if (mCount == 0 || mClosed || p.ipv6 != mIpv6 || p.headers != mHeaders) return false;
    if (p.seq != mNextSeq || p.payload > mSegment || mLength + p.payload > kMaxFrame) return false;
    const unsigned char* first = mFrame.get();
    if (!mIpv6) {
        // Version, TOS; flags (DF); TTL, protocol; addresses; the identification counts up.
        if (std::memcmp(packet, first, 2) != 0 || std::memcmp(packet + 6, first + 6, 4) != 0 ||
            std::memcmp(packet + 12, first + 12, 8) != 0 || p.id != static_cast<std::uint16_t>(mLastId + 1))
            return false;
    } else {
        // Version, class and flow label; next header and hop limit; addresses.
        if (std::memcmp(packet, first, 4) != 0 || std::memcmp(packet + 6, first + 6, 34) != 0) return false;
    }
    // Ports, acknowledgement, header length, window, urgent pointer and every option byte.
    const unsigned char* tcp = packet + mIpHeader;
    const unsigned char* head = first + mIpHeader;
    return std::memcmp(tcp, head, 4) == 0 && std::memcmp(tcp + 8, head + 8, 5) == 0 &&
           std::memcmp(tcp + 14, head + 14, 2) == 0 &&
           std::memcmp(tcp + 18, head + 18, mHeaders - mIpHeader - 18) == 0;
}

bool TunCoalescer::Add(const unsigned char* packet, std::size_t len) {
    Parsed p;
    if (!Parse(packet, len, p)) {
        Flush();
        return false;
    }
    if (CanJoin(packet, p)) {
        std::memcpy(mFrame.get() + mLength, packet + p.headers, p.payload);
        mLength += p.payload;
        ++mCount;
        // The frame's flags are its last segment's: PSH belongs at the end.
        mFrame[mIpHeader + 13] = p.flags;
    } else {
        Flush();
        std::memcpy(mFrame.get(), packet, p.total);
        mLength = p.total;
        mHeaders = p.headers;
        mIpHeader = p.ipHeader;
        mSegment = p.payload;
        mIpv6 = p.ipv6;
        mCount = 1;
    }
    mNextSeq = p.seq + static_cast<std::uint32_t>(p.payload);
    mLastId = p.id;
    // A segment shorter than the first, or one the sender pushed, ends the run.
    mClosed = p.payload < mSegment || (p.flags & kTcpPsh) != 0;
    return true;
}

void TunCoalescer::Flush() {
    if (mCount == 0) return;
    unsigned char* frame = mFrame.get();
    TunVnetHeader header;
    if (mCount > 1) {
        const std::size_t tcpLength = mLength - mIpHeader;
        std::uint64_t pseudo = 0;
        if (!mIpv6) {
            Store16(frame + 2, static_cast<std::uint16_t>(mLength));
            Store16(frame + 10, 0);
            Store16(frame + 10, FoldChecksum(OnesSum(frame, mIpHeader)));
            pseudo = OnesSum(frame + 12, 8);
        } else {
            Store16(frame + 4, static_cast<std::uint16_t>(tcpLength));
            pseudo = OnesSum(frame + 8, 32);
        }
        // A partial checksum holds the pseudo-header's sum, folded and not inverted; the kernel
        // (or the segmenting of a forwarded frame) completes it over the whole TCP part.
        pseudo += kProtoTcp + tcpLength;
        Store16(frame + mIpHeader + kTcpChecksumOffset, static_cast<std::uint16_t>(~FoldChecksum(pseudo)));
        header.flags = kVnetFlagNeedsCsum;
        header.gsoType = mIpv6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4;
        header.hdrLen = static_cast<std::uint16_t>(mHeaders);
        header.gsoSize = static_cast<std::uint16_t>(mSegment);
        header.csumStart = static_cast<std::uint16_t>(mIpHeader);
        header.csumOffset = kTcpChecksumOffset;
    }
    const std::size_t length = mLength;
    mCount = 0;
    mLength = 0;
    mClosed = false;
    if (!mSink(mContext, header, frame, length)) ++mErrors;
}

}  // namespace platform
