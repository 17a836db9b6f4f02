/*
 * Turns frames read with offloads into ordinary packets with complete checksums. Load checks a
 * frame and records where its headers and payload lie; each Next then builds one packet from that
 * record. The segmenter keeps a pointer to the frame, not a copy, so the buffer must stay
 * unchanged until the last packet is taken. A frame that needs no segmentation takes the same path
 * as a single packet, with its checksum completed in place.
 */
#include "TunOffload.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kTcpMinHeader = 20;
constexpr std::size_t kMaxHeader = 60;  // the largest IPv4 or TCP header
constexpr unsigned char kProtoTcp = 6;
constexpr unsigned char kTcpFin = 0x01;
constexpr unsigned char kTcpPsh = 0x08;
constexpr unsigned char kTcpCwr = 0x80;
// Offset of the checksum in a UDP header: the one checksum where 0 means "none".
constexpr std::uint16_t kUdpChecksumOffset = 6;

// Copies the parts of a packet into out, in order, until room runs out; returns the bytes copied.
std::size_t CopyParts(unsigned char* out, std::size_t room, std::initializer_list<std::pair<const unsigned char*, std::size_t>> parts) {
    std::size_t done = 0;
    for (const auto& [data, len] : parts) {
        // The break below keeps done under room here, so the subtraction cannot wrap.
        const std::size_t n = std::min(len, room - done);
        if (n > 0) std::memcpy(out + done, data, n);
        done += n;
        if (done == room) break;
    }
    return done;
}

}  // namespace

