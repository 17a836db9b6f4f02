// Gateway service files and blocks: the first byte is the block's format version (9 or less:
// the older layout; 10 and up: the current one), the rest its payload, as a service file that
// a user could have written is loaded. A record that unpacks must pack and unpack again with
// the same name, texts, flags, owners and patterns (port texts are not canonical: the list
// reader keeps some pairs that the writer's text does not give back).

#include <cstddef>
#include <cstdint>

#include "Binary.h"
#include "FuzzSupport.h"
#include "GatewayService.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    Binary block(data + 1, static_cast<unsigned int>(size - 1));
    block.SetVersion(data[0]);
    GatewayService service;
    if (service.UnPack(block))
        return 0;
    (void)GatewayService::IsStorableName(service.mServiceName);
    (void)service.IsAllowed(SecureName("laptop.alice.acme.tv"));
    Binary again;
    service.Pack(again);
    again.SetReadPos(Binary::kHeaderSize);
    GatewayService copy;
    if (copy.UnPack(again) || copy.mOwners != service.mOwners || copy.mDomains != service.mDomains ||
        copy.mServiceName != service.mServiceName || copy.mTargetIp != service.mTargetIp ||
        copy.mAllowAll != service.mAllowAll || copy.mVpnOnly != service.mVpnOnly ||
        copy.mIsResouce != service.mIsResouce || copy.mResourceId != service.mResourceId ||
        copy.mResourceGroup != service.mResourceGroup || copy.mResourceModified != service.mResourceModified ||
        copy.mResourceDomain != service.mResourceDomain || copy.mServiceType != service.mServiceType)
        __builtin_trap();
    return 0;
}
