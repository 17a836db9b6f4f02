#include "SIEM_Connection_Established.h"

#include <cjson/cJSON.h>

SIEM_Connection_Established::SIEM_Connection_Established(
    const tav::UUID& connectId, const TimeClass& timestamp, const std::string& org,
    const std::string& name, const std::string& localIp, const std::string& publicIp,
    const std::string& sourceVpnIp, const std::string& targetName, const std::string& targetPublicIp,
    const std::string& targetVpnIp, const std::string& protocol, bool relay,
    const std::string& relayIp, unsigned int natMode, long long setupTime, unsigned int roundTrip,
    unsigned int keySize, unsigned long long uptime, unsigned long long sent,
    unsigned long long received, const TimeClass& lastAccessed)
    : SIEM_Log_Message(connectId, timestamp, org), mName(name), mLocalIp(localIp),
      mPublicIp(publicIp), mSourceVpnIp(sourceVpnIp), mTargetName(targetName),
      mTargetPublicIp(targetPublicIp), mTargetVpnIp(targetVpnIp), mProtocol(protocol),
      mRelay(relay), mRelayIp(relayIp), mNatMode(natMode), mSetupTime(setupTime),
      mRoundTrip(roundTrip), mKeySize(keySize), mUptime(uptime), mSent(sent),
      mReceived(received), mLastAccessed(lastAccessed)
{
}

SIEM_Connection_Established::~SIEM_Connection_Established() = default;

std::string SIEM_Connection_Established::ToJSON() const
{
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "type", "connected");
    cJSON_AddStringToObject(root, "org", mOrg.c_str());
    cJSON* connected = cJSON_CreateObject();
    cJSON_AddStringToObject(connected, "timestamp", mTimestamp.GetZuluString().c_str());
    cJSON* connection = cJSON_CreateObject();
    cJSON_AddStringToObject(connection, "connectId", mId.ToString().c_str());
    cJSON_AddStringToObject(connection, "protocol", mProtocol.c_str());
    cJSON_AddBoolToObject(connection, "relay", mRelay);
    cJSON_AddStringToObject(connection, "relayIp", mRelayIp.c_str());
    cJSON_AddNumberToObject(connection, "natMode", mNatMode);
    cJSON_AddNumberToObject(connection, "setupTime", static_cast<double>(mSetupTime));
    cJSON_AddStringToObject(connection, "sourceVpnIp", mSourceVpnIp.c_str());
    cJSON_AddStringToObject(connection, "targetVpnIp", mTargetVpnIp.c_str());
    cJSON_AddItemToObject(connected, "connection", connection);
    AddSourceDevice(connected, mName, mLocalIp, mPublicIp);
    AddTargetDevice(connected, mTargetName, mTargetPublicIp);
    AddStats(connected, mRoundTrip, mKeySize, mUptime, mSent, mReceived, mLastAccessed);
    cJSON_AddItemToObject(root, "connected", connected);
    return Print(root);
}
