#pragma once

// RequestImages (type 85, base NamedSender), client to connect server: asks for avatar images.
//
// Packed after the NamedSender part: isPeerRequest (u16, 0 or 1; any non-zero value reads as
// true), u16 n and per icon its type and file name (strings), mTrailingFlag (bool),
// mTrailingText (string).

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "NamedSender.h"

class RequestImages : public NamedSender {
public:
    RequestImages();
    RequestImages(const std::string& senderName, bool isPeerRequest,
                  const std::vector<std::pair<std::string, std::string>>& icons);
    RequestImages(const RequestImages& other);
    RequestImages& operator=(const RequestImages& other);
    ~RequestImages() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    bool isPeerRequest = false;
    std::vector<std::pair<std::string, std::string>> icons;  // (type, filename)
    bool mTrailingFlag = false;
    std::string mTrailingText;
};
