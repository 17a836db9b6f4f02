// The registry's resource records as the client reads them: one resource object with its access
// ports and name lists, and a list of them turned into gateway services.
//
// Invariants: the status text is "SUCCESS" exactly when the reader succeeds, and "ERROR - "
// followed by the details otherwise; no list gains more elements than the reply has bytes; every
// service made is a resource service of at most 511 bytes of name, carrying its map key as name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "GatewayService.h"
#include "RegistryRequest.h"

#include <cjson/cJSON.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    RegistryRequest::ResourceData resource;
    const bool ok = RegistryRequest::ParseResourceReply(text, resource);
    Check(ok == (resource.statusText == "SUCCESS"));
    if (!ok)
        Check(resource.statusText.rfind("ERROR - ", 0) == 0);
    Check(resource.ports.size() <= size && resource.acl.size() <= size && resource.cnames.size() <= size);

    cJSON* json = cJSON_ParseWithLength(text.data(), text.size());
    GatewayService::NamedServiceMap services;
    GatewayService::ConvertAllResourcesAsNamedMap(SecureName("srv.alice.acme.tcom"), json, services);
    cJSON_Delete(json);
    for (const auto& [name, service] : services)
        Check(name == service.mServiceName && name.size() <= 511 && service.mIsResouce);
    return 0;
}
