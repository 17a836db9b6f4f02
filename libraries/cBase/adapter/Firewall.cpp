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

bool Firewall::gInited = false;
Mutex Firewall::gInitedMutex;
bool Firewall::defaultEnabled = false;
int Firewall::defaultIpForward = -1;
Mutex Firewall::commandMutex;

namespace {

constexpr const char* kRulesFileName = "/port-filter-conf";
constexpr const char* kDisabledMarkerName = "/fw-disabled";
constexpr const char* kStateDir = ".tavoria";
constexpr mode_t kRulesFileMode = 0600;

std::string PairText(const std::pair<unsigned short, unsigned short>& pair) {
    return std::to_string(pair.first) + ":" + std::to_string(pair.second);
}

// Writes the whole text to the descriptor; false on any failure.
bool WriteAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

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
    if (!defaultEnabled) {
        OsUtils::System("touch " + QuoteArg(GetDisabledMarkerFile()), false, kCommandTimeoutMs);
    }
    ::unlink(GetPacketFilterFile().c_str());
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
        result = OsUtils::System("rm " + QuoteArg(GetDisabledMarkerFile()), false, kCommandTimeoutMs);
    }
    if (defaultIpForward == 0) DisableIpForward();
    return result;
}

void Firewall::ClearOsxRules() {
    OsUtils::System(std::string("pfctl -a ") + kAnchor + " -F rules", true, kCommandTimeoutMs);
    OsUtils::System(std::string("pfctl -a ") + kAnchor + " -F nat", true, kCommandTimeoutMs);
}

void Firewall::ApplyOsxRules() {
    OsUtils::System(std::string("pfctl -a ") + kAnchor + " -f " + QuoteArg(GetPacketFilterFile()),
                    true, kCommandTimeoutMs);
}

void Firewall::RemoveAllRules() {
    SavePacketFilterRules(GetPacketFilterFile(), RuleMap());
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
    if (!OsUtils::FileExists(path)) return;
    std::ifstream in(path);
    if (!in) {
        logger.Write(Log::INFO, "Firewall::LoadPacketFilterRules: Failed to open rule file %s", path.c_str());
        return;
    }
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
    // The file is loaded by root: it stays root's (mode 0600), and it is written beside its
    // place and renamed onto it, so a link planted at either name is replaced, never followed.
    const std::string temp = path + ".tmp";
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRulesFileMode);
    if (fd < 0) {
        logger.Write(Log::ERR, "Firewall::SavePacketFilterRules: Failed to open rule file %s", path.c_str());
        return;
    }
    bool ok = ::fchmod(fd, kRulesFileMode) == 0 && WriteAll(fd, text);
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        logger.Write(Log::ERR, "Firewall::SavePacketFilterRules: Failed to write rule file %s", path.c_str());
        ::unlink(temp.c_str());
    }
}

void Firewall::AddPortFilterRule(const std::string& path, const std::string& rule) {
    RuleMap rules;
    LoadPacketFilterRules(path, rules);
    const PFRuleType type = GetPFRuleType(rule);
    if (type == Unknown) return;
    for (const auto& [kind, list] : rules) {
        for (const auto& existing : list) {
            if (existing == rule) return;
        }
    }
    rules[type].push_back(rule);
    SavePacketFilterRules(path, rules);
    ApplyOsxRules();
}

void Firewall::RemovePortFilterRule(const std::string& path, const std::string& rule) {
    RuleMap rules;
    LoadPacketFilterRules(path, rules);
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
    SavePacketFilterRules(path, kept);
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
