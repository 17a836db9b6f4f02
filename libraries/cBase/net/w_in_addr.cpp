/*
 * Reads IPv4 addresses from text, writes them back and gives them comparison, bitwise and
 * single-bit operations. Parsing tries four dotted numbers first and falls back to a host name
 * lookup. Code that needs single address numbers goes through Bytes, where index 0 is the first
 * number whatever the host's byte order, while the operators work on the whole word.
 */
#include "w_in_addr.h"

#include "BaseOsUtils.h"
#include "IPAddr.h"

#include <cctype>
#include <cstring>
#include <istream>
#include <ostream>

namespace {

// Reads one "%d" number as scanf would: optional blanks, optional sign, decimal digits. Values
// beyond the int range saturate; only the low byte is kept by the caller anyway.
bool ScanInt(const char*& p, long long& value)
{
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    const char* q = p;
    bool negative = false;
    if (*q == '+' || *q == '-') {
        negative = (*q == '-');
        ++q;
    }
    if (!std::isdigit(static_cast<unsigned char>(*q))) {
        return false;
    }
    long long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*q))) {
        // Below 2^40 one more digit stays near 1.1e13 at most, far inside long long. Further
        // digits are skipped but still consumed, so p ends at what follows the number.
        if (v < (1LL << 40)) {
            v = v * 10 + (*q - '0');
        }
        ++q;
    }
    value = negative ? -v : v;
    p = q;
    return true;
}

// "%d.%d.%d.%d": true when all four numbers were read.
bool ScanDottedQuad(const std::string& text, long long (&n)[4])
{
    const char* p = text.c_str();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.') {
                return false;
            }
            ++p;
        }
        if (!ScanInt(p, n[i])) {
            return false;
        }
    }
    return true;
}

unsigned char* Bytes(w_in_addr& a)
{
    return reinterpret_cast<unsigned char*>(&a.s_addr);
}

const unsigned char* Bytes(const w_in_addr& a)
{
    return reinterpret_cast<const unsigned char*>(&a.s_addr);
}

}  // namespace

w_in_addr& operator<<(w_in_addr& addr, const std::string& text)
{
    long long n[4] = {};
    if (ScanDottedQuad(text, n)) {
        unsigned char* b = Bytes(addr);
        for (int i = 0; i < 4; ++i) {
            // Only the low byte is kept: 300 becomes 44 and -1 becomes 255.
            b[i] = static_cast<unsigned char>(n[i] & 0xff);
        }
        return addr;
    }
    tav::IPAddr resolved;
    if (BaseOsUtils::GetHostByName(text, resolved) < 0) {
        addr.s_addr = 0;
    } else {
        resolved.GetIPv4(addr);
    }
    return addr;
}

std::istream& operator>>(std::istream& is, w_in_addr& addr)
{
    std::string word;
    is >> word;
    addr << word;
    return is;
}

w_in_addr& operator<<(w_in_addr& addr, unsigned int word)
{
    addr.s_addr = word;
    return addr;
}

w_in_addr& operator<<(w_in_addr& addr, const w_in_addr& other)
{
    addr.s_addr = other.s_addr;
    return addr;
}

std::string AddrToString(const w_in_addr& addr)
{
    const unsigned char* b = Bytes(addr);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

std::ostream& operator<<(std::ostream& os, const w_in_addr& addr)
{
    return os << AddrToString(addr);
}

std::ostringstream& operator<<(std::ostringstream& os, const w_in_addr& addr)
{
    static_cast<std::ostream&>(os) << AddrToString(addr);
    return os;
}

bool operator==(const w_in_addr& a, const w_in_addr& b)
{
    return a.s_addr == b.s_addr;
}

bool operator!=(const w_in_addr& a, const w_in_addr& b)
{
    return a.s_addr != b.s_addr;
}

bool operator<(const w_in_addr& a, const w_in_addr& b)
{
    return a.s_addr < b.s_addr;
}

bool operator>(const w_in_addr& a, const w_in_addr& b)
{
    return a.s_addr > b.s_addr;
}

w_in_addr operator&(const w_in_addr& a, const w_in_addr& b)
{
    return w_in_addr{a.s_addr & b.s_addr};
}

w_in_addr operator|(const w_in_addr& a, const w_in_addr& b)
{
    return w_in_addr{a.s_addr | b.s_addr};
}

w_in_addr operator^(const w_in_addr& a, const w_in_addr& b)
{
    return w_in_addr{a.s_addr ^ b.s_addr};
}

w_in_addr operator~(const w_in_addr& a)
{
    return w_in_addr{~a.s_addr};
}

unsigned int Bit(const w_in_addr& addr, unsigned int n)
{
    // Also guards the index, since the unsigned 3 - n / 8 would wrap around from n = 32 on.
    if (n >= 32) {
        return 0;
    }
    return (Bytes(addr)[3 - n / 8] >> (n % 8)) & 1u;
}

void SetBit(w_in_addr& addr, unsigned int n, bool value)
{
    if (n >= 32) {
        return;
    }
    unsigned char& byte = Bytes(addr)[3 - n / 8];
    const unsigned char mask = static_cast<unsigned char>(1u << (n % 8));
    byte = value ? static_cast<unsigned char>(byte | mask) : static_cast<unsigned char>(byte & ~mask);
}

bool IsPrivateAddress(const w_in_addr& addr)
{
    tav::IPAddr ip;
    ip.PutIPv4(addr);
    for (const AddressBlock& block : BaseOsUtils::GetAllPrivateAddressBlocks()) {
        if (block.IsRoutable(ip))
            return true;
    }
    return false;
}
