#include "Firewall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "BaseOsUtils.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "POpen.h"
#include "SysCtl.h"
#include "UserTree.h"

bool Firewall::gInited = false;
Mutex Firewall::gInitedMutex;
bool Firewall::defaultEnabled = false;
int Firewall::defaultIpForward = -1;
Mutex Firewall::commandMutex;
std::string Firewall::rootRulesDir = "/run/tavoria";

namespace {

constexpr const char* kRulesFileName = "/port-filter-conf";
constexpr const char* kDisabledMarkerName = "/fw-disabled";
constexpr const char* kStateDir = ".tavoria";
constexpr mode_t kRulesFileMode = 0600;
constexpr mode_t kMarkerFileMode = 0644;

std::string PairText(const std::pair<unsigned short, unsigned short>& pair) {
    return std::to_string(pair.first) + ":" + std::to_string(pair.second);
}


}  // namespace

namespace {

// A file of the root-only folder named after a path of the user's folder.
std::string RootFileFor(const char* prefix, const std::string& path) {
    unsigned long long h = 1469598103934665603ull;
    for (unsigned char c : path) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char name[64];
    std::snprintf(name, sizeof name, "/%s.%016llx", prefix, h);
    return Firewall::rootRulesDir + name;
}

}  // namespace

std::string Firewall::GetRootRulesFile(const std::string& path) {
    // One root copy per rules file, named after the file's path.
    return RootFileFor("port-filter-conf", path);
}

std::string Firewall::GetRootMarkerFile() { return RootFileFor("fw-disabled", GetDisabledMarkerFile()); }

void Firewall::LoadOwnRules(const std::string& path, RuleMap& rules) {
    // Only the root copy says what the filter holds: the file in the user's folder is the
    // user's to change, so it is written for them but never read back.
    LoadPacketFilterRules(GetRootRulesFile(path), rules);
}

void Firewall::SaveOwnRules(const std::string& path, const RuleMap& rules) {
    if (!UserTree::MakeDirs(rootRulesDir, 0700, 0, 0))
        logger.Write(Log::ERR, "Firewall::SavePacketFilterRules: Failed to make folder %s", rootRulesDir.c_str());
    SavePacketFilterRules(GetRootRulesFile(path), rules);
    SavePacketFilterRules(path, rules);
}

std::string Firewall::GetPacketFilterFile() {
    return OsUtils::GetMyHome() + "/" + kStateDir + kRulesFileName;
}

std::string Firewall::GetDisabledMarkerFile() {
    return OsUtils::GetMyHome() + "/" + kStateDir + kDisabledMarkerName;
}

