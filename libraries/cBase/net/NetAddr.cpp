/*
 * Gives a plain NetAddr its text form by copying the bytes into a temporary IPAddr or MacAddress,
 * chosen by mFamily.
 */
#include "NetAddr.h"

#include "IPAddr.h"
#include "MacAddress.h"

#include <cstring>

namespace tav {

NetAddr::~NetAddr() = default;

std::string NetAddr::GetStr() const
{
    if (mFamily == kFamilyIPv4 || mFamily == kFamilyIPv6) {
        // The scope id of this temporary stays 0, so no scope is carried over.
        IPAddr ip;
        ip.mFamily = mFamily;
        std::memcpy(ip.mAddr, mAddr, kAddrSize);
        return ip.GetStr();
    }
    if (mFamily == kFamilyLink) {
        ::MacAddress mac;
        std::memcpy(mac.mAddr, mAddr, kAddrSize);
        return mac.GetStr();
    }
    return std::string();
}

void NetAddr::Pack(Binary&) const {}

bool NetAddr::UnPack(Binary&)
{
    return false;
}

}  // namespace tav
