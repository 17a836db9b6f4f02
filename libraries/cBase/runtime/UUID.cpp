/*
 * Fills a 16-byte identifier from the kernel's random source, moves it through a Binary as raw
 * bytes and prints it as text. UnPack replaces the constructor's random value, and its result is
 * inverted: true means failure.
 */
#include "UUID.h"

#include "Binary.h"
#include "Log.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tav {

UUID::UUID()
{
    std::size_t filled = 0;
    while (filled < kSize) {
        const ssize_t n = getrandom(mBytes + filled, kSize - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Without the kernel's random source no identifier can be made unique.
            throw std::runtime_error("tav::UUID: getrandom failed");
        }
        // A call may deliver fewer bytes than asked: after 10, the next one requests 6 at offset
        // 10.
        filled += static_cast<std::size_t>(n);
    }
    // RFC 4122 version 4 (random) and variant bits.
    mBytes[6] = static_cast<unsigned char>((mBytes[6] & 0x0f) | 0x40);
    // Only the top two bits change, so 0xff becomes 0xbf.
    mBytes[8] = static_cast<unsigned char>((mBytes[8] & 0x3f) | 0x80);
}

UUID::~UUID() = default;

void UUID::Pack(Binary& out) const
{
    out.WriteBytes(mBytes, kSize, false);
}

bool UUID::UnPack(Binary& in)
{
    // Clearing first means the previous identifier never survives a failed read.
    std::memset(mBytes, 0, sizeof(mBytes));
    bool failed = false;
    try {
        in.ReadBytes(mBytes, kSize);
    } catch (const Binary::Exception&) {
        failed = true;
    }
    if (failed || in.GetError()) {
        logger.Write(Log::ERR, "UUID::UnPack Binary exception");
        return true;
    }
    return false;
}

std::string UUID::ToString() const
{
    // 32 digits, 4 hyphens and the terminating null make 37.
    char buf[37];
    const unsigned char* b = mBytes;
    std::snprintf(buf, sizeof(buf),
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                  b[15]);
    return buf;
}

}  // namespace tav
