#pragma once
// An IP network: an address and a netmask. Used for the private VPN address ranges and the
// addresses allocated from them, the candidate blocks of the VPN set-up, adapter addresses and
// route exclusions.

#include "IPAddr.h"

#include <ostream>
#include <set>
#include <string>

class Binary;

class AddressBlock {
public:
    AddressBlock() = default;
    AddressBlock(const tav::IPAddr& address, const tav::IPAddr& netmask);
    // The netmask has the first prefixBits bits set, in the address's family (IPv6 for any family
    // but IPv4).
    AddressBlock(const tav::IPAddr& address, unsigned int prefixBits);
    // "address/prefix"; a text without "/" gives 0.0.0.0/0.0.0.0.
    explicit AddressBlock(const std::string& text);
    AddressBlock(const AddressBlock& other) = default;
    AddressBlock& operator=(const AddressBlock& other);
    virtual ~AddressBlock();

    virtual void DebugPrint(std::ostream& os, const std::string& prefix) const;

    void Pack(Binary& out) const;
    bool UnPack(Binary& in);

    // "address/prefix length", for example 100.72.0.0/16.
    std::string GetBlockString() const;
    void GetAddrString(std::string& out) const;
    void GetMaskString(std::string& out) const;

    bool operator<(const AddressBlock& other) const;

    // True when the address lies in this block's network.
    bool IsRoutable(const tav::IPAddr& a) const;
    // True when each block's netmask puts both addresses in one network and the addresses differ.
    bool IsMutuallyRoutable(const AddressBlock& other) const;
    // True when the two networks share an address.
    bool HasOverlap(const AddressBlock& other) const;
    // Makes this block the largest aligned block inside the range low..high and returns its number
    // of host bits; 0 with nothing changed when the range is refused.
    unsigned int RestrictBlock(const tav::IPAddr& low, const tav::IPAddr& high);
    // Shrinks this block to its largest aligned sub-block that shares no address with a used
    // block; false, with the block unchanged, when no such block of four or more addresses exists.
    bool GetLargestBlock(const std::set<AddressBlock>& used);
    // Puts a random host address inside the block (the network bits kept, the host bits random,
    // first and last byte neither 0 nor 255).
    void GenerateAddress();

    tav::IPAddr mAddress;
    tav::IPAddr mNetmask;
};
