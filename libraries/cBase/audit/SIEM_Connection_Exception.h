#pragma once
// "connection_exception": a VPN set-up was refused or failed, or a link failed or was lost.
// Its source device carries no device metadata, and "connectId" stands at the top level.

#include <string>

#include "SIEM_Log_Message.h"

class SIEM_Connection_Exception : public SIEM_Log_Message {
public:
    SIEM_Connection_Exception(const tav::UUID& connectId, const TimeClass& timestamp,
                              const std::string& org, const std::string& sourceName,
                              const std::string& sourceIp, const std::string& targetName,
                              const std::string& targetIp, const std::string& protocol, bool relay,
                              const TimeClass& lastAccessed, int code,
                              const std::string& description);
    std::string ToJSON() const override;
    ~SIEM_Connection_Exception() override;

private:
    std::string mSourceName;
    std::string mSourceIp;
    std::string mTargetName;
    std::string mTargetIp;
    std::string mProtocol;
    bool mRelay;
    TimeClass mLastAccessed;
    int mCode;
    std::string mDescription;
};
