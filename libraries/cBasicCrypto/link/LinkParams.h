#pragma once
// LinkParams: the two ends of a secure link. The local secure name and certificate id select the
// link's own certificate; the remote common name is the name the peer's certificate must carry
// (an accepting link replaces it by the name in the client's certificate); the remote address is
// the peer's socket address, held in a 128-byte buffer of its own (the size of a socket-address
// storage) of which only the address's own length is filled.

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

class LinkParams {
public:
    static constexpr unsigned int kAddressBufferSize = 128;

    LinkParams();
    // A null address leaves none.
    LinkParams(const std::string& myCommonName, unsigned myCertId, const std::string& remoteCommonName,
               const sockaddr* remoteAddress);
    LinkParams(const LinkParams& other);
    LinkParams& operator=(const LinkParams& other);
    virtual ~LinkParams();

    // Copies a into the buffer (allocated when missing); a null a changes nothing.
    void PutRemoteAddress(const sockaddr* a);
    // The held address, or null.
    const sockaddr* GetRemoteAddress() const;
    void DebugPrint(std::ostream& os) const;

    std::string myCommonName;
    uint32_t myCertId = 0;
    std::string remoteCommonName;

private:
    std::unique_ptr<unsigned char[]> remoteAddress;
};
