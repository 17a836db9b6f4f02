#pragma once
// "connection_closed": the VPN socket closed a link, with the reason.

#include <string>

#include "SIEM_Log_Message.h"

class SIEM_Connection_Closed : public SIEM_Log_Message {
public:
    SIEM_Connection_Closed(const tav::UUID& connectId, const TimeClass& timestamp,
                           const std::string& org, const std::string& name,
                           const std::string& localIp, const std::string& publicIp,
                           const std::string& sourceVpnIp, const std::string& targetName,
                           const std::string& targetPublicIp, const std::string& targetVpnIp,
                           const std::string& protocol, bool relay, const std::string& relayIp,
                           unsigned int roundTrip, unsigned int keySize, unsigned long long uptime,
                           unsigned long long sent, unsigned long long received,
                           const TimeClass& lastAccessed, int code, const std::string& message);
    std::string ToJSON() const override;
    ~SIEM_Connection_Closed() override;

private:
    std::string mName;
    std::string mLocalIp;
    std::string mPublicIp;
    std::string mSourceVpnIp;
    std::string mTargetName;
    std::string mTargetPublicIp;
    std::string mTargetVpnIp;
    std::string mProtocol;
    bool mRelay;
    std::string mRelayIp;
    unsigned int mRoundTrip;
    unsigned int mKeySize;
    unsigned long long mUptime;
    unsigned long long mSent;
    unsigned long long mReceived;
    TimeClass mLastAccessed;
    int mCode;
    std::string mMessage;
};
