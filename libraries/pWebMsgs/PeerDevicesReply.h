#pragma once
// The devices of one peer user (809), as client services fill them; copied into a
// DevicesReply before packing, and packed as one.

#include <string>

#include "DevicesReply.h"

class PeerDevicesReply : public DevicesReply {
public:
    explicit PeerDevicesReply(const std::string& user = std::string());
};
