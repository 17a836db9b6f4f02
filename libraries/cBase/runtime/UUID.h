#pragma once
// A random 128-bit identifier naming one VPN connection attempt.

#include <string>

class Binary;

namespace tav {

class UUID {
public:
    static constexpr unsigned int kSize = 16;

    // A new random (version 4) identifier.
    UUID();
    UUID(const UUID&) = default;
    UUID& operator=(const UUID&) = default;
    virtual ~UUID();

    virtual void Pack(Binary& out) const;
    bool UnPack(Binary& in);
    // 8-4-4-4-12 lower-case hexadecimal, 36 characters.
    std::string ToString() const;

    unsigned char mBytes[kSize] = {};
};

}  // namespace tav
