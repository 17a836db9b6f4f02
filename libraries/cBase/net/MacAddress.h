#pragma once
// An Ethernet hardware address: six bytes at the start of the address area of `tav::NetAddr`.

#include "NetAddr.h"

#include <ostream>
#include <string>

struct sockaddr;

class MacAddress : public tav::NetAddr {
public:
    static constexpr unsigned int kSize = 6;

    // All six bytes 0.
    MacAddress();
    // The hardware address of a link-level socket address from the kernel's interface list;
    // all zero for any other kind of socket address.
    explicit MacAddress(const sockaddr* linkLevel);
    // Pairs of characters, ":" skipped wherever it stands; see the source for odd input.
    explicit MacAddress(const std::string& text);
    MacAddress(const MacAddress&) = default;
    MacAddress& operator=(const MacAddress&) = default;
    ~MacAddress() override;

    std::string GetStr() const override;
    void Pack(Binary& out) const override;
    bool UnPack(Binary& in) override;

    void Get(unsigned char* out) const;
    std::string GetStr();
    operator std::string() const;

    bool operator!=(const MacAddress& other) const;
    bool operator<(const MacAddress& other) const;
    bool operator>(const MacAddress& other) const;
    MacAddress operator^(const MacAddress& other) const;
};

// Writes the text form and a line feed, flushes, and leaves the stream set to hexadecimal numbers
// with the fill character '0'.
std::ostream& operator<<(std::ostream& os, const MacAddress& mac);
