/*
 * Counts references under one mutex shared by all instances, and deletes an instance when its
 * count runs out.
 */
#include "ReleasableCondition.h"

#include "MutexLocker.h"

Mutex ReleasableCondition::mInstanceCountMutex;

ReleasableCondition::ReleasableCondition() = default;

ReleasableCondition::~ReleasableCondition() = default;

ReleasableCondition* ReleasableCondition::Create() {
    return new ReleasableCondition;
}

ReleasableCondition* ReleasableCondition::GetInstance() {
    MutexLocker lock(&mInstanceCountMutex);
    ++mRefCount;
    return this;
}

void ReleasableCondition::ReleaseInstance(ReleasableCondition* condition) {
    if (condition == nullptr)
        return;
    bool last = false;
    {
        MutexLocker lock(&mInstanceCountMutex);
        // The old value is tested, so exactly one release sees 1; the delete then runs outside the
        // shared mutex.
        last = (condition->mRefCount-- == 1);
    }
    if (last)
        delete condition;
}
