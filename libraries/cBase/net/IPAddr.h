#pragma once
// An IPv4 or IPv6 address with its IPv6 scope id: the address type of every endpoint, DNS server,
// adapter address and mask, and of the addresses inside protocol messages and cache files.

#include "NetAddr.h"
#include "w_in_addr.h"

#include <ostream>
#include <string>

struct sockaddr;

namespace tav {

class IPAddr : public NetAddr {
public:
    // IPv4 0.0.0.0.
    IPAddr();
    IPAddr(const IPAddr& other) = default;
    IPAddr& operator=(const IPAddr& other) = default;
    // From a kernel socket address: IPv4 or IPv6 (with its scope id); null or any other family
    // gives IPv4 0.0.0.0.
    explicit IPAddr(const sockaddr* sa);
    ~IPAddr() override;

    std::string GetStr() const override;
    void Pack(Binary& out) const override;
    bool UnPack(Binary& in) override;
    virtual std::string InstanceOf() const;
    virtual void DebugPrint(std::ostream& os, const std::string& prefix) const;

    // Setting. The text forms return true when the text gave a usable address.
    bool PutIPv4(int a, int b, int c, int d);
    void PutIPv4(const unsigned char* bytes);
    void PutIPv4(w_in_addr addr);
    void PutIPv6(const unsigned char* bytes, unsigned int scope);
    bool Put(const std::string& text);
    bool PutIPv4(const std::string& text);
    bool PutIPv6(const std::string& text);

    // A mask with its first `bits` bits set: family 2 and bits <= 32, or family 30 and
    // bits <= 128; anything else gives IPv4 0.0.0.0.
    static IPAddr MakeNetmask(unsigned int bits, unsigned short family);

    // Reading.
    bool GetIPv4(w_in_addr& out) const;
    bool GetIPv4(unsigned char* out) const;
    bool GetIPv6(unsigned char* out) const;
    bool IsValid() const;
    bool IsLinkLocal() const;
    bool IsLocalHost() const;
    unsigned int Bit(unsigned int n) const;
    unsigned int GetNetmaskSize() const;
    // A socket address for the kernel, allocated with malloc (the caller frees it): IPv4 or IPv6
    // with the port; null for any other family or when the allocation fails. Its size is that
    // of sockaddr_in or sockaddr_in6 by its family.
    sockaddr* MakeSockaddr(unsigned short port) const;

    // Conversions.
    IPAddr MakeIPv4() const;
    IPAddr MakeIPv6() const;
    IPAddr BestVersion() const;
    IPAddr Increment(int n) const;

    IPAddr operator&(const IPAddr& other) const;
    IPAddr operator|(const IPAddr& other) const;
    IPAddr operator^(const IPAddr& other) const;
    IPAddr operator~() const;

    bool operator==(const IPAddr& other) const;
    bool operator!=(const IPAddr& other) const;
    bool operator<(const IPAddr& other) const;
    bool operator<=(const IPAddr& other) const;
    bool operator>(const IPAddr& other) const;
    bool operator>=(const IPAddr& other) const;

    // NAT64 discovery: learns the prefix through which IPv4 hosts are reached on an IPv6-only
    // network. The argument is not used.
    static void DiscoverIPv4Prefix(char* unused);

    // True while IPv4 hosts are reached through the NAT64 prefix below.
    static bool mUseIPv6;
    static unsigned char mIPv4Prefix[12];

    unsigned int mScopeId = 0;

private:
    // Resolves a host name into this value; true when it gave a valid address.
    bool PutHostName(const std::string& name);
    bool IsIPv6Family() const { return mFamily == kFamilyIPv6 || mFamily == kFamilyIPv6Other; }
    void Reset();
};

}  // namespace tav
