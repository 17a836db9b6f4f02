#pragma once
// A per-thread scratch block reused from message to message, so that a hot path does not
// allocate a fresh block each time. The caller owns the thread's slot and its busy flag; a use
// that runs inside another one on the same thread (a log line of an outer send that is itself
// sent) gets a block of its own. A block that grew past the kept size for one big message is let
// go rather than kept for the thread's life.

#include <memory>

#include "Binary.h"

template <class Block>
class ScratchBlock {
public:
    // With zero false the payload is only cut back, not zeroed: for a block that is packed into
    // (packing writes every byte it counts), zeroing would write the whole block each time.
    ScratchBlock(std::unique_ptr<Block>& slot, bool& busy, unsigned int keptSize, bool zero = true) : mBusy(busy) {
        if (busy) {
            mOwn = std::make_unique<Block>();
            mBlock = mOwn.get();
            return;
        }
        busy = true;
        mTaken = true;
        if (!slot || slot->GetAllocatedSize() > keptSize) slot = std::make_unique<Block>();
        // A fresh block's header, whatever the last user left in it.
        if (zero) {
            slot->Clear();
        } else {
            slot->DecWritePos(slot->GetDataSize());
            slot->SetReadPos(Binary::kHeaderSize);
        }
        slot->ClearError();
        slot->SetVersion(Binary::kCurrentVersion);
        slot->SetCypherDataFlg(false);
        mBlock = slot.get();
    }
    ~ScratchBlock() {
        if (mTaken) mBusy = false;
    }
    ScratchBlock(const ScratchBlock&) = delete;
    ScratchBlock& operator=(const ScratchBlock&) = delete;
    Block& Get() { return *mBlock; }

private:
    bool& mBusy;
    bool mTaken = false;
    std::unique_ptr<Block> mOwn;
    Block* mBlock = nullptr;
};
