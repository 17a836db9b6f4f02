#include "SIEM_Connection_Status.h"

#include <cjson/cJSON.h>

SIEM_Connection_Status::SIEM_Connection_Status(
    const tav::UUID& connectId, const TimeClass& timestamp, const std::string& org,
    const std::string& name, const std::string& localIp, const std::string& publicIp,
    const std::string& sourceVpnIp, const std::string& targetName, const std::string& targetPublicIp,
    const std::string& targetVpnIp, const std::string& protocol, bool relay,
    const std::string& relayIp, unsigned int roundTrip, unsigned int keySize,
    unsigned long long uptime, unsigned long long sent, unsigned long long received,
    const TimeClass& lastAccessed)
    : SIEM_Log_Message(connectId, timestamp, org), mName(name), mLocalIp(localIp),
      mPublicIp(publicIp), mSourceVpnIp(sourceVpnIp), mTargetName(targetName),
      mTargetPublicIp(targetPublicIp), mTargetVpnIp(targetVpnIp), mProtocol(protocol),
      mRelay(relay), mRelayIp(relayIp), mRoundTrip(roundTrip), mKeySize(keySize), mUptime(uptime),
      mSent(sent), mReceived(received), mLastAccessed(lastAccessed)
{
}

SIEM_Connection_Status::~SIEM_Connection_Status() = default;

std::string SIEM_Connection_Status::ToJSON() const
{
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "type", "connection_status");
    cJSON_AddStringToObject(root, "org", mOrg.c_str());
    cJSON* status = cJSON_CreateObject();
    cJSON_AddStringToObject(status, "timestamp", mTimestamp.GetZuluString().c_str());
    cJSON* connection = cJSON_CreateObject();
    cJSON_AddStringToObject(connection, "connectId", mId.ToString().c_str());
    cJSON_AddStringToObject(connection, "protocol", mProtocol.c_str());
    cJSON_AddBoolToObject(connection, "relay", mRelay);
    if (mRelay)
        cJSON_AddStringToObject(connection, "relayIp", mRelayIp.c_str());
    cJSON_AddStringToObject(connection, "sourceVpnIp", mSourceVpnIp.c_str());
    cJSON_AddStringToObject(connection, "targetVpnIp", mTargetVpnIp.c_str());
    cJSON_AddItemToObject(status, "connection", connection);
    AddSourceDevice(status, mName, mLocalIp, mPublicIp);
    AddTargetDevice(status, mTargetName, mTargetPublicIp);
    AddStats(status, mRoundTrip, mKeySize, mUptime, mSent, mReceived, mLastAccessed);
    cJSON_AddItemToObject(root, "connectionStatus", status);
    return Print(root);
}
