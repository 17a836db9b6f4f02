#pragma once
// The service-access rights that the maker's servers assign to a device or identity: global
// flags, the device class, and for each numbered service the rights access, VPN only and default
// device only.

#include "Mutex.h"

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

class Binary;

class Services {
public:
    // Text form used by the stream operators.
    enum IOFormat : std::int32_t { HEX = 0, LETTERS = 1 };
    enum DeviceType : std::int32_t { COMPUTER = 0, MOBILE = 1, CLOUD = 2, SERVER = 3 };

    static constexpr unsigned int kBytes = 129;
    // Bits from this number on lie beyond the array: setters ignore them, readers see 0.
    static constexpr unsigned int kBits = kBytes * 8;

    Services();
    Services(const std::string& text, IOFormat format);
    Services(const Services& other);
    Services& operator=(const Services& other);
    virtual ~Services();

    void Clear();
    Services& operator|=(const Services& other);
    bool operator!=(const Services& other) const;

    void SetBit(bool on, unsigned short bit);
    bool TestBit(unsigned short bit) const;
    void SetAccess(bool on, unsigned short serviceId);
    void SetVpnOnly(bool on, unsigned short serviceId);
    void SetDefaultDeviceOnly(bool on, unsigned short serviceId);

    DeviceType GetDeviceType() const;
    void SetDeviceType(DeviceType type);
    // Reads the device's type from the settings ("DeviceType") and applies it to this set.
    void SetDeviceType();
    // The device's own type from the settings; a recognised text is read only once.
    static DeviceType GetMyDeviceType();
    // "computer", "mobile", "cloud", "server"; empty for any other value.
    static std::string EnumAsString(DeviceType type);

    void Pack(Binary& out) const;
    bool UnPack(Binary& in);

    // The global letters of the letters form.
    void DumpGlobalFlags(std::ostream& os) const;
    void DebugPrint(std::ostream& os, std::string prefix) const;

    // The cache file "svc-lic-" + name in the per-user cache directory.
    bool WriteToCache(const std::string& name) const;
    bool ReadFromCache(const std::string& name);

    IOFormat mFormat = LETTERS;

    // The "DeviceType" setting as last read by SetDeviceType().
    static std::string mDeviceType;
    // Guards the cache files.
    static Mutex cacheMutex;

    friend std::ostream& operator<<(std::ostream& os, const Services& services);
    friend std::istream& operator>>(std::istream& is, Services& services);

private:
    void SetRight(bool on, unsigned short serviceId, unsigned int offset);
    unsigned int ExtraGlobalBytes() const;
    // Index of the last non-zero byte plus one; 0 for an empty set.
    unsigned int UsedBytes() const;
    void WriteLetters(std::ostream& os) const;
    void WriteHex(std::ostream& os) const;
    void ReadLetters(std::istream& is);
    void ReadHex(std::istream& is);

    unsigned char mRights[kBytes] = {};
};

std::ostream& operator<<(std::ostream& os, const Services& services);
std::istream& operator>>(std::istream& is, Services& services);
