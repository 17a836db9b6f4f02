#include "SIEM_Connection_Closed.h"

#include <cjson/cJSON.h>

SIEM_Connection_Closed::SIEM_Connection_Closed(
    const tav::UUID& connectId, const TimeClass& timestamp, const std::string& org,
    const std::string& name, const std::string& localIp, const std::string& publicIp,
    const std::string& sourceVpnIp, const std::string& targetName, const std::string& targetPublicIp,
    const std::string& targetVpnIp, const std::string& protocol, bool relay,
    const std::string& relayIp, unsigned int roundTrip, unsigned int keySize,
    unsigned long long uptime, unsigned long long sent, unsigned long long received,
    const TimeClass& lastAccessed, int code, const std::string& message)
    : SIEM_Log_Message(connectId, timestamp, org), mName(name), mLocalIp(localIp),
      mPublicIp(publicIp), mSourceVpnIp(sourceVpnIp), mTargetName(targetName),
      mTargetPublicIp(targetPublicIp), mTargetVpnIp(targetVpnIp), mProtocol(protocol),
      mRelay(relay), mRelayIp(relayIp), mRoundTrip(roundTrip), mKeySize(keySize), mUptime(uptime),
      mSent(sent), mReceived(received), mLastAccessed(lastAccessed), mCode(code), mMessage(message)
{
}

SIEM_Connection_Closed::~SIEM_Connection_Closed() = default;

std::string SIEM_Connection_Closed::ToJSON() const
{
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "type", "connection_closed");
    cJSON_AddStringToObject(root, "org", mOrg.c_str());
    cJSON* closed = cJSON_CreateObject();
    cJSON_AddStringToObject(closed, "timestamp", mTimestamp.GetZuluString().c_str());
    cJSON* connection = cJSON_CreateObject();
    cJSON_AddStringToObject(connection, "connectId", mId.ToString().c_str());
    cJSON_AddStringToObject(connection, "protocol", mProtocol.c_str());
    cJSON_AddBoolToObject(connection, "relay", mRelay);
    cJSON_AddStringToObject(connection, "relayIp", mRelayIp.c_str());
    cJSON_AddStringToObject(connection, "sourceVpnIp", mSourceVpnIp.c_str());
    cJSON_AddStringToObject(connection, "targetVpnIp", mTargetVpnIp.c_str());
    cJSON_AddItemToObject(closed, "connection", connection);
    AddSourceDevice(closed, mName, mLocalIp, mPublicIp);
    AddTargetDevice(closed, mTargetName, mTargetPublicIp);
    AddStats(closed, mRoundTrip, mKeySize, mUptime, mSent, mReceived, mLastAccessed);
    cJSON* reason = cJSON_CreateObject();
    cJSON_AddNumberToObject(reason, "code", mCode);
    cJSON_AddStringToObject(reason, "message", mMessage.c_str());
    cJSON_AddItemToObject(closed, "reason", reason);
    cJSON_AddItemToObject(root, "connectionClosed", closed);
    return Print(root);
}
