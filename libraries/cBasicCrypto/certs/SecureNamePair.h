#pragma once
// The names at the two ends of a link: the local (source) name first, the remote second.
// Ordered by first, then second, each case-insensitively.

#include "SecureName.h"

class SecureNamePair {
public:
    SecureNamePair() = default;
    SecureNamePair(const SecureName& first, const SecureName& second);
    SecureNamePair(const SecureNamePair& other) = default;
    SecureNamePair& operator=(const SecureNamePair& other) = default;

    bool operator<(const SecureNamePair& other) const;

    SecureName first;
    SecureName second;
};
