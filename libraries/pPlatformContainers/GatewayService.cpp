/*
 * Describes services reached through a gateway and runs the process-wide registry of them, kept by
 * name in a static map and mirrored as one file per service. Registry methods take the static
 * mutex, change the map and write the files before they return; several call one another while
 * holding it, so the mutex must allow the same thread to take it again. Each map key equals the
 * record's mServiceName, which is also its file name, so names are checked before a record enters
 * the map. ReadAllConfig fills the registry, and VerifyAllConfig, which needs a host set through
 * SetHost, then drops services whose owners are no longer identities.
 */
#include "GatewayService.h"

#include "Binary.h"
#include "GatewayServiceHost.h"
#include "UnconnectedSeam.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "UserTree.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include <sys/stat.h>

std::map<std::string, GatewayService> GatewayService::gGatewayServices;
Mutex GatewayService::gGatewayServicesMutex;
GatewayServiceHost* GatewayService::sHost = nullptr;

namespace {

// Records of this version and later carry port lists as text and the later fields appended.
constexpr unsigned short kTextPortsVersion = 10;

std::string PortText(const PortPairList& list) {
    std::ostringstream os;
    os << list;
    return os.str();
}

void ParsePorts(const std::string& text, PortPairList& list) {
    std::istringstream is(text);
    is >> list;
}

// The address as a literal: unpacking a file or a block never starts a name lookup (a host
// name in mTargetIp is resolved by GetTargetIPAddr when the address is first used).
void ParseLiteralAddress(const std::string& text, tav::IPAddr& addr) {
    const bool v4 = text.find('.') != std::string::npos &&
                    std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
    if (v4)
        addr.PutIPv4(text);
    else if (text.find(':') != std::string::npos)
        addr.PutIPv6(text);
}

// The older layout holds single ports, with 0 for none. Port 443 becomes the range 443 to 443, so
// GetService can treat old and new records alike.
void AddPort(unsigned short port, PortPairList& list) {
    if (port != 0)
        list.emplace_back(port, port);
}

const char* Bool(bool v) { return v ? "true" : "false"; }

}  // namespace

GatewayService::GatewayService() = default;
GatewayService::GatewayService(const GatewayService& other) = default;
GatewayService& GatewayService::operator=(const GatewayService& other) = default;
GatewayService::~GatewayService() = default;

bool GatewayService::operator==(const GatewayService& other) const {
    // Id 0 means no id and never matches. Records with different ids can still be equal by name
    // and group.
    if (mResourceId != 0 && other.mResourceId != 0 && mResourceId == other.mResourceId)
        return true;
    return mServiceName == other.mServiceName && mResourceGroup == other.mResourceGroup;
}

bool GatewayService::operator<(const GatewayService& other) const {
    // Order looks at the name alone, unlike operator==: a sorted container treats two services of
    // one name as the same even when their groups differ.
    return mServiceName < other.mServiceName;
}

// Tells AddService whether a stored service of the same name can take in a new one. Owners and
// access patterns are left out because those are merged; a difference in any field compared here
// leads to a separate copy.
bool GatewayService::SameService(const GatewayService& other) const {
    return mMappedUdpPorts == other.mMappedUdpPorts && mTargetUdpPorts == other.mTargetUdpPorts &&
           mMappedTcpPorts == other.mMappedTcpPorts && mTargetTcpPorts == other.mTargetTcpPorts &&
           mTargetIp == other.mTargetIp && mAllowAll == other.mAllowAll &&
           mIsResouce == other.mIsResouce && mResourceDomain == other.mResourceDomain &&
           mResourceModified == other.mResourceModified && mVpnOnly == other.mVpnOnly;
}

void GatewayService::AddOwner(const SecureName& owner) { mOwners.insert(owner); }

bool GatewayService::RemoveOwner(const SecureName& owner) {
    mOwners.erase(owner);
    // True tells the caller that no owner is left and the service can go.
    return mOwners.empty();
}

void GatewayService::AddOwners(const std::set<SecureName>& owners) {
    mOwners.insert(owners.begin(), owners.end());
}

