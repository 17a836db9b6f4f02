#pragma once
// Base of the security-event records: one step in the life of a VPN link as one line of JSON
// ("SIEM connection record"), written by SIEMlog. Every record holds its id, its time stamp
// and the organisation text first; the derived records add their own fields.

#include <string>

#include "TimeClass.h"
#include "UUID.h"

struct cJSON;

class SIEM_Log_Message {
public:
    SIEM_Log_Message(const tav::UUID& id, const TimeClass& timestamp, const std::string& org);
    virtual std::string ToJSON() const = 0;
    virtual ~SIEM_Log_Message();

protected:
    // The printed form of the whole record (one line, no blanks), and the tree freed.
    static std::string Print(cJSON* root);
    // "sourceDevice": name, localIp, publicIp, then the thirteen device values of the
    // process-wide device metadata (collected at the first call).
    static void AddSourceDevice(cJSON* parent, const std::string& name, const std::string& localIp,
                                const std::string& publicIp);
    // "stats": roundTrip, keySize, uptime, sent, received, lastAccessed.
    static void AddStats(cJSON* parent, unsigned int roundTrip, unsigned int keySize,
                         unsigned long long uptime, unsigned long long sent,
                         unsigned long long received, const TimeClass& lastAccessed);
    // "targetDevice": name, publicIp.
    static void AddTargetDevice(cJSON* parent, const std::string& name, const std::string& publicIp);

    tav::UUID mId;
    TimeClass mTimestamp;
    std::string mOrg;
};
