/*
 * Builds the pair and orders it lexicographically; second decides only when neither first is
 * smaller.
 */
#include "SecureNamePair.h"

SecureNamePair::SecureNamePair(const SecureName& f, const SecureName& s) : first(f), second(s) {}

bool SecureNamePair::operator<(const SecureNamePair& other) const
{
    if (first < other.first)
        return true;
    if (other.first < first)
        return false;
    return second < other.second;
}
