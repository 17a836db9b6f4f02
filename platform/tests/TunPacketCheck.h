#pragma once
// A strict parser of single IP packets for the tunnel-device tests, with a checksum of its own
// (16-bit words, the textbook way), independent of the code under test.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tunpacketcheck {

inline std::uint32_t Sum16(const unsigned char* data, std::size_t len, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < len; i += 2) sum += (std::uint32_t{data[i]} << 8) | data[i + 1];
    if (len % 2 != 0) sum += std::uint32_t{data[len - 1]} << 8;
    return sum;
}

inline std::uint16_t Fold(std::uint32_t sum) {
    while ((sum >> 16) != 0) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

inline std::uint16_t Checksum16(const unsigned char* data, std::size_t len) { return Fold(Sum16(data, len)); }

// The inverted pseudo-header checksum of an IPv4 TCP packet whose TCP part is tcpLength bytes.
inline std::uint16_t PseudoSum4(const unsigned char* ip, std::size_t tcpLength) {
    std::uint32_t sum = Sum16(ip + 12, 8);
    sum += 6;
    sum += static_cast<std::uint32_t>(tcpLength);
    return Fold(sum);
}

struct Checked {
    std::size_t payload = 0;
    std::size_t tcpHeader = 0;
    std::uint16_t id = 0;
    std::uint32_t seq = 0;
    unsigned char flags = 0;
    bool tcp = false;
    std::string error;
};

inline std::uint16_t Be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t Be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Checks one packet: its IP lengths against the bytes, the IPv4 header checksum, and for TCP the
// header length and the checksum over the pseudo-header. Fills out; false with out.error set
// when anything is wrong.
inline bool CheckPacket(const unsigned char* p, std::size_t len, Checked& out) {
    std::size_t ipHeader = 0;
    std::uint32_t sum = 0;
    unsigned char proto = 0;
    if (len >= 20 && (p[0] >> 4) == 4) {
        ipHeader = std::size_t{p[0] & 0x0fu} * 4;
        if (ipHeader < 20 || ipHeader > len) { out.error = "IPv4 header length"; return false; }
        if (Be16(p + 2) != len) { out.error = "IPv4 total length " + std::to_string(Be16(p + 2)) + " for " + std::to_string(len); return false; }
        if (Checksum16(p, ipHeader) != 0) { out.error = "IPv4 header checksum"; return false; }
        out.id = Be16(p + 4);
        proto = p[9];
        sum = Sum16(p + 12, 8) + proto + static_cast<std::uint32_t>(len - ipHeader);
    } else if (len >= 40 && (p[0] >> 4) == 6) {
        ipHeader = 40;
        if (Be16(p + 4) + 40u != len) { out.error = "IPv6 payload length"; return false; }
        proto = p[6];
        sum = Sum16(p + 8, 32) + proto + static_cast<std::uint32_t>(len - ipHeader);
    } else {
        out.error = "not an IP packet";
        return false;
    }
    if (proto != 6) return true;
    out.tcp = true;
    if (len < ipHeader + 20) { out.error = "TCP header cut"; return false; }
    const unsigned char* t = p + ipHeader;
    out.tcpHeader = static_cast<std::size_t>(t[12] >> 4) * 4;
    if (out.tcpHeader < 20 || ipHeader + out.tcpHeader > len) { out.error = "TCP header length"; return false; }
    if (Fold(Sum16(t, len - ipHeader, sum)) != 0) { out.error = "TCP checksum"; return false; }
    out.seq = Be32(t + 4);
    out.flags = t[13];
    out.payload = len - ipHeader - out.tcpHeader;
    return true;
}

}  // namespace tunpacketcheck
