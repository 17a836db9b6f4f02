#pragma once

// RequestMetaData (type RequestMetaData, 96): the device asks its connect server for metadata
// files. Decoded and dropped unhandled.
//
// Packed: MessageHeader, senderCommonName (string), u16 count, each filename (string),
//   mTrailingFlag (bool), mTrailingText (string)

#include <ostream>
#include <string>
#include <vector>

#include "NamedSender.h"

class RequestMetaData : public NamedSender {
public:
    RequestMetaData();
    RequestMetaData(const RequestMetaData& other);
    RequestMetaData& operator=(const RequestMetaData& other);
    ~RequestMetaData() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    std::vector<std::string> filenames;
    bool mTrailingFlag = false;
    std::string mTrailingText;
};
