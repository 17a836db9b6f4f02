#include "SIEM_Log_Message.h"

#include <cjson/cJSON.h>

#include <memory>

#include "DeviceMetadata.h"
#include "SIEM_Connection_Request.h"

SIEM_Log_Message::SIEM_Log_Message(const tav::UUID& id, const TimeClass& timestamp,
                                   const std::string& org)
    : mId(id), mTimestamp(timestamp), mOrg(org)
{
}

SIEM_Log_Message::~SIEM_Log_Message() = default;

std::string SIEM_Log_Message::Print(cJSON* root)
{
    std::string text;
    if (char* printed = cJSON_PrintUnformatted(root)) {
        text = printed;
        cJSON_free(printed);
    }
    cJSON_Delete(root);
    return text;
}

void SIEM_Log_Message::AddSourceDevice(cJSON* parent, const std::string& name,
                                       const std::string& localIp, const std::string& publicIp)
{
    const DeviceMetadata& d = SIEM_Connection_Request::GetDeviceData();
    cJSON* dev = cJSON_CreateObject();
    cJSON_AddStringToObject(dev, "name", name.c_str());
    cJSON_AddStringToObject(dev, "localIp", localIp.c_str());
    cJSON_AddStringToObject(dev, "publicIp", publicIp.c_str());
    cJSON_AddStringToObject(dev, "platform", d.platform.c_str());
    cJSON_AddStringToObject(dev, "osName", d.osName.c_str());
    cJSON_AddStringToObject(dev, "osDetails", d.osDetails.c_str());
    cJSON_AddStringToObject(dev, "osVersion", d.osVersion.c_str());
    cJSON_AddStringToObject(dev, "osBuild", d.osBuild.c_str());
    cJSON_AddStringToObject(dev, "sysProcessor", d.processor.c_str());
    cJSON_AddStringToObject(dev, "sysProcessorDetails", d.processorDetails.c_str());
    cJSON_AddStringToObject(dev, "sysModel", d.model.c_str());
    cJSON_AddStringToObject(dev, "sysHostname", d.hostname.c_str());
    cJSON_AddStringToObject(dev, "swVersion", d.swVersion.c_str());
    cJSON_AddStringToObject(dev, "swBuildDate", d.buildDate.c_str());
    cJSON_AddStringToObject(dev, "swCommit", d.commit.c_str());
    cJSON_AddStringToObject(dev, "swApp", d.app.c_str());
    cJSON_AddItemToObject(parent, "sourceDevice", dev);
}

void SIEM_Log_Message::AddStats(cJSON* parent, unsigned int roundTrip, unsigned int keySize,
                                unsigned long long uptime, unsigned long long sent,
                                unsigned long long received, const TimeClass& lastAccessed)
{
    cJSON* stats = cJSON_CreateObject();
    cJSON_AddNumberToObject(stats, "roundTrip", roundTrip);
    cJSON_AddNumberToObject(stats, "keySize", keySize);
    cJSON_AddNumberToObject(stats, "uptime", static_cast<double>(uptime));
    cJSON_AddNumberToObject(stats, "sent", static_cast<double>(sent));
    cJSON_AddNumberToObject(stats, "received", static_cast<double>(received));
    cJSON_AddStringToObject(stats, "lastAccessed", lastAccessed.GetZuluString().c_str());
    cJSON_AddItemToObject(parent, "stats", stats);
}

void SIEM_Log_Message::AddTargetDevice(cJSON* parent, const std::string& name,
                                       const std::string& publicIp)
{
    cJSON* target = cJSON_CreateObject();
    cJSON_AddStringToObject(target, "name", name.c_str());
    cJSON_AddStringToObject(target, "publicIp", publicIp.c_str());
    cJSON_AddItemToObject(parent, "targetDevice", target);
}
