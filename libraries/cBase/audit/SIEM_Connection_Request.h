#pragma once
// "connection_request": the VPN handshake sent a request to a peer. Also owns the process-wide
// device metadata that the records carry in "sourceDevice".

#include <memory>
#include <mutex>
#include <string>

#include "SIEM_Log_Message.h"

class DeviceMetadata;

class SIEM_Connection_Request : public SIEM_Log_Message {
public:
    SIEM_Connection_Request(const tav::UUID& requestId, const TimeClass& timestamp,
                            const std::string& org, const std::string& name,
                            const std::string& localIp, const std::string& publicIp,
                            const std::string& targetName);
    std::string ToJSON() const override;
    ~SIEM_Connection_Request() override;

    // The device metadata of every record: created with DeviceMetadata::GetDeviceForOS and
    // collected exactly once, at the first call, even when several threads call at once; later
    // calls only read it. It may take as long as the posture probes. An object placed in
    // device_data before the first call is used as it is.
    static const DeviceMetadata& GetDeviceData();
    static std::unique_ptr<DeviceMetadata> device_data;

private:
    static std::once_flag deviceDataOnce;

    std::string mName;
    std::string mLocalIp;
    std::string mPublicIp;
    std::string mTargetName;
};
