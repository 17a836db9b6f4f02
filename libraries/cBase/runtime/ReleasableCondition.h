#pragma once
// A Condition shared by several threads and counted: the creator holds one reference, each
// holder that keeps or hands it on takes another, and the last release deletes it.

#include <cstdint>

#include "Condition.h"
#include "Mutex.h"

class ReleasableCondition : public Condition {
public:
    // A new condition with one reference, owned by the caller.
    static ReleasableCondition* Create();
    // Takes one more reference; returns this condition for the new holder.
    ReleasableCondition* GetInstance();
    // Gives one reference back; the last one deletes the condition.
    static void ReleaseInstance(ReleasableCondition* condition);

    // Guards every reference count of every instance.
    static Mutex mInstanceCountMutex;

protected:
    ReleasableCondition();
    // Only the last release deletes it.
    ~ReleasableCondition() override;

private:
    int32_t mRefCount = 1;
};
