// The service lookup of IpDestination: the settings entry DefaultSrvLocations and DNS SRV
// records through the stub resolver.

#include <algorithm>

#include "BaseOsUtils.h"
#include "BaseThread.h"
#include "DnsResolver.h"
#include "IpDestination.h"
#include "Log.h"

namespace {

// "_tcp" or "_udp"; null for any other protocol, after the warning.
const char* ProtocolText(uint8_t protocol) {
    if (protocol == IpDestination::kProtocolTcp)
        return "_tcp";
    if (protocol == IpDestination::kProtocolUdp)
        return "_udp";
    logger.Write(Log::WARNING, "IpDestination::Lookup - Unsupported protocol: %d\n.", protocol);
    return nullptr;
}

std::string EntryKey(const std::string& domain, const std::string& service, const char* protocol) {
    return std::string(IpDestination::kSrvLocationsKey) + domain + "\\_" + service + "." + protocol;
}

uint16_t DefaultPort(const std::string& service) {
    return service == IpDestination::kRelayService ? IpDestination::kRelayServicePort
                                                   : IpDestination::kDefaultServicePort;
}

// "connect." before a domain of three labels, or of four whose first is "signer."; "" else.
std::string DerivedName(const std::string& domain) {
    static const std::string kSigner = "signer.";
    size_t dots = static_cast<size_t>(std::count(domain.begin(), domain.end(), '.'));
    if (!domain.empty() && domain.back() == '.')
        --dots;
    if (dots == 2)
        return "connect." + domain;
    if (dots == 3 && domain.compare(0, kSigner.size(), kSigner) == 0)
        return "connect." + domain.substr(kSigner.size());
    return "";
}

}  // namespace

void IpDestination::Lookup(std::vector<IpDestination>& out, const std::string& domain,
                           const std::string& service, uint8_t protocol, bool wait) {
    _LookupAlt(out, domain, service, protocol);
    std::vector<IpDestination> answers;
    _Lookup(answers, domain, service, protocol);
    out.insert(out.end(), answers.begin(), answers.end());
    unsigned int pause = kLookupFirstPauseMs;
    while (wait && out.empty()) {
        BaseThread::ThreadSleep(pause);
        _Lookup(out, domain, service, protocol);
        pause = std::min(pause * kLookupPauseFactor, kLookupMaxPauseMs);
    }
}

void IpDestination::_LookupAlt(std::vector<IpDestination>& out, const std::string& domain,
                               const std::string& service, uint8_t protocol) {
    out.clear();
    const char* protocolText = ProtocolText(protocol);
    if (protocolText == nullptr)
        return;
    const std::string key = EntryKey(domain, service, protocolText);
    std::string& hKey = BaseOsUtils::GetDefaultHKey();
    std::string name;
    BaseOsUtils::GetRegistryString(hKey, key, "Name", name, "");
    if (name.empty() && (service == kConnectService || service == kRelayService)) {
        name = DerivedName(domain);
        if (!name.empty())
            SaveServiceLookup(name, DefaultPort(service), domain, service, protocol);
    }
    if (name.empty())
        return;
    unsigned int port = 0;
    BaseOsUtils::GetRegistryULong(hKey, key, "Port", port, DefaultPort(service));
    // 0 switches the entry off; a value that is no port cannot be used either.
    if (port == 0 || port > 0xFFFF)
        return;
    tav::IPAddr address;
    BaseOsUtils::GetHostByName(name, address);
    if (address.IsValid())
        out.emplace_back(address, static_cast<uint16_t>(port), protocol, name);
}

void IpDestination::_Lookup(std::vector<IpDestination>& out, const std::string& domain,
                            const std::string& service, uint8_t protocol) {
    out.clear();
    const char* protocolText = ProtocolText(protocol);
    if (protocolText == nullptr)
        return;
    const std::string queryName = "_" + service + "." + protocolText + "." + domain;
    DnsResolver resolver;
    DnsReply reply;
    if (resolver.ResQuery(queryName.c_str(), DnsQuery::kClassIn, QueryAnswer::kTypeSrv, reply) < 0)
        return;
    std::vector<QueryAnswer> answers;
    reply.GetAnswer(queryName, answers);
    // Other records of the same owner (a CNAME, an MX) carry no target and port: saving one of
    // them would store an empty name with port 0 and switch the entry off.
    std::erase_if(answers, [](const QueryAnswer& a) { return a.mType != QueryAnswer::kTypeSrv; });
    if (answers.empty())
        return;
    SaveServiceLookup(answers[0].mServiceInfo.sTarget, answers[0].mServiceInfo.sPort, domain, service, protocol);
    // Priority and weight are not used: the reply's order is the order of preference.
    for (const auto& answer : answers) {
        const std::string& target = answer.mServiceInfo.sTarget;
        tav::IPAddr address;
        address.Put(target);
        if (!address.IsValid())
            BaseOsUtils::GetHostByName(target, address);
        if (address.IsValid())
            out.emplace_back(address, answer.mServiceInfo.sPort, protocol, target);
    }
}

void IpDestination::SaveServiceLookup(const std::string& name, uint16_t port, const std::string& domain,
                                      const std::string& service, uint8_t protocol) {
    const char* protocolText = ProtocolText(protocol);
    if (protocolText == nullptr)
        return;
    const std::string key = EntryKey(domain, service, protocolText);
    BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), key, "Name", name);
    BaseOsUtils::SetRegistryULong(BaseOsUtils::GetDefaultHKey(), key, "Port", port);
}
