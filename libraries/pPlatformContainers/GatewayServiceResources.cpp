// The resources a server product publishes, turned into gateway services, and the groups of
// services that one resource makes, added and removed together.

#include "GatewayService.h"

#include "Log.h"
#include "RegistryRequest.h"
#include "ResourceGroupHost.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <vector>

namespace {

// Turns parsed resource replies into GatewayService entries, and adds or removes such entries by
// group through a host that is set from outside. The two array conversions hand each parsed
// resource to ConvertSingleResource, which builds one service per usable access port, or a single
// one for a proxy. Each service carries the resource's name in mResourceGroup, and
// RemoveResourceGroup later finds the members of a group by it. SetResourceGroupHost has to run
// before groups are added or removed or an identity is looked up, since these return false without
// a host; the conversions do not need one.
std::atomic<ResourceGroupHost*> sResourceHost{nullptr};

// The resource's name with its id and "proxy" or a port, cut at 511 bytes like the fixed buffer
// the names were always formatted into.
std::string ProxyName(const std::string& name, unsigned id) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%s-%u-proxy", name.c_str(), id);
    return buffer;
}

// Resource web with id 7 and port 443 becomes web-7-443. As long as the cut does not reach them,
// the id keeps two resources of one name apart and the port keeps the services of one resource
// apart.
std::string PortName(const std::string& name, unsigned id, int port) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%s-%u-%d", name.c_str(), id, port);
    return buffer;
}

// Zero passes as well: ConvertSingleResource takes a mapped port of 0 to mean the target port.
bool IsPortNumber(int32_t port) { return port >= 0 && port <= 65535; }

// True for an empty array or when at least one element was parsed, so a bad element does not spoil
// the others; false when array is no JSON array or none of its elements could be used. Because add
// is a plain function pointer, callers name Map explicitly, which lets their captureless lambda
// convert to it.
template <class Map>
bool ConvertAll(const char* caller, const SecureName& identity, const cJSON* array, Map& out,
                void (*add)(const SecureName&, const ResourceData&, Map&)) {
    if (!cJSON_IsArray(array))
        return false;
    bool result = cJSON_GetArraySize(array) == 0;
    const cJSON* element = nullptr;
    cJSON_ArrayForEach(element, array) {
        if (!cJSON_IsObject(element))
            continue;
        ResourceData resource;
        std::string text;
        if (!RegistryRequest::ParseResourceReply(identity, element, text, resource))
            continue;
        logger.Write(Log::DEBUG1, "%s - Parsed ResourceReply for [%s]", caller, resource.name.c_str());
        add(identity, resource, out);
        result = true;
    }
    return result;
}

}  // namespace

// The pointer is stored, not owned. A call that is already running keeps the host it loaded, so
// the host must outlive such calls even after null is set here.
void GatewayService::SetResourceGroupHost(ResourceGroupHost* host) { sResourceHost = host; }

DomainName GatewayService::AccessPattern(const std::string& entry) {
    std::vector<DomainName> labels;
    DomainName(entry).SplitName(labels);
    switch (labels.size()) {
    case 1:
        return DomainName("*.*." + entry);
    case 2:
        return DomainName("*." + entry);
    case 3:
        return DomainName(entry);
    case 4:
        return DomainName(entry.substr(entry.find('.') + 1));
    default:
        return DomainName();
    }
}

