#pragma once
// The one-at-a-time hash of a byte string as a 32-bit value. Used to notice changes in packed
// peer records and member lists. Bytes are taken as signed 8-bit values, so bytes of 0x80 and
// above give other values than the textbook hash; stored fingerprints depend on that.

#include <cstdint>
#include <ostream>
#include <string>

class JenkinsHash {
public:
    JenkinsHash() = default;
    JenkinsHash(const JenkinsHash&) = default;
    JenkinsHash& operator=(const JenkinsHash&) = default;
    virtual ~JenkinsHash() = default;

    // Sets Value to the hash of the bytes (0 for a length of 0 or less); always true.
    bool Compute(const char* bytes, int length);
    void DebugPrint(std::ostream& os, std::string prefix) const;

    uint32_t Value = 0;
};
