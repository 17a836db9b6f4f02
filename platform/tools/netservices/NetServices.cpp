/*
 * Gathers a host's interfaces, addresses, aliases and default routes from the kernel and combines
 * them with two files, the JSON state and the resolver configuration, to answer which DNS servers
 * a service has and to change them. Services() builds the list that Primary() and PrimaryService()
 * match routes against, and ServersInForce() uses that match to choose between the two files.
 * SetConfigured() is the path that writes: it loads the state, may rewrite the resolver file, and
 * saves the state last. No results are cached between calls, so a caller holding a Service or
 * State has a snapshot that later changes do not reach.
 */
#include "NetServices.h"

#include "../../NetlinkSocket.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace netservices {
namespace {

const char* const kStateEnv = "TAV_NETSERVICES_STATE";
const char* const kDefaultState = "/var/lib/tavoria/netservices.json";
const char* const kResolvConf = "/etc/resolv.conf";

// Hashes a fixed prefix plus the interface name, so the same name gives the same id on every run
// without storing it. The prefix is part of the id: changing it changes the id of every interface.
std::string ServiceId(const std::string& iface) {
    const std::string text = "tavoria-network-service:" + iface;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The slicing below needs exactly 32 hex digits, hence the check for 16 digest bytes. On
    // failure the result still has 36 characters, though all zeros and without dashes.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16)
        return std::string(36, '0');
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12; with four dashes that makes 36
    // characters.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

// A file that cannot be opened gives an empty string and ok false, so callers that ignore ok treat
// a missing file like an empty one.
std::string ReadWhole(const char* path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each interface's alias, which the kernel keeps as the link's IFLA_IFALIAS. Asked over
// rtnetlink rather than read from /sys, which shows the namespace it was mounted in.
std::map<std::string, std::string> Aliases() {
    std::map<std::string, std::string> aliases;
    ifinfomsg request{};
    int error = 0;
    platform::Dump(RTM_GETLINK, &request, sizeof request, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            return;
        const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        std::string name, alias;
        // Signed on purpose: RTA_NEXT subtracts the aligned attribute length, which can take the
        // remainder below zero after the last attribute, and RTA_OK then ends the loop.
        int left = static_cast<int>(IFLA_PAYLOAD(h));
        for (const rtattr* at = IFLA_RTA(link); RTA_OK(at, left); at = RTA_NEXT(at, left)) {
            const char* data = static_cast<const char*>(RTA_DATA(at));
            const std::size_t size = RTA_PAYLOAD(at);
            if (at->rta_type == IFLA_IFNAME)
                name.assign(data, strnlen(data, size));
            else if (at->rta_type == IFLA_IFALIAS)
                alias.assign(data, strnlen(data, size));
        }
        if (!name.empty() && !alias.empty())
            aliases[name] = alias;
    }, error);
    return aliases;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Splits without the newline characters and keeps empty lines, but a final newline adds no extra
// entry: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A variable that is set but empty counts as unset.
std::string StatePath() {
    const char* path = std::getenv(kStateEnv);
    return path != nullptr && path[0] != '\0' ? path : kDefaultState;
}

// Fills out from an object whose members are arrays of strings. A null or non-object argument adds
// nothing, and members or items of another type are skipped, so one odd entry does not discard the
// rest.
void ReadLists(const cJSON* object, std::map<std::string, std::vector<std::string>>& out) {
    if (!cJSON_IsObject(object))
        return;
    for (const cJSON* member = object->child; member != nullptr; member = member->next) {
        if (member->string == nullptr || !cJSON_IsArray(member))
            continue;
        // Creates the entry even for an empty array. That matters for the system lists, where
        // SetConfigured() checks whether a key is present, not whether its list has servers.
        std::vector<std::string>& servers = out[member->string];
        for (const cJSON* item = member->child; item != nullptr; item = item->next)
            if (cJSON_IsString(item) && item->valuestring != nullptr)
                servers.push_back(item->valuestring);
    }
}

// The inverse of ReadLists(). The caller owns the returned object; StateText() hands it to the
// parent object, which frees it.
cJSON* ListsObject(const std::map<std::string, std::vector<std::string>>& lists) {
    cJSON* object = cJSON_CreateObject();
    for (const auto& [key, servers] : lists) {
        cJSON* array = cJSON_AddArrayToObject(object, key.c_str());
        for (const std::string& s : servers)
            cJSON_AddItemToArray(array, cJSON_CreateString(s.c_str()));
    }
    return object;
}

// Writes text to path through a file beside it and a rename, so a reader never sees half.
bool ReplaceFile(const std::string& path, const std::string& text, std::string& error) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        // The folder and those above it, as os.makedirs makes them.
        std::string folder = path.substr(0, slash);
        // Starts at 1 to step over a leading slash, then creates each prefix that ends at a slash
        // or at the end of the folder. For "/var/lib/tavoria" that is "/var", "/var/lib" and
        // "/var/lib/tavoria", in this order because mkdir makes one level at a time. A level that
        // already exists is fine.
        for (std::size_t at = 1; at <= folder.size(); ++at) {
            if (at == folder.size() || folder[at] == '/') {
                const std::string part = folder.substr(0, at);
                if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                    error = "[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + part + "'";
                    return false;
                }
            }
        }
    }
    // Kept in the target's own folder so that the rename stays within one filesystem, which rename
    // requires.
    const std::string tmp = path + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    // Saved at once, because later calls, including the unlink during cleanup, may overwrite
    // errno.
    int err = errno;
    if (ok) {
        ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        err = errno;
        // close comes first in the condition so that the descriptor is released even when the
        // write failed.
        ok = close(fd) == 0 && ok;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        error = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
    }
    return ok;
}