// Adds to map without clearing it, and returns true even when every access port was left out and
// nothing was added.
bool GatewayService::ConvertSingleResource(const SecureName& /*identity*/, const ResourceData& resource,
                                           NamedServiceMap& map) {
    std::set<DomainName> patterns;
    for (const std::string& entry : resource.acl)
        patterns.insert(AccessPattern(entry));
    tav::IPAddr target;
    target.Put(resource.targetip);
    auto fill = [&](GatewayService& s, const std::string& name) {
        s.mServiceName = name;
        s.mServiceType = resource.scheme;
        s.mTargetIp = resource.targetip;
        s.mTargetIPAddr = target;
        s.mResourceModified = resource.modified;
        s.mResourceDomain = resource.domain;
        s.mResourceDescription = resource.description;
        s.mIsResouce = true;
        s.mResourceGroup = resource.name;
        s.mResourceId = resource.id;
        s.mAllowAll = false;
        s.AddOwner(resource.owner);
        s.mDomains = patterns;
        // map[name] may return an entry that was filled before, so the lists are emptied to keep
        // ports of an earlier fill from staying behind.
        s.mMappedTcpPorts.clear();
        s.mTargetTcpPorts.clear();
        s.mMappedUdpPorts.clear();
        s.mTargetUdpPorts.clear();
    };
    // A proxy gets one service without ports: resource.ports is not looked at, and the port lists
    // stay as fill emptied them.
    if (resource.scheme == "proxy") {
        const std::string name = ProxyName(resource.name, resource.id);
        GatewayService& s = map[name];
        fill(s, name);
        s.mPortDescription = "proxy";
        s.mVpnOnly = true;
        return true;
    }
    for (const ResourceData::AccessPort& port : resource.ports) {
        // A number that is no port would wrap to a different port: such an access port is left out.
        if (!IsPortNumber(port.port) || !IsPortNumber(port.mappedPort)) {
            logger.Write(Log::ERR, "GatewayService::ConvertSingleResource - Resource [%s] has no valid port [%d:%d]",
                         resource.name.c_str(), port.port, port.mappedPort);
            continue;
        }
        logger.Write(Log::DEBUG1, "GatewayService::ConvertSingleResource - Converting Resource [%s] to GatewayService on port [%d]",
                     resource.name.c_str(), port.port);
        const std::string name = PortName(resource.name, resource.id, port.port);
        GatewayService& s = map[name];
        fill(s, name);
        s.mPortDescription = port.description;
        // Either the ssh scheme or target port 22 is enough to clear the flag; the mapped port
        // plays no part in this.
        s.mVpnOnly = !(resource.scheme == "ssh" || port.port == 22);
        const auto target16 = static_cast<unsigned short>(port.port);
        // The range check above keeps both casts from wrapping; 65558 would otherwise become 22.
        // Target 8080 with mapped port 80 is mapped as 80, and with mapped port 0 as 8080.
        const auto mapped16 = port.mappedPort >= 1 ? static_cast<unsigned short>(port.mappedPort) : target16;
        const PortPairList targetList{{target16, target16}};
        const PortPairList mappedList{{mapped16, mapped16}};
        // Any protocol text other than exactly "tcp" is handled as UDP.
        if (port.protocol == "tcp") {
            s.mMappedTcpPorts = mappedList;
            s.mTargetTcpPorts = targetList;
        } else {
            s.mMappedUdpPorts = mappedList;
            s.mTargetUdpPorts = targetList;
        }
    }
    return true;
}

// Each resource is converted into a map of its own, so that its services can be stored as one set
// under the resource's name. A resource without a usable port still gets an entry, with an empty
// set.
bool GatewayService::ConvertAllResourcesAsResourceGroupMap(const SecureName& identity, const cJSON* array,
                                                           ResourceGroupMap& map) {
    logger.Write(Log::INFO, "GatewayService::ConvertAllResourcesAsResourceGroupMap - ConvertAllResources called for [%s]",
                 identity.GetLowerCase().c_str());
    return ConvertAll<ResourceGroupMap>(
        "GatewayService::ConvertAllResourcesAsMap", identity, array, map,
        [](const SecureName& id, const ResourceData& resource, ResourceGroupMap& out) {
            NamedServiceMap services;
            ConvertSingleResource(id, resource, services);
            std::set<GatewayService> group;
            for (auto& [name, service] : services)
                group.insert(service);
            out.emplace(resource.name, std::move(group));  // the first resource of a name keeps it
        });
}

// Here the resources share one flat map, keyed by service name instead of resource name.
bool GatewayService::ConvertAllResourcesAsNamedMap(const SecureName& identity, const cJSON* array,
                                                   NamedServiceMap& map) {
    logger.Write(Log::DEBUG1, "GatewayService::ConvertAllResourcesAsNamedMap - ConvertAllResources called for [%s]",
                 identity.GetLowerCase().c_str());
    return ConvertAll<NamedServiceMap>("GatewayService::ConvertAllResourcesAsNamedMap", identity, array, map,
                                       [](const SecureName& id, const ResourceData& resource, NamedServiceMap& out) {
                                           ConvertSingleResource(id, resource, out);
                                       });
}

