#pragma once
// The base of the packet helpers that are process-wide objects with a thread of their own. The
// thread is never started by this system; the classes are used for their packet operations.

#include <string>

#include "BaseThread.h"

class PacketHandler : public BaseThread {
public:
    PacketHandler() = default;
    ~PacketHandler() override;
    std::string GetMyClassName() const override;  // "PacketHandler"
};
