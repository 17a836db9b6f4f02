#pragma once

// UpdateGateway (type 86, base NamedSender), client to connect server: the reachability of the
// device's published gateway resources. The daemon only sends it (no decoder is registered).
//
// Packed after the NamedSender part: u16 n and n resource names (strings), u16 m and m statuses
// (u16 each; the i-th status belongs to the i-th resource).

#include <ostream>
#include <string>
#include <vector>

#include "NamedSender.h"

class UpdateGateway : public NamedSender {
public:
    enum StatusEnum : unsigned short { DOWN = 0, UP = 1, ADD = 2, REMOVE = 3, PARTIALLY_UP = 4, VERIFY = 5 };

    explicit UpdateGateway(const std::string& senderName = "");
    UpdateGateway(const UpdateGateway& other);
    UpdateGateway& operator=(const UpdateGateway& other);
    ~UpdateGateway() override;

    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    // The status's name; empty for any other value.
    static std::string StatusToString(StatusEnum status);

    std::vector<std::string> resources;
    std::vector<StatusEnum> status;
};
