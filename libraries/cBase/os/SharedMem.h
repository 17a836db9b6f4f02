#pragma once
// Handle of one System V shared-memory segment, created when missing (mode 0600) and attached
// on construction. The attachment lasts for the life of the process; the segment is never
// removed. Copies refer to the same attachment.

class SharedMem {
public:
    SharedMem();                    // empty: key 0, not attached
    SharedMem(int key, int size);   // shmget(IPC_CREAT | 0600) and shmat
    SharedMem(const SharedMem&) = default;
    SharedMem& operator=(const SharedMem&) = default;
    virtual ~SharedMem();           // leaves the segment attached

    int GetKey() const { return mKey; }
    int GetId() const { return mId; }
    // The attached address; null when the segment could not be had. Users must test it.
    void* GetAddress() const { return mAddress; }

private:
    int mKey = 0;
    int mId = -1;
    void* mAddress = nullptr;
};
