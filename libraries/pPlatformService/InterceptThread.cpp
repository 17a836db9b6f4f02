#include "InterceptThread.h"

#include "PacketIntercept.h"
#include "ThreadLatency.h"

InterceptThread::InterceptThread(PacketIntercept* intercept) : mIntercept(intercept) {}

// The interceptor stays: other threads (links, DNS capture) may reach it until the process ends.
InterceptThread::~InterceptThread() = default;

bool InterceptThread::ThreadPreStart() {
    if (mIntercept == nullptr) {
        BaseThread::StopNextLoop(false);
        return false;
    }
    mIntercept->Init();
    // Every packet the device's programs send waits for this thread's wake-up: it asks the
    // scheduler to run it promptly rather than after other threads' whole time slices.
    platform::MarkDataPathThread();
    return true;
}

void InterceptThread::ThreadIterate() { mIntercept->RunOnce(); }

std::string InterceptThread::GetMyClassName() const { return kPacketInterceptClass; }

void InterceptThread::StopNextLoop(bool join) {
    BaseThread::StopNextLoop(join);
    BasePacketIntercept::setVpnEvent();
}
