/*
 * Fills the device fields on macOS from sysctl values, the bundle path and the MacOSDevice probes.
 * CollectMetadata runs the base collection first and then reads each item through the two sysctl
 * helpers, which log a failure and return an empty string or 0, so one missing item does not stop
 * the rest.
 */
#include "MacOSDeviceMetadata.h"

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "MacOSDevice.h"
#include "SysCtl.h"

MacOSDeviceMetadata::~MacOSDeviceMetadata() = default;

std::string MacOSDeviceMetadata::GetSysCtlItem(std::string const& name) const
{
    char buffer[kSysCtlBufferSize] = {};
    std::size_t size = sizeof buffer;
    const int result = platform::SysCtlByName(name, buffer, &size);
    if (result != 0) {
        // Saved at once, because the logging call may itself change errno.
        const int err = errno;
        logger.Write(Log::ERR, "sysctlbyname(%s) returned %d error (%d): %s", name.c_str(), result,
                     err, std::strerror(err));
        return {};
    }
    // A value that fills the buffer has no NUL in it: it ends at the buffer's end.
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

int MacOSDeviceMetadata::GetSysCtlItemAsInt(std::string const& name) const
{
    int value = 0;
    std::size_t size = sizeof value;
    const int result = platform::SysCtlByName(name, &value, &size);
    if (result != 0) {
        const int err = errno;
        logger.Write(Log::ERR, "sysctlbyname(%s) returned %d error (%d): %s", name.c_str(), result,
                     err, std::strerror(err));
        return 0;
    }
    return value;
}

void MacOSDeviceMetadata::CollectMetadata()
{
    DeviceMetadata::CollectMetadata();
    platform = kPlatform;
    osName = kOsName;

    std::string bundle;
    MacOSDevice::GetBundleId(bundle);
    // The text may occur anywhere in the bundle path, not only at its start.
    app = bundle.find(kDesktopAppPrefix) != std::string::npos ? APP_OLVESTA : APP_TV1;

    osVersion = GetSysCtlItem("kern.osproductversion");
    osBuild = GetSysCtlItem("kern.osversion");
    osDetails = GetSysCtlItem("kern.version");
    // The probes answer only yes or no, so these three flags become 0 or 1, and a missing tool
    // reads as 0 rather than "no answer".
    firewall = MacOSDevice::IsFirewallEnabled() ? 1 : 0;
    diskEncryption = MacOSDevice::IsFileVaultEnabled() ? 1 : 0;
    unappliedSecurityPatches = MacOSDevice::IsSecurityUpdateAvailable() ? 1 : 0;

    systemType = GetSysCtlItem("machdep.cpu.brand_string");
    processor = X64;
    const std::string arm64 = GetSysCtlItem("hw.optional.arm64");
    // Any non-empty answer counts, whatever its value. The second test needs osDetails, so
    // kern.version must be read before this point.
    if (!arm64.empty() || osDetails.find("ARM64") != std::string::npos)
        processor = ARM64;
    // Eight physical cores give "# cpus = 8"; a failed read gives "# cpus = 0".
    processorDetails = "# cpus = " + std::to_string(GetSysCtlItemAsInt("hw.physicalcpu"));
    model = GetSysCtlItem("hw.model");
    hostname = GetSysCtlItem("kern.hostname");
}
