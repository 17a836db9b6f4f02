#pragma once
// One device of an account: its settings as a list of 16-bit flag words, and the ids under
// which this device is known to each organisation ("all" holds an id for every organisation).
//
// Packed: the flag words, bit 15 set on every word but the last (a continuation mark, stripped
// when read); then, in a block of format version 9 or later, u16 n and n pairs of organisation
// and device id (strings); in older blocks one string, the id of "all".

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "Mutex.h"
#include "Services.h"

class Binary;

class DeviceInfo {
public:
    enum Policy : int { VISIBLE = 0, HIDDEN = 1 };

    static constexpr unsigned short kFirstVersionWithIdMap = 9;

    DeviceInfo();
    DeviceInfo(const DeviceInfo& other);
    DeviceInfo& operator=(const DeviceInfo& other);
    virtual ~DeviceInfo();

    void PutPolicy(Policy policy);
    Policy GetPolicy() const;
    void PutTcpOnly(bool on);
    bool GetTcpOnly() const;
    void PutBeaconEnabled(bool on);
    bool GetBeaconEnabled() const;
    void PutServer(bool on);
    bool GetServer() const;
    void PutDomainServerEnabled(bool on);
    bool GetDomainServerEnabled() const;
    // A value above 3 leaves the bits as they are.
    void PutDeviceType(Services::DeviceType type);
    Services::DeviceType GetDeviceType() const;

    void Pack(Binary& out) const;
    bool UnPack(Binary& in);

    void PutDeviceId(const std::string& organisation, const std::string& deviceId);
    // The organisation's id, else the id of "all" (an empty "all" entry is made when missing).
    std::string GetDeviceId(const std::string& organisation);
    void CreateNewDeviceId(const std::string& organisation);
    // The ids to the settings ("DeviceId"), never those of "all" or "0".
    void StashDeviceIds() const;
    // The ids from the settings; an id of "all" becomes the id of every organisation given.
    void LoadDeviceIds(const std::set<std::string>& organisations);
    void LoadDeviceIds();
    // Seventeen characters: three groups of five of 0-9 and A-Z, "-" at positions 5 and 11.
    static bool IsValidDeviceId(const std::string& id);

    void DebugPrint(std::ostream& os, std::string indent);

    std::vector<unsigned short> bits;
    std::map<std::string, std::string> mDeviceIdMap;

private:
    void SetBit(int bit, bool on);
    bool GetBit(int bit) const;

    mutable Mutex mMutex;
};