bool SaveState(const State& state, std::string& error) { return ReplaceFile(StatePath(), StateText(state), error); }

// Replaces the nameserver lines, keeping the other settings (search, options) but no comments,
// as the system regenerates the file. Written in place: the file may be a bind mount (as in a
// network namespace), which a rename cannot replace.
bool WriteResolv(const std::vector<std::string>& servers, std::string& error) {
    bool ok = false;
    std::string text;
    for (const std::string& line : Lines(ReadWhole(kResolvConf, ok))) {
        const std::vector<std::string> words = Words(line);
        if ((!words.empty() && words[0] == "nameserver") || (!line.empty() && (line[0] == '#' || line[0] == ';')))
            continue;
        text += line + "\n";
    }
    for (const std::string& s : servers)
        text += "nameserver " + s + "\n";
    // Opening with "w" empties the file, so the old contents must have been read and the new text
    // completed before this point.
    std::FILE* f = std::fopen(kResolvConf, "w");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
        const int err = errno;
        error = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + kResolvConf + "'";
        return false;
    }
    return true;
}

}  // namespace

// getifaddrs gives one entry per address, so entries are grouped by interface name in a map. If
// the list cannot be obtained, the result is empty.
std::vector<Service> Services() {
    std::vector<Service> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return result;
    std::map<std::string, Service> byIface;
    std::vector<std::string> order;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // An interface without an address can appear with a null ifa_addr, which must be skipped
        // before sa_family is read.
        if (a->ifa_addr == nullptr || a->ifa_name == nullptr || (a->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        // An IPv4 address's label may be "eth0:1"; no interface name holds a colon.
        std::string iface = a->ifa_name;
        // Without a colon, find returns npos and substr keeps the whole name; "eth0:1" becomes
        // "eth0", so its address joins the others of eth0.
        iface = iface.substr(0, iface.find(':'));
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            byIface[iface].ipv4.push_back(text);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            // Skipped before byIface is touched, since indexing the map creates the service. An
            // interface with nothing but link-local addresses thus stays out of the list, as does
            // one with only link-layer entries.
            if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr))
                continue;
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            byIface[iface].ipv6.push_back(text);
        }
    }
    freeifaddrs(list);
    const std::map<std::string, std::string> aliases = Aliases();
    for (auto& [iface, service] : byIface) {
        service.iface = iface;
        service.id = ServiceId(iface);
        const auto alias = aliases.find(iface);
        service.name = alias != aliases.end() ? alias->second : iface;
        result.push_back(std::move(service));
    }
    return result;  // the map keeps them ordered by interface name
}

