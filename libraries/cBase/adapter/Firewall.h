#pragma once
// The packet filter of the daemon: every rule of the system lives in one pf anchor,
// "com.apple/tavoria", which is always reloaded as a whole from a rules file that this class
// owns (one pf rule per line). That file lies in a root-only folder (rootRulesDir); a copy is
// written to "~/.tavoria/port-filter-conf" for the user to see, but never read back, since the
// user can write there. Gateway services publish LAN
// services to VPN peers through it (port redirection and address translation); it can also open
// or block ports on an interface. It switches pf and IP forwarding on for the life of the daemon
// and gives pf (and IP forwarding) back the state they had when the daemon started.
//
// A class of static functions and data; it has no instances. The pf commands run as child
// processes without a shell (OsUtils::System, POpen). Only IP forwarding and the start-up pair
// Init and Enable are serialised (commandMutex); the rule operations read, change and rewrite
// the rules file without a lock of their own, so callers change rules from one thread at a time.

#include <map>
#include <string>
#include <vector>

#include "AddressBlock.h"
#include "IPAddr.h"
#include "Mutex.h"
#include "PortPairList.h"

class Firewall {
public:
    // The kind of a rule, which decides its place in the rules file.
    enum PFRuleType : int {
        Options = 0,
        Normalization = 1,
        Queueing = 2,
        Translation = 3,  // "nat", "rdr"
        Filtering = 4,    // "pass", "block"
        Unknown = 5,      // anything else: never kept
    };

    // Protocol of a rule; Both is for port forwards only.
    enum Protocol : int {
        TCP = 0,
        UDP = 1,
        Both = 2,
    };

    using RuleMap = std::map<PFRuleType, std::vector<std::string>>;

    // The anchor that holds every rule of the system.
    static constexpr const char* kAnchor = "com.apple/tavoria";
    // Time-out handed to OsUtils::System with every pf and sysctl command.
    static constexpr unsigned int kCommandTimeoutMs = 500;
    // How long IsEnabled waits for each line of "pfctl -s info".
    static constexpr unsigned int kStatusLineWaitMs = 2000;

    // Once per process: records whether pf is enabled (and IP forwarding), creates the marker
    // file when pf is disabled, deletes the rules file and switches IP forwarding on.
    static void Init();
    // Whether "pfctl -s info" reports "Status: Enabled".
    static bool IsEnabled();
    // Switch pf on or off: 0 when the command could be started, -1 when not.
    static int Enable();
    static int Disable();
    // At stop: flushes the anchor and gives pf, the marker file and IP forwarding back the state
    // Init found. Without a prior Init it changes nothing and answers 0.
    static int Reset();
    // Flushes the anchor's filter rules, then its translation rules.
    static void ClearOsxRules();
    // Reloads the anchor from the rules file.
    static void ApplyOsxRules();
    // Empties the rules file and reloads the anchor.
    static void RemoveAllRules();

    // The home directory + "/.tavoria/port-filter-conf".
    static std::string GetPacketFilterFile();
    // The root-only copy of the rules file at path: what is loaded into the anchor, and what the
    // rule operations read.
    static std::string GetRootRulesFile(const std::string& path);
    // Root-only record, beside the root rules, that this home's daemon found pf disabled and
    // has it enabled: it outlives a daemon that is killed, and tells the next one to set pf back.
    static std::string GetRootMarkerFile();
    // Root-only folder of the loaded rules files (made with mode 0700 when missing); tests set
    // their own.
    static std::string rootRulesDir;
    // Appends the rules of the file to the map (kind by kind, in file order); lines of kind
    // Unknown are dropped. A missing file adds nothing.
    static void LoadPacketFilterRules(const std::string& path, RuleMap& rules);
    // Writes the rules, kind by kind in ascending order, one per line, each ended by a line
    // feed. The file is replaced atomically and is owned by the writer (root) with mode 0600.
    static void SavePacketFilterRules(const std::string& path, const RuleMap& rules);
    // The rules of path from its root copy; written to the root copy and to path.
    static void LoadOwnRules(const std::string& path, RuleMap& rules);
    static void SaveOwnRules(const std::string& path, const RuleMap& rules);
    static PFRuleType GetPFRuleType(const std::string& rule);
    static std::string GetPFRuleTypeStr(PFRuleType type);
    // Adds one rule (unless its kind is Unknown or its text is already in the file) and reloads.
    static void AddPortFilterRule(const std::string& path, const std::string& rule);
    // Removes one rule and reloads; when no "rdr" rule is left, the file is emptied entirely.
    // A rule that is not in the file changes nothing.
    static void RemovePortFilterRule(const std::string& path, const std::string& rule);

    // Redirects the ports of the VPN interface to the target, pair by pair (TCP before UDP for
    // Both). Dropped unless both lists are non-empty and congruent and the process runs as root.
    // The last flag (the service's VPN-only setting) has no effect.
    static void CreatePortForward(const std::string& vpnIf, const PortPairList& sourcePorts,
                                  tav::IPAddr target, const PortPairList& targetPorts,
                                  Protocol protocol, bool vpnOnly);
    static void DeletePortForward(const std::string& vpnIf, const PortPairList& sourcePorts,
                                  tav::IPAddr target, const PortPairList& targetPorts,
                                  Protocol protocol, bool vpnOnly);
    // Translates the addresses of the VPN network to the LAN interface's address.
    static void CreatePortFilterNat(const std::string& vpnIf, const std::string& lanIf);
    static void RemovePortFilterNat(const std::string& vpnIf, const std::string& lanIf);

    // "pass in on IF proto tcp|udp from A|any to any port { P } keep state"; empty for an empty
    // port list or a protocol other than TCP and UDP.
    static std::string GetOpenPortRule(const std::string& ifName, const tav::IPAddr& source,
                                       const PortPairList& ports, Protocol protocol);
    static void AddOpenPortRule(const std::string& ifName, const AddressBlock& source,
                                const PortPairList& ports, Protocol protocol);
    static void RemoveOpenPortRule(const std::string& ifName, const AddressBlock& source,
                                   const PortPairList& ports, Protocol protocol);
    // Blocks new TCP connections and UDP on the interface, passing ICMP. The protocol has no
    // effect.
    static void BlockPorts(const std::string& ifName, Protocol protocol);
    static void RemoveBlockPorts(const std::string& ifName);

    // "sysctl net.inet.ip.forwarding=1" / "=0", under commandMutex.
    static void EnableIpForward();
    static void DisableIpForward();
    // The value of net.inet.ip.forwarding (1 = on); -1 when it cannot be read.
    static int GetIpForwardStatus();

    static bool gInited;
    static Mutex gInitedMutex;
    static bool defaultEnabled;
    // IP forwarding as Init found it (-1: unknown, or Init has not run).
    static int defaultIpForward;
    static Mutex commandMutex;

private:
    // The marker file "fw-disabled" beside the rules file.
    static std::string GetDisabledMarkerFile();
    // A path as one argument of a command line, whatever characters it holds.
    static std::string QuoteArg(const std::string& path);
    static std::string PortForwardRule(const std::string& vpnIf, const char* proto,
                                       const std::pair<unsigned short, unsigned short>& source,
                                       const tav::IPAddr& target,
                                       const std::pair<unsigned short, unsigned short>& dest);
};
