/*
 * Builds, copies and orders address pairs; a copy keeps the original's time stamp instead of
 * taking a new one.
 */
#include "IPAddrPair.h"

namespace tav {

IPAddrPair::IPAddrPair() {
    first.PutIPv4(0, 0, 0, 0);
    second.PutIPv4(0, 0, 0, 0);
}

IPAddrPair::IPAddrPair(const IPAddr& first_, const IPAddr& second_, const MacAddress& mac_)
    : first(first_), second(second_), mac(mac_) {
    time.SetCurrentTime();
}

IPAddrPair& IPAddrPair::operator=(const IPAddrPair& other) {
    if (this != &other) {
        first = other.first;
        second = other.second;
        mac = other.mac;
        time = other.time;
    }
    return *this;
}

// Pairs with equal addresses count as equivalent keys, even if hardware address or time differ.
bool IPAddrPair::operator<(const IPAddrPair& other) const {
    if (first < other.first) return true;
    if (other.first < first) return false;
    return second < other.second;
}

}  // namespace tav