// Adds the carries back in until 16 bits remain, then inverts. Summing data that includes its own
// valid checksum gives 0: 0x1fffe folds to 0xffff, inverted 0.
std::uint16_t FoldChecksum(std::uint64_t sum) {
    while ((sum >> 16) != 0) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

bool CompleteTunChecksum(const TunVnetHeader& header, unsigned char* packet, std::size_t len) {
    if ((header.flags & kVnetFlagNeedsCsum) == 0) return true;
    const std::size_t start = header.csumStart;
    const std::size_t offset = header.csumOffset;
    // Tested in this order so that neither subtraction wraps; the two checksum bytes must lie
    // inside the packet.
    if (packet == nullptr || start > len || offset > len - start || len - start - offset < 2) return false;
    // The field already holds the pseudo-header's sum, so it is summed along with the data and
    // must not be zeroed first.
    std::uint16_t sum = FoldChecksum(OnesSum(packet + start, len - start));
    if (sum == 0 && offset == kUdpChecksumOffset) sum = 0xffff;
    Store16(packet + start + offset, sum);
    return true;
}

bool TunSegmenter::Load(const TunVnetHeader& header, unsigned char* packet, std::size_t len) {
    Clear();
    if (packet == nullptr) return false;
    const std::uint8_t type = header.gsoType & static_cast<std::uint8_t>(~kVnetGsoEcn);
    if (type == kVnetGsoNone) {
        if (!CompleteTunChecksum(header, packet, len)) return false;
        mPacket = packet;
        mLength = len;
        mSegmented = false;
        mCount = 1;
        return true;
    }
    if ((type != kVnetGsoTcpV4 && type != kVnetGsoTcpV6) || header.gsoSize == 0) return false;
    std::size_t ipHeader = 0;
    std::size_t end = 0;
    if (type == kVnetGsoTcpV4) {
        if (len < kIpv4MinHeader || (packet[0] >> 4) != 4) return false;
        ipHeader = std::size_t{packet[0] & 0x0fu} * 4;
        // The IPv4 length counts its header, the IPv6 one below does not. Bytes beyond the IP
        // length are left out of the segments.
        end = Load16(packet + 2);
        // A fragment cannot be a segment of a stream.
        if (ipHeader < kIpv4MinHeader || end > len || packet[9] != kProtoTcp || (Load16(packet + 6) & 0x3fff) != 0)
            return false;
    } else {
        // Extension headers are not followed: a stream of this host's own carries none.
        if (len < kIpv6Header || (packet[0] >> 4) != 6 || packet[6] != kProtoTcp) return false;
        ipHeader = kIpv6Header;
        end = kIpv6Header + Load16(packet + 4);
        if (end > len) return false;
    }
    if (end < ipHeader + kTcpMinHeader) return false;
    const std::size_t tcpHeader = static_cast<std::size_t>(packet[ipHeader + 12] >> 4) * 4;
    // The length nibble allows at most 15 * 4 = 60 bytes, so the header fits Next's stack buffer.
    if (tcpHeader < kTcpMinHeader || tcpHeader > end - ipHeader) return false;
    mPacket = packet;
    mLength = end;
    mIpHeader = ipHeader;
    mHeaders = ipHeader + tcpHeader;
    mSegment = header.gsoSize;
    const std::size_t payload = end - mHeaders;
    // Rounds up: 3000 bytes in segments of 1400 give 3 packets, of 1400, 1400 and 200. Without
    // payload, one packet of headers still goes out.
    mCount = payload == 0 ? 1 : (payload + mSegment - 1) / mSegment;
    mSegmented = true;
    mIpv6 = type == kVnetGsoTcpV6;
    return true;
}

std::size_t TunSegmenter::Next(unsigned char* out, std::size_t room) {
    if (!Pending() || out == nullptr || room == 0) return 0;
    // Advances before the copy, so a packet cut to a small buffer is not offered again.
    const std::size_t index = mNext++;
    if (!mSegmented) return CopyParts(out, room, {{mPacket, mLength}});

    const std::size_t payloadAll = mLength - mHeaders;
    const std::size_t offset = index * mSegment;
    const std::size_t chunk = std::min(mSegment, payloadAll - offset);
    const unsigned char* payload = mPacket + mHeaders + offset;
    const std::size_t tcpHeader = mHeaders - mIpHeader;
    const std::size_t total = mHeaders + chunk;

    // The headers are rebuilt on the stack; the payload is copied once, straight from the frame.
    unsigned char ip[kMaxHeader];
    unsigned char tcp[kMaxHeader];
    std::memcpy(ip, mPacket, mIpHeader);
    std::memcpy(tcp, mPacket + mIpHeader, tcpHeader);

    std::uint64_t pseudo = 0;
    const std::size_t tcpLength = tcpHeader + chunk;
    if (!mIpv6) {
        Store16(ip + 2, static_cast<std::uint16_t>(total));
        // Identifications count up per segment and wrap at 16 bits, the same step TunCoalescer
        // requires when joining.
        Store16(ip + 4, static_cast<std::uint16_t>(Load16(mPacket + 4) + index));
        Store16(ip + 10, 0);
        Store16(ip + 10, FoldChecksum(OnesSum(ip, mIpHeader)));
        pseudo = OnesSum(ip + 12, 8) + kProtoTcp + tcpLength;
    } else {
        Store16(ip + 4, static_cast<std::uint16_t>(tcpLength));
        pseudo = OnesSum(ip + 8, 32) + kProtoTcp + tcpLength;
    }

    Store32(tcp + 4, Load32(mPacket + mIpHeader + 4) + static_cast<std::uint32_t>(offset));
    unsigned char flags = tcp[13];
    // FIN and PSH belong to the end of the data, so only the last segment keeps them; CWR stays on
    // the first alone.
    if (index + 1 < mCount) flags &= static_cast<unsigned char>(~(kTcpFin | kTcpPsh));
    if (index > 0) flags &= static_cast<unsigned char>(~kTcpCwr);
    tcp[13] = flags;
    Store16(tcp + 16, 0);
    // Computed afresh, since length, sequence number and flags differ per segment. The TCP header
    // is a multiple of four bytes, so the payload's sum continues on a 16-bit boundary.
    Store16(tcp + 16, FoldChecksum(OnesSum(payload, chunk, OnesSum(tcp, tcpHeader, pseudo))));

    return CopyParts(out, room, {{ip, mIpHeader}, {tcp, tcpHeader}, {payload, chunk}});
}

}  // namespace platform
