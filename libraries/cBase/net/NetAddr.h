#pragma once
// Base of the address value types: a family word and a 16-byte address area in network order.

#include <string>

class Binary;

namespace tav {

class NetAddr {
public:
    // Family numbers as the protocol carries them (in memory, on the wire and in cache files).
    // They are the socket families of the platform the protocol was first written for; the
    // kernel's own numbers are used only where a socket address is built or read.
    static constexpr unsigned int kFamilyIPv4 = 2;
    static constexpr unsigned int kFamilyIPv6 = 30;
    // IPv6 as other platforms number it; accepted when read from the wire.
    static constexpr unsigned int kFamilyIPv6Other = 10;
    static constexpr unsigned int kFamilyLink = 18;
    static constexpr unsigned int kAddrSize = 16;

    NetAddr() = default;
    NetAddr(const NetAddr&) = default;
    NetAddr& operator=(const NetAddr&) = default;
    virtual ~NetAddr();

    // The text form of the address: an IP address for families 2 and 30, a hardware address for
    // family 18, and the empty string for any other family.
    virtual std::string GetStr() const;
    // The base has no packed form: writes nothing, reads nothing and reports success.
    virtual void Pack(Binary& out) const;
    virtual bool UnPack(Binary& in);

    unsigned int mFamily = 0;
    unsigned char mAddr[kAddrSize] = {};
};

}  // namespace tav