// The first service the host refuses makes the ones added before it go again. If only the closing
// report fails, the result is false too, but the services stay added, so false alone does not tell
// a caller which state is left.
bool GatewayService::AddResourceGroup(const std::set<GatewayService>& services, const std::string& group,
                                      const SecureName& identity) {
    logger.Write(Log::DEBUG1, "GatewayService::AddResourceGroup - Called for [%s]", group.c_str());
    ResourceGroupHost* host = sResourceHost;
    const std::string id = identity;
    std::vector<std::string> added;
    for (const GatewayService& service : services) {
        if (host == nullptr || !host->AddGatewayService(service, identity)) {
            logger.Write(Log::ERR, "GatewayService::AddResourceGroup[%s] - [%s] Error adding gateway service [%s]",
                         id.c_str(), group.c_str(), service.mServiceName.c_str());
            // A null host ends here at the first service, when nothing has been added yet, so the
            // rollback below runs only with a host that is set.
            if (added.empty()) {
                logger.Write(Log::ERR, "GatewayService::AddResourceGroup[%s] - [%s] Nothing to roll back.", id.c_str(),
                             group.c_str());
                return false;
            }
            for (const std::string& name : added) {
                logger.Write(Log::ERR, "GatewayService::AddResourceGroup[%s] - [%s] Rolling back added service [%s]",
                             id.c_str(), group.c_str(), name.c_str());
                host->RemoveGatewayService(name, identity);
            }
            return false;
        }
        // Noted only after the host took the service, so a rollback removes nothing that this call
        // did not add.
        added.push_back(service.mServiceName);
        logger.Write(Log::INFO, "GatewayService::AddResourceGroup[%s] - [%s] Added gateway service [%s].", id.c_str(),
                     group.c_str(), service.mServiceName.c_str());
        for (const DomainName& pattern : service.mDomains)
            host->AddGatewayServiceAccess(service.mServiceName, pattern);
    }
    // A group without services still reaches here: the report is what is left to do.
    return host != nullptr && host->SendUpdateGatewayMsg(identity, UpdateGateway::VERIFY, group);
}

// True only if the removal was reported with UpdateGateway::REMOVE. A run that found no member of
// the group, or only cleaned up services of old identities, returns false. The retry flag changes
// nothing but the log text.
bool GatewayService::RemoveResourceGroup(const std::string& group, const SecureName& identity, bool retry) {
    logger.Write(Log::ERR, "GatewayService::RemoveResourceGroup - Called for [%s]", group.c_str());
    ResourceGroupHost* host = sResourceHost;
    NamedServiceMap snapshot;
    // The loop walks this copy, so removing services through the host does not disturb the
    // iteration.
    GetAllServices(snapshot);
    if (snapshot.empty() || host == nullptr)
        return false;
    bool reported = false;
    for (const auto& [name, service] : snapshot) {
        if (service.mResourceGroup != group)
            continue;
        SecureName chosen = identity;
        bool allMine = true;
        // One owner the host does not know is enough to treat the service as left over: it is
        // removed under that owner's name, skipping both the ownership check and the report below.
        for (const SecureName& owner : service.mOwners) {
            if (!host->IsAnIdentity(owner)) {
                chosen = owner;
                allMine = false;
                logger.Write(Log::ERR,
                             "GatewayService::RemoveResourceGroup - Cleaning up old resource [%s] from an old identity [%s].",
                             name.c_str(), owner.GetLowerCase().c_str());
                break;
            }
        }
        // Where all owners are known, the service is touched only if identity is among them; a
        // service without owners is skipped as well.
        if (allMine && service.mOwners.count(identity) == 0)
            continue;
        // The report is sent once, before the first removal of an own service. If it fails, that
        // service and those after it stay in place for another attempt, while left-over ones met
        // earlier in the loop may already be gone.
        if (allMine && !reported) {
            if (!host->SendUpdateGatewayMsg(identity, UpdateGateway::REMOVE, group)) {
                logger.Write(Log::ERR,
                             "GatewayService::RemoveResourceGroup - Failed to remove resource [%s] on Connect Server. Will "
                             "need to try again. [%s]",
                             group.c_str(), retry ? "true" : "false");
                return false;
            }
            reported = true;
        }
        if (host->RemoveGatewayService(name, chosen))
            logger.Write(Log::EVENT, "GatewayService::RemoveResourceGroup - Removed resource [%s]", group.c_str());
    }
    return reported;
}

// If several identities share the domain, the first in set order wins. The output identity is left
// as it was when the result is false.
bool GatewayService::GetIdentityForService(const DomainName& domain, SecureName& identity) {
    ResourceGroupHost* host = sResourceHost;
    if (host == nullptr)
        return false;
    std::set<SecureName> names;
    host->GetIdentityNames(names);
    for (const SecureName& name : names) {
        if (name.GetDomain() == domain) {
            identity = name;
            return true;
        }
    }
    return false;
}
