#include "InterceptThread.h"

#include "PacketIntercept.h"

InterceptThread::InterceptThread(PacketIntercept* intercept) : mIntercept(intercept) {}

// The interceptor stays: other threads (links, DNS capture) may reach it until the process ends.
InterceptThread::~InterceptThread() = default;

bool InterceptThread::ThreadPreStart() {
    if (mIntercept == nullptr) {
        BaseThread::StopNextLoop(false);
        return false;
    }
    mIntercept->Init();
    return true;
}

void InterceptThread::ThreadIterate() { mIntercept->RunOnce(); }

std::string InterceptThread::GetMyClassName() const { return kPacketInterceptClass; }

void InterceptThread::StopNextLoop(bool join) {
    BaseThread::StopNextLoop(join);
    BasePacketIntercept::setVpnEvent();
}
