#include "SIEM_Connection_Exception.h"

#include <cjson/cJSON.h>

SIEM_Connection_Exception::SIEM_Connection_Exception(
    const tav::UUID& connectId, const TimeClass& timestamp, const std::string& org,
    const std::string& sourceName, const std::string& sourceIp, const std::string& targetName,
    const std::string& targetIp, const std::string& protocol, bool relay,
    const TimeClass& lastAccessed, int code, const std::string& description)
    : SIEM_Log_Message(connectId, timestamp, org), mSourceName(sourceName), mSourceIp(sourceIp),
      mTargetName(targetName), mTargetIp(targetIp), mProtocol(protocol), mRelay(relay),
      mLastAccessed(lastAccessed), mCode(code), mDescription(description)
{
}

SIEM_Connection_Exception::~SIEM_Connection_Exception() = default;

std::string SIEM_Connection_Exception::ToJSON() const
{
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "type", "connection_exception");
    cJSON_AddStringToObject(root, "org", mOrg.c_str());
    cJSON_AddStringToObject(root, "connectId", mId.ToString().c_str());
    cJSON* ex = cJSON_CreateObject();
    cJSON* source = cJSON_CreateObject();
    cJSON_AddStringToObject(source, "name", mSourceName.c_str());
    cJSON_AddStringToObject(source, "ip", mSourceIp.c_str());
    cJSON_AddItemToObject(ex, "sourceDevice", source);
    cJSON* target = cJSON_CreateObject();
    cJSON_AddStringToObject(target, "name", mTargetName.c_str());
    cJSON_AddStringToObject(target, "ip", mTargetIp.c_str());
    cJSON_AddItemToObject(ex, "targetDevice", target);
    cJSON* connection = cJSON_CreateObject();
    cJSON_AddStringToObject(connection, "protocol", mProtocol.c_str());
    cJSON_AddBoolToObject(connection, "relay", mRelay);
    cJSON_AddItemToObject(ex, "connection", connection);
    cJSON* exception = cJSON_CreateObject();
    cJSON_AddNumberToObject(exception, "code", mCode);
    cJSON_AddStringToObject(exception, "description", mDescription.c_str());
    cJSON_AddItemToObject(ex, "exception", exception);
    cJSON_AddStringToObject(ex, "lastAccessed", mLastAccessed.GetZuluString().c_str());
    cJSON_AddStringToObject(ex, "timestamp", mTimestamp.GetZuluString().c_str());
    cJSON_AddItemToObject(root, "connectionException", ex);
    return Print(root);
}
