#pragma once

// AutoUpdateCheck (type AutoUpdateCheck, 105): a software-update query. The daemon builds none;
// it decodes one and drops it.
//
// Packed: MessageHeader, senderCommonName (string), version (float as its default decimal text,
//   at most 6 significant digits, read back with strtof: text that is no number reads as 0),
//   arch (string), channel (u8), error (u8; 0 when absent), app (string; empty when absent)

#include <ostream>
#include <string>

#include "NamedSender.h"

class AutoUpdateCheck : public NamedSender {
public:
    AutoUpdateCheck();
    AutoUpdateCheck(const AutoUpdateCheck& other);
    AutoUpdateCheck& operator=(const AutoUpdateCheck& other);
    ~AutoUpdateCheck() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    float version = 0;
    std::string arch;
    char channel = 0;
    char error = 0;
    std::string app;
};
