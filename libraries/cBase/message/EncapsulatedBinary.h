#pragma once

// EncapsulatedBinary: framing of whole Binary blocks on datagram paths that may lose, split or
// reorder data. Each frame on the wire is one packed block (its own u32 length first, at least
// 9 bytes) followed by the 8-byte sync mark 14 fe da bc cb ad ef 41. The receiver appends every
// chunk it gets to the payload of its EncapsulatedBinary and takes out whole blocks; after an
// implausible length it drops bytes up to the next sync mark and goes on from there.
//
// One receiving socket owns one object and uses it from its own thread.

#include <array>

#include "Binary.h"

class EncapsulatedBinary : public Binary {
public:
    static constexpr std::array<unsigned char, 8> syncPattern = {0x14, 0xfe, 0xda, 0xbc,
                                                                 0xcb, 0xad, 0xef, 0x41};
    // The smallest plausible inner block: a header and at least one payload byte.
    static constexpr unsigned int kMinimumFrameBlock = 9;

    // An empty receiver.
    EncapsulatedBinary();
    // An outgoing frame: the whole block, then the sync mark. The sender transmits the payload
    // (GetDataSize() bytes after this object's own 8-byte header).
    explicit EncapsulatedBinary(const Binary& block);
    // The n bytes, then the sync mark.
    EncapsulatedBinary(const unsigned char* bytes, unsigned int n);
    EncapsulatedBinary(const EncapsulatedBinary& other);
    EncapsulatedBinary& operator=(const EncapsulatedBinary& other);
    ~EncapsulatedBinary() override;

    virtual bool HasCypherData() const;

    void WriteSyncMark();
    // True when the payload starts with one whole inner block no longer than maximum.
    // Resynchronises on the way when the buffer or a declared length is implausible.
    bool HasFullBinary(unsigned long maximum);
    // Copies the first inner block into out (out takes its header; read position 8) and drops
    // it and the 8 bytes after it (those of them still to come are skipped when they arrive,
    // when they are the rest of the mark). A payload that does not start with a whole block is refused:
    // out is cleared with its error flag set and nothing is consumed.
    void ExtractBinary(Binary& out);
    // Drops the first inner block and the 8 bytes after it as ExtractBinary does, without the
    // copy: for a caller that has used the block where it lies (GetCypherDataPtr). False, with
    // nothing consumed, when the payload does not start with a whole block.
    bool DropFirstBinary();
    void ConsumeToNextSyncMark();
    // Payload bytes up to and including the next sync mark, or -1.
    int FindNextSyncMark() const;
    // The first inner block when it is whole and marked as cipher text; false otherwise.
    bool GetCypherDataPtr(unsigned char*& p, unsigned int& n);

    bool IsResyncing() const { return mResync; }

private:
    // The declared length of the first inner block (0 when fewer than 4 payload bytes).
    unsigned int FirstBlockLength() const;
    // Drops the rest of a sync mark whose first bytes came with the previous block.
    void SkipOwedSyncMark();

    bool mResync = false;
    unsigned int mSyncOwed = 0;  // bytes of the last block's sync mark still to come
};
