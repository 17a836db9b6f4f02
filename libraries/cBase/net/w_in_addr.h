#pragma once
// One IPv4 address as a 32-bit word whose four bytes are the address in network order (a.b.c.d in
// memory order). Used by the packet views, tunnels and VPN links.

#include <iosfwd>
#include <sstream>
#include <string>

struct w_in_addr {
    // The address bytes in network order. Comparisons read this word as an unsigned number in
    // the host's byte order, so on a little-endian host the last address byte is the most
    // significant; ordered sets of addresses are ordered that way.
    unsigned int s_addr = 0;
};

// Parses "a.b.c.d" (each number kept modulo 256); any other text is resolved as a host name.
w_in_addr& operator<<(w_in_addr& addr, const std::string& text);
std::istream& operator>>(std::istream& is, w_in_addr& addr);
// Stores a word already in network order.
w_in_addr& operator<<(w_in_addr& addr, unsigned int word);
w_in_addr& operator<<(w_in_addr& addr, const w_in_addr& other);
std::ostream& operator<<(std::ostream& os, const w_in_addr& addr);
std::ostringstream& operator<<(std::ostringstream& os, const w_in_addr& addr);
std::string AddrToString(const w_in_addr& addr);

bool operator==(const w_in_addr& a, const w_in_addr& b);
bool operator!=(const w_in_addr& a, const w_in_addr& b);
bool operator<(const w_in_addr& a, const w_in_addr& b);
bool operator>(const w_in_addr& a, const w_in_addr& b);

w_in_addr operator&(const w_in_addr& a, const w_in_addr& b);
w_in_addr operator|(const w_in_addr& a, const w_in_addr& b);
w_in_addr operator^(const w_in_addr& a, const w_in_addr& b);
w_in_addr operator~(const w_in_addr& a);

// Bit n counted from the least significant bit of the last address byte; 0 for n >= 32.
unsigned int Bit(const w_in_addr& addr, unsigned int n);
// Sets or clears that bit; nothing for n >= 32.
void SetBit(w_in_addr& addr, unsigned int n, bool value);
// Whether one of the fixed private blocks (BaseOsUtils::GetAllPrivateAddressBlocks) routes the
// address.
bool IsPrivateAddress(const w_in_addr& addr);
