#pragma once
// The interceptor thread: runs the packet interceptor's read loop over and over. Its class name
// is "PacketIntercept", by which stopping all threads wakes its read loop. The interceptor it
// drives is the process-wide one and outlives this object: nothing here ever destroys it.

#include <string>

#include "BaseThread.h"

class PacketIntercept;

class InterceptThread : public BaseThread {
public:
    explicit InterceptThread(PacketIntercept* intercept);
    ~InterceptThread() override;

    // With an interceptor: its Init, true. Without one: asks itself to stop, false.
    bool ThreadPreStart() override;
    // One pass of the read loop.
    void ThreadIterate() override;
    std::string GetMyClassName() const override;  // "PacketIntercept"
    // The base's stop request, then the VPN-update event that wakes the update loop.
    void StopNextLoop(bool join) override;

private:
    PacketIntercept* mIntercept;
};
