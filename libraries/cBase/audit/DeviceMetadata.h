#pragma once
// The facts about the device that the service reports: platform and operating system,
// hardware, security-posture flags, the software build and the local address, packed as one
// compact JSON object by PackJSON. Obtain the collector for this system with GetDeviceForOS,
// fill it once with CollectMetadata (slow: it runs the posture tools), then pack it any number
// of times. Not locked: one owner fills it before others read it.

#include <string>

class DeviceMetadata {
public:
    static constexpr const char* X64 = "x64";
    static constexpr const char* ARM64 = "arm64";
    static constexpr const char* APP_TV1 = "tv1";
    static constexpr const char* APP_OLVESTA = "olvesta";
    static constexpr const char* kPrintError = "DeviceMetadata JSON print error.";
    // A security flag: -1 no answer, 0 no, 1 yes.
    static constexpr int kNoAnswer = -1;

    DeviceMetadata() = default;
    virtual ~DeviceMetadata();
    // Fills the build and network fields; collectors of a system call it first.
    virtual void CollectMetadata();

    // A new collector for this system in the initial state; the caller owns it.
    static DeviceMetadata* GetDeviceForOS();

    // The JSON text: "platform", "os", "system", "security" (left out while every flag has no
    // answer), "software", "network", without white space; strings trimmed of blanks.
    void PackJSON(std::string& out) const;

    std::string platform;
    std::string osName;
    std::string osDetails;
    std::string osVersion;
    std::string osBuild;
    std::string systemType;
    std::string processor;
    std::string processorDetails;
    std::string model;
    std::string hostname;
    std::string swVersion;
    std::string buildDate;
    std::string commit;
    std::string app;
    std::string localIp;
    int diskEncryption = kNoAnswer;
    int screenLock = kNoAnswer;
    int firewall = kNoAnswer;
    int jailbrokenRooted = kNoAnswer;
    int rebootRequired = kNoAnswer;
    int unappliedSecurityPatches = kNoAnswer;
    int antivirus = kNoAnswer;
};