void GatewayService::AddDomains(const std::set<DomainName>& patterns) {
    mDomains.insert(patterns.begin(), patterns.end());
}

bool GatewayService::IsAllowed(const SecureName& peerName) const {
    if (mAllowAll)
        return true;
    // device.user.domain.ext: the text after the first, second and third dot.
    const std::string& name = peerName;
    // For "phone.ann.example.com" the tails are "ann.example.com", "example.com" and "com", so the
    // patterns tried are "*.*.com", "*.example.com" and "ann.example.com". One hit is enough. A
    // name without a dot has no tails and passes only through mAllowAll.
    std::vector<std::string> tails;
    for (size_t pos = name.find('.'); pos != std::string::npos && tails.size() < 3; pos = name.find('.', pos + 1))
        tails.push_back(name.substr(pos + 1));
    if (tails.size() >= 3 && mDomains.count(DomainName("*.*." + tails[2])) != 0)
        return true;
    if (tails.size() >= 2 && mDomains.count(DomainName("*." + tails[1])) != 0)
        return true;
    return !tails.empty() && mDomains.count(DomainName(tails[0])) != 0;
}

const tav::IPAddr& GatewayService::GetTargetIPAddr() const {
    // An address still equal to a default one counts as not resolved yet, so the lookup happens on
    // first use and is tried again while the result stays empty. This makes a const call change
    // the record and possibly wait for a name lookup.
    if (mTargetIPAddr == tav::IPAddr()) {
        mTargetIPAddr.Put(mTargetIp);
        // Later readers of the registry find the parsed address. Only the address is handed
        // over: the rest of this record may be an older snapshot than the registry's entry.
        MutexLocker lock(&gGatewayServicesMutex);
        // The entry may have been removed or pointed at another target since this copy was taken;
        // comparing mTargetIp keeps a stale address out of it.
        auto it = gGatewayServices.find(mServiceName);
        if (it != gGatewayServices.end() && &it->second != this && it->second.mTargetIp == mTargetIp)
            it->second.mTargetIPAddr = mTargetIPAddr;
    }
    return mTargetIPAddr;
}

void GatewayService::Pack(Binary& out) const {
    // The write order is the format: UnPackCurrent and UnPackTail read in the same sequence. Only
    // the text of the target is stored, and the parsed address is rebuilt on reading.
    out.WriteString(mServiceName, false);
    out.WriteString(PortText(mMappedUdpPorts), false);
    out.WriteString(PortText(mTargetUdpPorts), false);
    out.WriteString(PortText(mMappedTcpPorts), false);
    out.WriteString(PortText(mTargetTcpPorts), false);
    out.WriteString(mTargetIp, false);
    out.WriteBool(mAllowAll, false);
    out.WriteBool(mVpnOnly, false);
    out.WriteString(mServiceType, false);
    // The count is capped at 65535, the largest a u16 can hold, and the loop stops after as many
    // names, so count and names agree even for a larger set. The patterns below are handled the
    // same way.
    out.WriteUShort(static_cast<unsigned short>(std::min<size_t>(mOwners.size(), 0xFFFF)), false);
    size_t n = 0;
    for (const SecureName& owner : mOwners) {
        if (n++ == 0xFFFF)
            break;
        out.WriteString(owner, false);
    }
    out.WriteBool(mIsResouce, false);
    out.WriteString(mResourceGroup, false);
    out.WriteUShort(mResourceId, false);
    out.WriteString(mResourceDescription, false);
    out.WriteString(mPortDescription, false);
    out.WriteString(mResourceModified, false);
    out.WriteString(mResourceDomain, false);
    out.WriteUShort(static_cast<unsigned short>(std::min<size_t>(mDomains.size(), 0xFFFF)), false);
    n = 0;
    for (const DomainName& pattern : mDomains) {
        if (n++ == 0xFFFF)
            break;
        out.WriteString(pattern, false);
    }
}

