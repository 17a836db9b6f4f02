#include "SIEM_Connection_Request.h"

#include <cjson/cJSON.h>

#include "DeviceMetadata.h"

std::unique_ptr<DeviceMetadata> SIEM_Connection_Request::device_data;
std::once_flag SIEM_Connection_Request::deviceDataOnce;

SIEM_Connection_Request::SIEM_Connection_Request(const tav::UUID& requestId,
                                                 const TimeClass& timestamp, const std::string& org,
                                                 const std::string& name,
                                                 const std::string& localIp,
                                                 const std::string& publicIp,
                                                 const std::string& targetName)
    : SIEM_Log_Message(requestId, timestamp, org), mName(name), mLocalIp(localIp),
      mPublicIp(publicIp), mTargetName(targetName)
{
}

SIEM_Connection_Request::~SIEM_Connection_Request() = default;

const DeviceMetadata& SIEM_Connection_Request::GetDeviceData()
{
    std::call_once(deviceDataOnce, [] {
        if (device_data)
            return;  // given before the first record (tests do)
        std::unique_ptr<DeviceMetadata> data(DeviceMetadata::GetDeviceForOS());
        data->CollectMetadata();
        device_data = std::move(data);
    });
    return *device_data;
}

std::string SIEM_Connection_Request::ToJSON() const
{
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "type", "connection_request");
    cJSON_AddStringToObject(root, "org", mOrg.c_str());
    cJSON* request = cJSON_CreateObject();
    cJSON_AddStringToObject(request, "requestId", mId.ToString().c_str());
    cJSON_AddStringToObject(request, "timestamp", mTimestamp.GetZuluString().c_str());
    AddSourceDevice(request, mName, mLocalIp, mPublicIp);
    cJSON* target = cJSON_CreateObject();
    cJSON_AddStringToObject(target, "name", mTargetName.c_str());
    cJSON_AddItemToObject(request, "targetDevice", target);
    cJSON_AddItemToObject(root, "connectionRequest", request);
    return Print(root);
}
