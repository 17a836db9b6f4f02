/*
 * Holds a link's names, certificate id and peer address as a copyable value. Each object owns its
 * address buffer, allocated only when there is an address to store, so a null buffer pointer is
 * what marks "no address" in copying, reading and printing. Both copying and PutRemoteAddress
 * obtain the buffer from one helper, which zeroes it first.
 */
#include "LinkParams.h"

#include <algorithm>
#include <cstring>

#include "BaseOsUtils.h"
#include "IPAddr.h"

namespace {

std::unique_ptr<unsigned char[]> NewAddressBuffer() {
    auto buffer = std::make_unique<unsigned char[]>(LinkParams::kAddressBufferSize);
    std::memset(buffer.get(), 0, LinkParams::kAddressBufferSize);
    // The length byte of a BSD socket address, before the copy overwrites it.
    buffer[0] = static_cast<unsigned char>(LinkParams::kAddressBufferSize);
    return buffer;
}

}  // namespace

LinkParams::LinkParams() = default;

LinkParams::LinkParams(const std::string& myName, unsigned certId, const std::string& remoteName,
                       const sockaddr* address)
    : myCommonName(myName), myCertId(certId), remoteCommonName(remoteName) {
    PutRemoteAddress(address);
}

LinkParams::LinkParams(const LinkParams& other)
    : myCommonName(other.myCommonName), myCertId(other.myCertId), remoteCommonName(other.remoteCommonName) {
    if (other.remoteAddress) {
        remoteAddress = NewAddressBuffer();
        std::memcpy(remoteAddress.get(), other.remoteAddress.get(), kAddressBufferSize);
    }
}

LinkParams& LinkParams::operator=(const LinkParams& other) {
    if (this == &other) return *this;
    myCommonName = other.myCommonName;
    myCertId = other.myCertId;
    remoteCommonName = other.remoteCommonName;
    if (other.remoteAddress) {
        // A buffer already held is reused; the copy below replaces all 128 bytes, so nothing of
        // the former address remains.
        if (!remoteAddress) remoteAddress = NewAddressBuffer();
        std::memcpy(remoteAddress.get(), other.remoteAddress.get(), kAddressBufferSize);
    } else {
        remoteAddress.reset();
    }
    return *this;
}

LinkParams::~LinkParams() = default;

void LinkParams::PutRemoteAddress(const sockaddr* a) {
    if (a == nullptr) return;
    if (!remoteAddress) remoteAddress = NewAddressBuffer();
    // The cap keeps the copy inside the buffer. Bytes past length keep their former contents:
    // zeros in a new buffer.
    const unsigned int length = std::min<unsigned int>(BaseOsUtils::GetSockaddrLen(*a), kAddressBufferSize);
    std::memcpy(remoteAddress.get(), a, length);
}

const sockaddr* LinkParams::GetRemoteAddress() const {
    // The pointer stays owned by this object; destroying it, or assigning from a LinkParams
    // without an address, leaves the pointer dangling.
    return reinterpret_cast<const sockaddr*>(remoteAddress.get());
}

void LinkParams::DebugPrint(std::ostream& os) const {
    os << "<< class LinkParams >>\n";
    os << "myCommonName =     " << myCommonName << "\n";
    os << "myCertId =         " << myCertId << "\n";
    os << "remoteCommonName = " << remoteCommonName << "\n";
    os << "remoteAddress = ";
    if (const sockaddr* a = GetRemoteAddress())
        os << tav::IPAddr(a).GetStr() << "@" << BaseOsUtils::GetSockaddrPort(*a) << "\n";
    else
        os << "NULL\n";
}