bool GatewayService::UnPack(Binary& in) {
    try {
        // An empty block goes to the older reader along with versions below 10. Both readers
        // signal a short block by exception, which becomes the result true.
        if (in.GetTotalSize() != 0 && in.GetVersion() >= kTextPortsVersion)
            UnPackCurrent(in);
        else
            UnPackVersion9(in);
    } catch (const Binary::Exception&) {
        logger.Write(Log::FATAL, "GatewayService::UnPack exception");
        return true;
    }
    return in.GetError();
}

bool GatewayService::UnPackCurrent(Binary& in) {
    std::string text;
    in.ReadString(mServiceName);
    in.ReadString(text);
    ParsePorts(text, mMappedUdpPorts);
    in.ReadString(text);
    ParsePorts(text, mTargetUdpPorts);
    in.ReadString(text);
    ParsePorts(text, mMappedTcpPorts);
    in.ReadString(text);
    ParsePorts(text, mTargetTcpPorts);
    in.ReadString(mTargetIp);
    ParseLiteralAddress(mTargetIp, mTargetIPAddr);
    in.ReadBool(mAllowAll);
    in.ReadBool(mVpnOnly);
    in.ReadString(mServiceType);
    unsigned short count = 0;
    in.ReadUShort(count);
    for (unsigned i = 0; i < count; ++i) {
        in.ReadString(text);
        mOwners.insert(SecureName(text));
    }
    // Records may end here or at the later checks; fields that are absent keep the values they
    // had.
    if (in.ReadAvail() > 0) {
        in.ReadBool(mIsResouce);
        in.ReadString(mResourceGroup);
    }
    UnPackTail(in);
    return in.GetError();
}

bool GatewayService::UnPackVersion9(Binary& in) {
    std::string text;
    in.ReadString(mServiceName);
    unsigned short ports[4] = {};
    // The ports come in the order mapped UDP, target UDP, mapped TCP, target TCP, the same order
    // as the port lists of the current layout.
    for (unsigned short& port : ports)
        in.ReadUShort(port);
    AddPort(ports[0], mMappedUdpPorts);
    AddPort(ports[1], mTargetUdpPorts);
    AddPort(ports[2], mMappedTcpPorts);
    AddPort(ports[3], mTargetTcpPorts);
    in.ReadString(mTargetIp);
    ParseLiteralAddress(mTargetIp, mTargetIPAddr);
    in.ReadBool(mAllowAll);
    in.ReadBool(mVpnOnly);
    in.ReadString(mServiceType);
    unsigned short count = 0;
    in.ReadUShort(count);
    for (unsigned i = 0; i < count; ++i) {
        std::string domain;
        std::string alias;
        bool ignored = false;
        in.ReadString(domain);
        in.ReadString(alias);
        in.ReadBool(ignored);
        // The alias, when there is one, is the pattern that grants access; otherwise the domain
        // is. The flag is read only to move past it.
        mDomains.insert(DomainName(alias.empty() ? domain : alias));
    }
    in.ReadUShort(count);
    for (unsigned i = 0; i < count; ++i) {
        in.ReadString(text);
        mOwners.insert(SecureName(text));
    }
    if (in.ReadAvail() > 0) {
        in.ReadBool(mIsResouce);
        in.ReadString(mResourceGroup);
    }
    if (in.ReadAvail() > 0) {
        // Two strings of the older layout have no field here. They must still be read, or
        // UnPackTail would start at the wrong place.
        in.ReadString(text);
        in.ReadString(text);
    }
    UnPackTail(in);
    return in.GetError();
}

// Reads the end that both layouts share. The resource details and the patterns are checked for
// separately, since a block may stop before either.
void GatewayService::UnPackTail(Binary& in) {
    if (in.ReadAvail() > 0) {
        std::string domain;
        in.ReadUShort(mResourceId);
        in.ReadString(mResourceDescription);
        in.ReadString(mPortDescription);
        in.ReadString(mResourceModified);
        in.ReadString(domain);
        mResourceDomain = domain;
    }
    if (in.ReadAvail() > 0) {
        unsigned short count = 0;
        in.ReadUShort(count);
        std::string pattern;
        for (unsigned i = 0; i < count; ++i) {
            in.ReadString(pattern);
            mDomains.insert(DomainName(pattern));
        }
    }
}