// service and router are written only when a route matches, so on false they keep the caller's
// values. That lets PrimaryService() try a second family with the same objects.
bool Primary(const std::vector<Service>& services, int family, Service& service, std::string& router) {
    // The first default route of the main table, in the kernel's order (as ip lists them),
    // whose interface is a service.
    bool found = false;
    rtmsg request{};
    request.rtm_family = static_cast<unsigned char>(family);
    int error = 0;
    platform::Dump(RTM_GETROUTE, &request, sizeof request, [&](const nlmsghdr* h) {
        // The callback cannot end the dump here, so found makes it ignore the remaining messages
        // and the first match stands.
        if (found || h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
            return;
        const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
        // A destination length of 0 marks a default route.
        if (rt->rtm_family != family || rt->rtm_dst_len != 0)
            return;
        // The header field is only 8 bits wide; the RTA_TABLE attribute, when present, carries the
        // full table number and replaces it.
        unsigned int table = rt->rtm_table;
        unsigned int oif = 0;
        char gateway[INET6_ADDRSTRLEN] = {};
        int left = static_cast<int>(RTM_PAYLOAD(h));
        for (const rtattr* at = RTM_RTA(rt); RTA_OK(at, left); at = RTA_NEXT(at, left)) {
            const std::size_t size = RTA_PAYLOAD(at);
            if (at->rta_type == RTA_TABLE && size >= 4)
                std::memcpy(&table, RTA_DATA(at), 4);
            else if (at->rta_type == RTA_OIF && size >= 4)
                std::memcpy(&oif, RTA_DATA(at), 4);
            else if (at->rta_type == RTA_GATEWAY && size == (family == AF_INET ? 4u : 16u))
                inet_ntop(family, RTA_DATA(at), gateway, sizeof gateway);
        }
        char name[IF_NAMESIZE] = {};
        // A route without a single outgoing interface, such as a multipath one, leaves oif at 0
        // and is passed over.
        if (table != RT_TABLE_MAIN || oif == 0 || if_indextoname(oif, name) == nullptr)
            return;
        for (const Service& s : services) {
            if (s.iface == name) {
                service = s;
                router = gateway;
                found = true;
                return;
            }
        }
    }, error);
    return found;
}

bool PrimaryService(const std::vector<Service>& services, Service& service) {
    std::string router;
    return Primary(services, AF_INET, service, router) || Primary(services, AF_INET6, service, router);
}

// Text that does not parse gives a null pointer, which cJSON_IsObject rejects, so the state comes
// back empty. A missing "configured" or "system" member likewise leaves just that map empty.
State ParseState(const std::string& text) {
    State state;
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_ParseWithLength(text.data(), text.size()),
                                                         &cJSON_Delete);
    if (!cJSON_IsObject(json.get()))
        return state;
    ReadLists(cJSON_GetObjectItemCaseSensitive(json.get(), "configured"), state.configured);
    ReadLists(cJSON_GetObjectItemCaseSensitive(json.get(), "system"), state.system);
    return state;
}

// Both members are written even when their maps are empty, and ParseState() reads the result back
// into the same lists.
std::string StateText(const State& state) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_CreateObject(), &cJSON_Delete);
    cJSON_AddItemToObject(json.get(), "configured", ListsObject(state.configured));
    cJSON_AddItemToObject(json.get(), "system", ListsObject(state.system));
    char* printed = cJSON_Print(json.get());
    std::string text = printed != nullptr ? printed : "{}";
    cJSON_free(printed);
    return text + "\n";
}

State LoadState() {
    bool ok = false;
    const std::string text = ReadWhole(StatePath().c_str(), ok);
    return ok ? ParseState(text) : State{};
}

std::vector<std::string> Configured(const State& state, const Service& service) {
    const auto it = state.configured.find(service.iface);
    return it != state.configured.end() ? it->second : std::vector<std::string>{};
}

std::vector<std::string> ResolvServers() {
    bool ok = false;
    std::vector<std::string> servers;
    for (const std::string& line : Lines(ReadWhole(kResolvConf, ok))) {
        const std::vector<std::string> words = Words(line);
        if (words.size() >= 2 && words[0] == "nameserver")
            servers.push_back(words[1]);
    }
    return servers;
}

std::vector<std::string> ServersInForce(const State& state, const std::vector<Service>& services,
                                        const Service& service) {
    Service primary;
    if (PrimaryService(services, primary) && primary.iface == service.iface)
        return ResolvServers();
    return Configured(state, service);
}

bool ValidAddress(const std::string& text) {
    unsigned char out[16];
    return inet_pton(AF_INET, text.c_str(), out) == 1 || inet_pton(AF_INET6, text.c_str(), out) == 1;
}

bool SetConfigured(const Service& service, const std::vector<std::string>& servers, std::string& error) {
    State state = LoadState();
    const std::string& iface = service.iface;
    const bool hadConfigured = !Configured(state, service).empty();
    Service primary;
    if (PrimaryService(Services(), primary) && primary.iface == iface) {
        // Saves the servers just once, before the first rewrite. Saving again on a later change
        // would record servers set through this function as the system's own, and the originals
        // would be lost.
        if (!servers.empty() && !hadConfigured && state.system.count(iface) == 0)
            state.system[iface] = ResolvServers();
        if (!servers.empty()) {
            // The resolver file is written before the state is saved, so a failure here returns
            // with the state file unchanged.
            if (!WriteResolv(servers, error))
                return false;
        } else if (const auto it = state.system.find(iface); it != state.system.end()) {
            // Copied because erasing the entry invalidates the iterator and destroys the list it
            // refers to.
            const std::vector<std::string> before = it->second;
            state.system.erase(it);
            if (!WriteResolv(before, error))
                return false;
        }
    }
    if (!servers.empty())
        state.configured[iface] = servers;
    else
        state.configured.erase(iface);
    return SaveState(state, error);
}

}  // namespace netservices
