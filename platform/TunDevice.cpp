#include "TunDevice.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr const char* kTunClonePath = "/dev/net/tun";

// The family word for a packet's first byte (IP version in the high nibble); 0 when unknown.
std::uint32_t FamilyForVersion(unsigned char first) {
    switch (first >> 4) {
        case 4: return kTunFamilyInet;
        case 6: return kTunFamilyInet6;
        default: return 0;
    }
}

// Sets the transmit queue of the named interface; a failure leaves the kernel's length, with
// which the device still works.
void SetTxQueueLength(const char* name, unsigned int length) {
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) return;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name, std::min<std::size_t>(std::strlen(name), IFNAMSIZ - 1));
    ifr.ifr_qlen = static_cast<int>(length);
    (void)::ioctl(control, SIOCSIFTXQLEN, &ifr);
    ::close(control);
}

}  // namespace

int OpenTunDevice(std::string& name, int& error) {
    const int fd = ::open(kTunClonePath, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, kTunNamePattern, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    ifr.ifr_name[IFNAMSIZ - 1] = '\0';
    name = ifr.ifr_name;
    SetTxQueueLength(ifr.ifr_name, kTunTxQueueLength);
    error = 0;
    return fd;
}

ssize_t TunRead(int fd, void* buf, std::size_t len) {
    if (buf == nullptr || len < kTunHeaderSize) {
        errno = EINVAL;
        return -1;
    }
    auto* bytes = static_cast<unsigned char*>(buf);
    // The packet lands right after the place of the family word.
    iovec iov{bytes + kTunHeaderSize, len - kTunHeaderSize};
    const ssize_t n = ::readv(fd, &iov, 1);
    if (n <= 0) return n;
    const std::uint32_t family = FamilyForVersion(bytes[kTunHeaderSize]);
    bytes[0] = static_cast<unsigned char>(family >> 24);
    bytes[1] = static_cast<unsigned char>(family >> 16);
    bytes[2] = static_cast<unsigned char>(family >> 8);
    bytes[3] = static_cast<unsigned char>(family);
    return n + static_cast<ssize_t>(kTunHeaderSize);
}

ssize_t TunWrite(int fd, const void* buf, std::size_t len) {
    if (buf == nullptr || len <= kTunHeaderSize) {
        errno = EINVAL;
        return -1;
    }
    const auto* bytes = static_cast<const unsigned char*>(buf);
    const std::uint32_t family = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                 (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    if (family == 0 || family != FamilyForVersion(bytes[kTunHeaderSize])) {
        errno = EINVAL;
        return -1;
    }
    iovec iov{const_cast<unsigned char*>(bytes + kTunHeaderSize), len - kTunHeaderSize};
    const ssize_t n = ::writev(fd, &iov, 1);
    if (n < 0) return n;
    return n + static_cast<ssize_t>(kTunHeaderSize);
}

}  // namespace platform