void GatewayService::DebugPrint(std::ostream& os, const std::string& prefix) const {
    auto line = [&](const char* label, const std::string& value) { os << prefix << label << value << std::endl; };
    os << prefix << "GatewayService: " << std::endl;
    line("  mServiceName =       ", mServiceName);
    line("  mServiceType =       ", mServiceType);
    line("  mMappedUdpPorts =    ", PortText(mMappedUdpPorts));
    line("  mTargetUdpPorts =    ", PortText(mTargetUdpPorts));
    line("  mMappedTcpPorts =    ", PortText(mMappedTcpPorts));
    line("  mTargetTcpPorts =    ", PortText(mTargetTcpPorts));
    line("  mTargetIp =          ", mTargetIp);
    // Printing can start a name lookup and takes the registry mutex, because the address is
    // resolved on demand.
    line("  mTargetIPAddr =      ", GetTargetIPAddr().GetStr());
    line("  mAllowAll =          ", Bool(mAllowAll));
    line("  mVpnOnly =           ", Bool(mVpnOnly));
    line("  mIsResouce =         ", Bool(mIsResouce));
    line("  mResourceGroup =     ", mResourceGroup);
    line("  mResourceDescription=", mResourceDescription);
    line("  mResourceDomain     =", mResourceDomain);
    line("  mPortDescription =   ", mPortDescription);
    line("  mDomains:            ", "");
    for (const DomainName& pattern : mDomains)
        os << prefix << "    " << static_cast<const std::string&>(pattern) << std::endl;
    line("  mOwners:             ", "");
    for (const SecureName& owner : mOwners)
        os << prefix << "    " << static_cast<const std::string&>(owner) << std::endl;
}

// --- Service files ---