std::string Firewall::QuoteArg(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == ' ' || c == '"' || c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

void Firewall::Init() {
    MutexLocker lock(&gInitedMutex);
    if (gInited) return;
    gInited = true;
    defaultEnabled = IsEnabled();
    // A daemon of this home that found pf off and did not live to set it back (killed) left its
    // root-only record: pf is on only because of it, and goes off again at this daemon's stop.
    // The user's marker cannot tell this: anyone who can write the folder could have made it.
    struct stat st {};
    if (defaultEnabled && UserTree::Stat(GetRootMarkerFile(), st) && S_ISREG(st.st_mode)) {
        logger.Write(Log::WARNING, "Firewall::Init: pf was left enabled by a daemon that did not stop; "
                     "it is disabled again at stop");
        defaultEnabled = false;
    }
    if (!defaultEnabled) {
        if (!UserTree::MakeDirs(rootRulesDir, 0700, 0, 0) || !UserTree::WriteFile(GetRootMarkerFile(), "", 0600, 0, 0))
            logger.Write(Log::ERR, "Firewall::Init: cannot make %s", GetRootMarkerFile().c_str());
        // Made here rather than by "touch": the folder is the user's, and a link planted at the
        // marker's name (or above it) must not make root create a file elsewhere.
        UserTree::Fd marker = UserTree::OpenFile(GetDisabledMarkerFile(), O_WRONLY | O_CREAT, kMarkerFileMode);
        if (!marker.Ok())
            logger.Write(Log::ERR, "Firewall::Init: cannot make %s", GetDisabledMarkerFile().c_str());
    }
    UserTree::Unlink(GetPacketFilterFile());
    UserTree::Unlink(GetRootRulesFile(GetPacketFilterFile()));
    // Recorded so that Reset can give forwarding back as it found it: a stopped daemon must not
    // leave the machine routing between its interfaces.
    defaultIpForward = GetIpForwardStatus();
    EnableIpForward();
}

bool Firewall::IsEnabled() {
    POpen pfctl("pfctl -s info", POpen::ModeReadData, true);
    std::string line;
    const bool enabled =
        pfctl.Expect("Status: Enabled", "Status: Disabled", line, kStatusLineWaitMs) == POpen::ErrSuccess;
    std::string next;
    pfctl.GetLine(next, kStatusLineWaitMs);
    return enabled;
}

int Firewall::Enable() { return OsUtils::System("pfctl -e", true, kCommandTimeoutMs); }

int Firewall::Disable() { return OsUtils::System("pfctl -d", true, kCommandTimeoutMs); }

int Firewall::Reset() {
    {
        // Without Init nothing was recorded: disabling pf on a guess would switch off the
        // machine's own filter, so the firewall is left as it is.
        MutexLocker lock(&gInitedMutex);
        if (!gInited) return 0;
    }
    ClearOsxRules();
    int result;
    if (defaultEnabled) {
        result = Enable();
    } else {
        Disable();
        UserTree::Unlink(GetDisabledMarkerFile());
        UserTree::Unlink(GetRootMarkerFile());
        result = 0;
    }
    if (defaultIpForward == 0) DisableIpForward();
    return result;
}

void Firewall::ClearOsxRules() {
    OsUtils::System(std::string("pfctl -a ") + kAnchor + " -F rules", true, kCommandTimeoutMs);
    OsUtils::System(std::string("pfctl -a ") + kAnchor + " -F nat", true, kCommandTimeoutMs);
}

void Firewall::ApplyOsxRules() {
    // Loaded from the root copy, which only this process writes.
    const std::string own = GetRootRulesFile(GetPacketFilterFile());
    struct stat st {};
    if (!UserTree::Stat(own, st)) {
        UserTree::MakeDirs(rootRulesDir, 0700, 0, 0);
        SavePacketFilterRules(own, RuleMap());
    }
    OsUtils::System(std::string("pfctl -a ") + kAnchor + " -f " + QuoteArg(own), true, kCommandTimeoutMs);
}

void Firewall::RemoveAllRules() {
    SaveOwnRules(GetPacketFilterFile(), RuleMap());
    ApplyOsxRules();
}

Firewall::PFRuleType Firewall::GetPFRuleType(const std::string& rule) {
    const std::string word = rule.substr(0, rule.find(' '));
    if (word == "block" || word == "pass") return Filtering;
    if (word == "nat" || word == "rdr") return Translation;
    return Unknown;
}

std::string Firewall::GetPFRuleTypeStr(PFRuleType type) {
    switch (type) {
        case Options: return "Options";
        case Normalization: return "Normalization";
        case Queueing: return "Queueing";
        case Translation: return "Translation";
        case Filtering: return "Filtering";
        default: return "Unknown";
    }
}

void Firewall::LoadPacketFilterRules(const std::string& path, RuleMap& rules) {
    struct stat st {};
    if (!UserTree::Stat(path, st)) return;
    std::string text;
    if (!UserTree::ReadFile(path, text)) {
        logger.Write(Log::INFO, "Firewall::LoadPacketFilterRules: Failed to open rule file %s", path.c_str());
        return;
    }
    std::istringstream in(text);
    // Whole lines, however long: a long open-ports rule is kept intact rather than cut into
    // pieces, and reading always ends at the end of the file.
    std::string line;
    while (std::getline(in, line)) {
        const PFRuleType type = GetPFRuleType(line);
        if (type != Unknown) rules[type].push_back(line);
    }
}

void Firewall::SavePacketFilterRules(const std::string& path, const RuleMap& rules) {
    std::string text;
    for (const auto& [type, list] : rules) {  // the map orders the kinds ascending
        for (const auto& rule : list) text += rule + "\n";
    }
    // Root's (mode 0600), written beside its place and renamed onto it through UserTree, so a
    // link planted at its name or above it is never followed.
    if (!UserTree::WriteFile(path, text, kRulesFileMode, 0, 0))
        logger.Write(Log::ERR, "Firewall::SavePacketFilterRules: Failed to open rule file %s", path.c_str());
}

void Firewall::AddPortFilterRule(const std::string& path, const std::string& rule) {
    RuleMap rules;
    LoadOwnRules(path, rules);
    const PFRuleType type = GetPFRuleType(rule);
    if (type == Unknown) return;
    for (const auto& [kind, list] : rules) {
        for (const auto& existing : list) {
            if (existing == rule) return;
        }
    }
    rules[type].push_back(rule);
    SaveOwnRules(path, rules);
    ApplyOsxRules();
}

void Firewall::RemovePortFilterRule(const std::string& path, const std::string& rule) {
    RuleMap rules;
    LoadOwnRules(path, rules);
    RuleMap kept;
    bool found = false;
    int redirects = 0;
    for (const auto& [kind, list] : rules) {
        for (const auto& existing : list) {
            if (existing == rule) {
                found = true;
                continue;
            }
            if (existing.rfind("rdr", 0) == 0) ++redirects;
            kept[kind].push_back(existing);
        }
    }
    // The translation rules serve the port forwards: they go with the last of them.
    if (redirects == 0) kept.clear();
    if (!found) return;
    SaveOwnRules(path, kept);
    ApplyOsxRules();
}

std::string Firewall::PortForwardRule(const std::string& vpnIf, const char* proto,
                                      const std::pair<unsigned short, unsigned short>& source,
                                      const tav::IPAddr& target,
                                      const std::pair<unsigned short, unsigned short>& dest) {
    return "rdr on " + vpnIf + " proto " + proto + " from " + vpnIf + ":network to " + vpnIf +
           " port " + PairText(source) + " -> " + target.GetStr() + " port " + PairText(dest);
}

void Firewall::CreatePortForward(const std::string& vpnIf, const PortPairList& sourcePorts,
                                 tav::IPAddr target, const PortPairList& targetPorts,
                                 Protocol protocol, bool /*vpnOnly*/) {
    if (sourcePorts.empty() || targetPorts.empty() ||
        !BaseOsUtils::CongruentPortLists(sourcePorts, targetPorts) || ::geteuid() != 0) {
        return;
    }
    EnableIpForward();
    const std::string path = GetPacketFilterFile();
    for (size_t k = 0; k < sourcePorts.size(); ++k) {
        if (protocol == TCP || protocol == Both) {
            AddPortFilterRule(path, PortForwardRule(vpnIf, "tcp", sourcePorts[k], target, targetPorts[k]));
        }
        if (protocol == UDP || protocol == Both) {
            AddPortFilterRule(path, PortForwardRule(vpnIf, "udp", sourcePorts[k], target, targetPorts[k]));
        }
    }
    ApplyOsxRules();
}

void Firewall::DeletePortForward(const std::string& vpnIf, const PortPairList& sourcePorts,
                                 tav::IPAddr target, const PortPairList& targetPorts,
                                 Protocol protocol, bool /*vpnOnly*/) {
    if (sourcePorts.empty() || targetPorts.empty() ||
        !BaseOsUtils::CongruentPortLists(sourcePorts, targetPorts) || ::geteuid() != 0) {
        return;
    }
    const std::string path = GetPacketFilterFile();
    for (size_t k = 0; k < sourcePorts.size(); ++k) {
        if (protocol == TCP || protocol == Both) {
            RemovePortFilterRule(path, PortForwardRule(vpnIf, "tcp", sourcePorts[k], target, targetPorts[k]));
        }
        if (protocol == UDP || protocol == Both) {
            RemovePortFilterRule(path, PortForwardRule(vpnIf, "udp", sourcePorts[k], target, targetPorts[k]));
        }
    }
    ApplyOsxRules();
}

void Firewall::CreatePortFilterNat(const std::string& vpnIf, const std::string& lanIf) {
    AddPortFilterRule(GetPacketFilterFile(),
                      "nat on " + lanIf + " from " + vpnIf + ":network to any -> (" + lanIf + ")");
}

void Firewall::RemovePortFilterNat(const std::string& vpnIf, const std::string& lanIf) {
    RemovePortFilterRule(GetPacketFilterFile(),
                         "nat on " + lanIf + " from " + vpnIf + ":network to any -> (" + lanIf + ")");
}

std::string Firewall::GetOpenPortRule(const std::string& ifName, const tav::IPAddr& source,
                                      const PortPairList& ports, Protocol protocol) {
    if (ports.empty()) return {};
    const char* proto = nullptr;
    if (protocol == TCP) {
        proto = "tcp";
    } else if (protocol == UDP) {
        proto = "udp";
    } else {
        logger.Write(Log::INFO, "Firewall::AddOpenPort: Protocol %d not supported.", static_cast<int>(protocol));
        return {};
    }
    std::ostringstream list;
    list << ports;
    std::string portText = list.str();
    for (char& c : portText) {
        if (c == '-') c = ':';
    }
    const std::string from = source.IsValid() ? " from " + source.GetStr() : " from any";
    return "pass in on " + ifName + " proto " + proto + from + " to any port { " + portText + " } keep state";
}

void Firewall::AddOpenPortRule(const std::string& ifName, const AddressBlock& source,
                               const PortPairList& ports, Protocol protocol) {
    if (ports.empty()) return;
    const std::string rule = GetOpenPortRule(ifName, source.mAddress, ports, protocol);
    if (rule.empty()) {
        logger.Write(Log::ERR, "Firewall::AddOpenPortRule:: GetOpenPortRule failed.");
        return;
    }
    AddPortFilterRule(GetPacketFilterFile(), rule);
}

void Firewall::RemoveOpenPortRule(const std::string& ifName, const AddressBlock& source,
                                  const PortPairList& ports, Protocol protocol) {
    const std::string rule = GetOpenPortRule(ifName, source.mAddress, ports, protocol);
    if (rule.empty()) {
        logger.Write(Log::INFO, "Firewall::RemoveOpenPortRule:: GetOpenPortRule failed.");
        return;
    }
    RemovePortFilterRule(GetPacketFilterFile(), rule);
}

void Firewall::BlockPorts(const std::string& ifName, Protocol /*protocol*/) {
    const std::string path = GetPacketFilterFile();
    AddPortFilterRule(path, "block in on " + ifName + " proto tcp flags S/SA ");
    AddPortFilterRule(path, "block in on " + ifName + " proto udp ");
    AddPortFilterRule(path, "pass in on " + ifName + " proto icmp to any");
}

void Firewall::RemoveBlockPorts(const std::string& /*ifName*/) {}

void Firewall::EnableIpForward() {
    MutexLocker lock(&commandMutex);
    OsUtils::System("sysctl net.inet.ip.forwarding=1", true, kCommandTimeoutMs);
}

void Firewall::DisableIpForward() {
    MutexLocker lock(&commandMutex);
    OsUtils::System("sysctl net.inet.ip.forwarding=0", true, kCommandTimeoutMs);
}

int Firewall::GetIpForwardStatus() {
    int value = 0;
    size_t size = sizeof value;
    if (platform::SysCtlByName("net.inet.ip.forwarding", &value, &size) != 0 || size != sizeof value) {
        logger.Write(Log::ERR, "Firewall::GetIpForwardStatus: cannot read net.inet.ip.forwarding");
        return -1;
    }
    return value;
}