bool GatewayService::IsStorableName(const std::string& name) {
    // The name is appended to a folder path, so anything that would lead to another folder is
    // refused, as is a zero byte, at which a C string would end.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string GatewayService::ConfigFolder() { return OsUtils::GetMyFullHome() + kConfigFolder; }

std::string GatewayService::FilePath() const { return ConfigFolder() + "/" + mServiceName; }

void GatewayService::WriteConfig() const {
    if (mServiceName.empty())
        return;
    if (!IsStorableName(mServiceName)) {
        logger.Write(Log::ERR, "GatewayService::WriteConfig - refused service name [%s]", mServiceName.c_str());
        return;
    }
    OsUtils::CreateDirectory(ConfigFolder(), "");
    Binary block;
    Pack(block);
    block.UnPackToFile(FilePath());
}

void GatewayService::ClearConfig() const {
    if (mServiceName.empty())
        return;
    if (!IsStorableName(mServiceName)) {
        logger.Write(Log::ERR, "GatewayService::ClearConfig - refused service name [%s]", mServiceName.c_str());
        return;
    }
    OsUtils::CreateDirectory(ConfigFolder(), "");
    UserTree::Unlink(FilePath());
}

bool GatewayService::ReadConfig(const std::string& name) {
    if (!IsStorableName(name))
        return false;
    try {
        std::string path = ConfigFolder() + "/" + name;
        struct stat st {};
        // A file missing from the current folder is looked for in the legacy one. WriteConfig
        // always writes to the current folder, so a record read from there moves over with its
        // next write.
        if (!UserTree::Stat(path, st))
            path = OsUtils::GetMyFullHome() + kLegacyFolder + "/" + name;
        Binary block;
        if (!block.PackFromFile(path))
            return false;
        // UnPack returns true on failure, so the result is turned round: ReadConfig returns true
        // when the record was read.
        return !UnPack(block);
    } catch (const std::exception&) {
        logger.Write(Log::ERR, "GatewayService::ReadConfig - binary exception caught");
        return false;
    }
}

void GatewayService::WriteAllConfig() {
    MutexLocker lock(&gGatewayServicesMutex);
    for (const auto& [name, service] : gGatewayServices)
        service.WriteConfig();
}

void GatewayService::ReadAllConfig() {
    MutexLocker lock(&gGatewayServicesMutex);
    // Listed through a descriptor: a folder that is a link, or lies below one in the user's
    // tree, is not followed and counts as missing.
    std::vector<UserTree::Entry> entries;
    if (!UserTree::List(ConfigFolder(), entries))
        return;
    // Sorting makes the outcome repeatable: when two files hold the same service name, the one
    // later in file name order wins.
    std::sort(entries.begin(), entries.end(),
              [](const UserTree::Entry& a, const UserTree::Entry& b) { return a.name < b.name; });
    // Cleared only after the folder could be listed, so a missing folder leaves the registry as it
    // is.
    gGatewayServices.clear();
    for (const UserTree::Entry& entry : entries) {
        if (entry.name.empty() || entry.name[0] == '.' || !S_ISREG(entry.st.st_mode))
            continue;
        GatewayService service;
        if (!service.ReadConfig(entry.name))
            continue;
        // The record's own name is the key, and later writes use it as a file name.
        if (!IsStorableName(service.mServiceName)) {
            logger.Write(Log::ERR, "GatewayService::ReadAllConfig - file [%s] names a service that cannot be stored",
                         entry.name.c_str());
            continue;
        }
        gGatewayServices[service.mServiceName] = service;
        std::ostringstream text;
        service.DebugPrint(text, "");
        logger.WriteStr(Log::EVENT, text.str());
    }
}

void GatewayService::VerifyAllConfig() {
    MutexLocker lock(&gGatewayServicesMutex);
    if (sHost == nullptr) {
        // Without the client services no identity can be checked: keep everything.
        tav::UnconnectedSeam("GatewayServiceHost");
        return;
    }
    bool dropped = false;
    for (auto it = gGatewayServices.begin(); it != gGatewayServices.end();) {
        // One owner that is an identity is enough to keep the service. A service with no owners at
        // all is dropped, as any_of is false for an empty set.
        const bool owned = std::any_of(it->second.mOwners.begin(), it->second.mOwners.end(),
                                       [](const SecureName& owner) { return sHost->IsAnIdentity(owner); });
        if (owned) {
            ++it;
            continue;
        }
        logger.Write(Log::EVENT, "GatewayService::VerifyAllConfig - Removing old/unverified service [%s]",
                          it->first.c_str());
        // The file goes first, because its path comes from the record that the erase destroys. The
        // erase returns the next entry, which is why this branch does not advance the iterator
        // itself.
        it->second.ClearConfig();
        it = gGatewayServices.erase(it);
        dropped = true;
    }
    if (dropped)
        WriteAllConfig();
}

// --- Registry ---

void GatewayService::SetHost(GatewayServiceHost* host) {
    MutexLocker lock(&gGatewayServicesMutex);
    // The pointer is stored, not owned: the host must stay alive until another one or null is set
    // here.
    sHost = host;
}

bool GatewayService::AddService(const GatewayService& service, const SecureName& owner) {
    MutexLocker lock(&gGatewayServicesMutex);
    if (!IsStorableName(service.mServiceName)) {
        logger.Write(Log::ERR, "GatewayService::AddService - refused service name [%s]", service.mServiceName.c_str());
        return false;
    }
    // Three outcomes follow. A free name takes the service as it is, and an equal service under
    // that name gains the new owners and patterns. A different one makes the new service try again
    // under a longer name.
    auto it = gGatewayServices.find(service.mServiceName);
    if (it == gGatewayServices.end()) {
        gGatewayServices.emplace(service.mServiceName, service);
        WriteAllConfig();
        return true;
    }
    if (service.SameService(it->second)) {
        it->second.AddOwners(service.mOwners);
        it->second.AddDomains(service.mDomains);
        WriteAllConfig();
        return true;
    }
    GatewayService copy(service);
    // A "web" that differs from the stored "web" is tried with the suffix once, then twice, until
    // a name is free or holds the same service. The record is therefore not always filed under the
    // name the caller gave.
    copy.mServiceName += kCopySuffix;
    return AddService(copy, owner);
}

// True only when the last owner withdrew and the service is gone; out is filled in that case
// alone. False covers an unknown service, a caller who is not an owner, and a service that lives
// on with its other owners.
bool GatewayService::RemoveService(const std::string& name, const SecureName& owner, GatewayService& out) {
    MutexLocker lock(&gGatewayServicesMutex);
    auto it = gGatewayServices.find(name);
    if (it == gGatewayServices.end() || it->second.mOwners.count(owner) == 0)
        return false;
    if (it->second.mOwners.size() == 1) {
        // The copy must be taken before the erase, which destroys the record.
        out = it->second;
        it->second.ClearConfig();
        gGatewayServices.erase(it);
        WriteAllConfig();
        return true;
    }
    // With a host set, the removal of one owner of several is handed to it; otherwise the registry
    // is changed directly.
    if (sHost != nullptr)
        sHost->RemoveGatewayServiceOwner(name, owner);
    else
        RemoveServiceOwner(name, owner);
    return false;
}

bool GatewayService::AddServiceOwner(const std::string& name, const SecureName& owner) {
    MutexLocker lock(&gGatewayServicesMutex);
    auto it = gGatewayServices.find(name);
    if (it == gGatewayServices.end())
        return false;
    // Adding an owner who is already in the set changes nothing and still returns true.
    it->second.AddOwner(owner);
    it->second.WriteConfig();
    return true;
}

bool GatewayService::RemoveServiceOwner(const std::string& name, const SecureName& owner) {
    MutexLocker lock(&gGatewayServicesMutex);
    auto it = gGatewayServices.find(name);
    if (it == gGatewayServices.end())
        return false;
    if (it->second.RemoveOwner(owner)) {
        // Its file goes with it, so a reload does not publish the withdrawn service again.
        it->second.ClearConfig();
        gGatewayServices.erase(it);
    } else {
        // Every grant must be made again by the remaining owners.
        it->second.mDomains.clear();
        it->second.WriteConfig();
    }
    return true;
}

bool GatewayService::AddServiceAccess(const std::string& name, const DomainName& pattern) {
    MutexLocker lock(&gGatewayServicesMutex);
    auto it = gGatewayServices.find(name);
    if (it == gGatewayServices.end())
        return false;
    it->second.mDomains.insert(pattern);
    it->second.WriteConfig();
    return true;
}

bool GatewayService::RemoveServiceAccess(const std::string& name, const DomainName& pattern) {
    MutexLocker lock(&gGatewayServicesMutex);
    auto it = gGatewayServices.find(name);
    if (it == gGatewayServices.end())
        return false;
    // The result tells whether the service exists, not whether the pattern was there.
    it->second.mDomains.erase(pattern);
    it->second.WriteConfig();
    return true;
}

std::string GatewayService::GetService(unsigned short port, bool udp) {
    if (port == 0)
        return {};
    MutexLocker lock(&gGatewayServicesMutex);
    // The map runs in name order, so when mapped ranges overlap the first name wins. Both ends
    // count: port 8010 belongs to the range 8000 to 8010.
    for (const auto& [name, service] : gGatewayServices) {
        const PortPairList& ports = udp ? service.mMappedUdpPorts : service.mMappedTcpPorts;
        for (const auto& [first, last] : ports)
            if (first <= port && port <= last)
                return name;
    }
    return {};
}

void GatewayService::GetAllServices(std::map<std::string, GatewayService>& out) {
    MutexLocker lock(&gGatewayServicesMutex);
    // The caller gets a snapshot it can use without the lock; changes made to it do not reach the
    // registry, apart from an address resolved by GetTargetIPAddr.
    out = gGatewayServices;
}

bool GatewayService::IsResource(const std::string& name) {
    MutexLocker lock(&gGatewayServicesMutex);
    auto it = gGatewayServices.find(name);
    // An unknown name gives false, the same as a service that is no resource.
    return it != gGatewayServices.end() && it->second.mIsResouce;
}
