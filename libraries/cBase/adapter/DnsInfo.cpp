/*
 * Points the DNS servers of the primary macOS network service at this machine and keeps the real
 * ones to give back. The service is read through scutil and networksetup; _InitForOsx saves its
 * servers in mStaticDnsServers and a cache file, sets the override and publishes the servers in a
 * shared memory segment, where _GetDefaultDnsSrv finds them. _CheckOsxState repeats that when the
 * override is gone, _RestoreState undoes it, and _RestoreLeftOverride does so for an override left
 * by an earlier run. mClassMutex guards the lists, mMutex the heartbeat, and sPassesCut ends a
 * pass between tool calls.
 */
#include "DnsInfo.h"

#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "BaseThread.h"
#include "Binary.h"
#include "DNSPacket.h"
#include "ErrorMessage.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "POpen.h"
#include "ProcessManager.h"
#include "ToolMap.h"

DnsInfo* DnsInfo::mSingleton = nullptr;
// Several methods take this while their caller already holds it, for example
// _SaveStaticDnsServersToCache inside _InitForOsx, so it has to be a recursive mutex.
Mutex DnsInfo::mClassMutex;
bool DnsInfo::sCheckForCaptivePortal = false;
// Atomic so that CutPasses needs no lock: a pass holds mClassMutex while it waits for its tools,
// and a caller who had to wait for that lock could not cut it short.
std::atomic<bool> DnsInfo::sPassesCut{false};

void DnsInfo::CutPasses() { sPassesCut.store(true); }
bool DnsInfo::PassesCut() { return sPassesCut.load(); }

namespace {

// Access needs mClassMutex, which SetHttpGetter and MayNeedCaptivePortal take around it.
DnsInfo::HttpGetter& Getter() {
    static DnsInfo::HttpGetter getter;
    return getter;
}

// Parses a server text as an address. Only address texts count: a server text never names a
// host, so nothing here starts a name lookup.
bool ParseServer(const std::string& text, tav::IPAddr& addr) {
    if (text.find(':') != std::string::npos) return addr.PutIPv6(text) && addr.IsValid();
    // Only digits and dots get as far as PutIPv4, so a text such as "dns1" is turned down here.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
    return addr.PutIPv4(text) && addr.IsValid();
}

std::vector<tav::IPAddr> ParseServers(const std::vector<std::string>& texts) {
    std::vector<tav::IPAddr> out;
    for (const auto& text : texts) {
        tav::IPAddr addr;
        if (ParseServer(text, addr)) out.push_back(addr);
    }
    return out;
}

// The list must hold exactly one entry. Our address next to other servers does not count as the
// override, and _CheckOsxState then saves and sets the service anew.
bool IsLocalhostText(const std::vector<std::string>& servers) {
    return servers.size() == 1 && servers[0] == DnsInfo::kLocalhost;
}

// The servers without our own address: the DNS given back when we go must never be ourselves.
std::vector<std::string> WithoutLocalhost(const std::vector<std::string>& servers) {
    std::vector<std::string> out;
    for (const auto& server : servers)
        if (server != DnsInfo::kLocalhost) out.push_back(server);
    return out;
}

bool IsIPv4(const tav::IPAddr& addr) {
    w_in_addr v4;
    return addr.GetIPv4(v4);
}

tav::IPAddr Localhost() {
    tav::IPAddr a;
    a.PutIPv4(127, 0, 0, 1);
    return a;
}

}  // namespace

void DnsInfo::SetHttpGetter(HttpGetter getter) {
    MutexLocker lock(&mClassMutex);
    Getter() = std::move(getter);
}

DnsInfo* DnsInfo::GetSingleton() {
    if (mSingleton != nullptr) return mSingleton;
    MutexLocker lock(&mClassMutex);
    if (mSingleton == nullptr) mSingleton = new DnsInfo();
    return mSingleton;
}

DnsInfo::DnsInfo() : mSharedMem(kSegmentKey, kSegmentSize) {
    // The segment is optional. When there is no address, or the check below refuses it, mSegment
    // is null and the heartbeat and server methods work without it; the word and slot helpers do
    // not test for null, so their callers must.
    mSegment = static_cast<unsigned char*>(mSharedMem.GetAddress());
    if (mSegment != nullptr && !SegmentIsTrusted()) {
        ::shmdt(mSegment);
        mSegment = nullptr;
    }
}

DnsInfo::~DnsInfo() = default;

bool DnsInfo::SegmentIsTrusted() {
    shmid_ds ds{};
    if (::shmctl(mSharedMem.GetId(), IPC_STAT, &ds) != 0) {
        ErrorMessage error;
        logger.Write(Log::ERR, "DnsInfo: IPC_STAT of segment %d failed: %ls", kSegmentKey,
                     error.c_str());
        return false;
    }
    // 0022 are the write bits of group and others: mode 0644 passes, 0664 is refused. A segment
    // shorter than kSegmentSize is refused too, since the words and slots are reached by fixed
    // offsets without a further range check.
    const unsigned int mode = ds.shm_perm.mode & 0777;
    // The creator keeps the rights of an owner, so both must be root.
    if (ds.shm_perm.uid != 0 || ds.shm_perm.cuid != 0 || (mode & 0022) != 0 ||
        ds.shm_segsz < static_cast<size_t>(kSegmentSize)) {
        logger.Write(Log::ERR,
                     "DnsInfo: segment %d refused: owner %u, creator %u, mode %03o, size %zu",
                     kSegmentKey, static_cast<unsigned int>(ds.shm_perm.uid),
                     static_cast<unsigned int>(ds.shm_perm.cuid), mode,
                     static_cast<size_t>(ds.shm_segsz));
        return false;
    }
    return true;
}

int32_t DnsInfo::LoadWord(unsigned int offset) const {
    // Other processes can change the word at the same time, hence the atomic access. atomic_ref
    // needs an offset aligned for int32_t.
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(mSegment + offset)).load();
}

void DnsInfo::StoreWord(unsigned int offset, int32_t value) {
    std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(mSegment + offset)).store(value);
}

std::string DnsInfo::ReadSlot(unsigned int offset) const {
    const char* slot = reinterpret_cast<const char*>(mSegment + offset);
    // Reads at most kSlotSize - 1 characters, so a slot without a terminating zero cannot run on
    // into the next one.
    return std::string(slot, ::strnlen(slot, kSlotSize - 1));
}

void DnsInfo::WriteSlot(unsigned int offset, const std::string& text) {
    char* slot = reinterpret_cast<char*>(mSegment + offset);
    // The zero fill supplies the terminator, as at most kSlotSize - 1 characters are copied over
    // it; longer text is cut. An empty text clears the slot.
    std::memset(slot, 0, kSlotSize);
    std::memcpy(slot, text.data(), std::min<size_t>(text.size(), kSlotSize - 1));
}

// --- Heartbeat ---

void DnsInfo::_SetHb(bool beat) {
    MutexLocker lock(&mMutex);
    if (beat) {
        logger.Write(Log::NOTSET, "SetHb to me mDnsPort %d\n", mDnsPort);
        if (mSegment != nullptr) StoreWord(kHeartbeatOffset, static_cast<int32_t>(::getpid()));
        // Noted even without a segment, so that _MsSinceOwnBeat works in either case.
        mOwnBeat = std::chrono::steady_clock::now();
        return;
    }
    logger.Write(Log::NOTSET, "SetHb to 0\n");
    if (mSegment == nullptr) return;
    int32_t pid = LoadWord(kHeartbeatOffset);
    // The pid moves to the last-seen word before the heartbeat is cleared, which lets _IsSeenMe
    // tell later whether that beat came from this process. If the heartbeat is already 0, the
    // older last-seen pid stays.
    if (pid != 0) StoreWord(kLastSeenOffset, pid);
    StoreWord(kHeartbeatOffset, 0);
}

bool DnsInfo::_GetHb() {
    MutexLocker lock(&mMutex);
    return mSegment != nullptr && LoadWord(kHeartbeatOffset) != 0;
}

int DnsInfo::_GetHbPid() {
    MutexLocker lock(&mMutex);
    return mSegment != nullptr ? LoadWord(kHeartbeatOffset) : 0;
}

bool DnsInfo::_IsSeenMe() {
    MutexLocker lock(&mMutex);
    // Without a segment there is no record to compare with, and the answer is true.
    if (mSegment == nullptr) return true;
    return LoadWord(kLastSeenOffset) == static_cast<int32_t>(::getpid());
}

void DnsInfo::_SetDnsPort(unsigned short port) { mDnsPort = port; }

long long DnsInfo::_MsSinceOwnBeat() {
    MutexLocker lock(&mMutex);
    // A default time_point means that no beat was made yet; -1 keeps this apart from a beat 0 ms
    // ago.
    if (mOwnBeat == std::chrono::steady_clock::time_point{}) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mOwnBeat).count();
}

// --- Override and restore ---

void DnsInfo::_WriteLocalhost() {
    MutexLocker lock(&mClassMutex);
    logger.Write(Log::NOTSET, "Nimbrel::WriteLocalhost\n");
    if (PassesCut()) return;
    const std::string name = _GetScutilUserDefinedName();
    // Asked again because reading the name waits for scutil. Once passes are cut, neither the
    // service nor the resolv file may be pointed here any more.
    if (PassesCut()) return;
    if (!name.empty() && mStaticDnsServers.find(name) == mStaticDnsServers.end()) {
        // The service's servers were never saved (its first reading failed, as when the tools
        // time out on a busy machine): pointed here now, they could never be given back. The
        // next pass saves them and points the service here.
        logger.Write(Log::ERR, "DnsInfo::_WriteLocalhost - the servers of %s were never saved: left as they are",
                     name.c_str());
        return;
    }
    // Without a service name only the resolv file is written.
    if (!name.empty()) _SetOsxStaticDnsServers({{name, {kLocalhost}}}, name);
    std::ofstream out(mResolvPath, std::ios::trunc);
    out << kResolvHeader << "\n" << "nameserver " << kLocalhost << "\n";
    if (!out) logger.Write(Log::ERR, "DnsInfo::_WriteLocalhost - cannot write %s", mResolvPath.c_str());
}

void DnsInfo::_InitForOsx() {
    MutexLocker lock(&mClassMutex);
    std::string name;
    // Read aside first: a pass cut short leaves the servers to give back as they were.
    ServersMap read = mStaticDnsServers;
    if (!_GetOsxStaticDnsServers(read, name) || PassesCut()) return;
    mStaticDnsServers = std::move(read);
    if (IsLocalhostText(mStaticDnsServers[name])) {
        // An override of an earlier run is still in force: its saved servers are the real ones.
        _LoadStaticDnsServersFromCache();
    } else {
        // Written before the override is set: should the process end without a restore,
        // _RestoreLeftOverride finds the real servers in this file.
        _SaveStaticDnsServersToCache();
    }
    _GetPrimaryDnsScutil(mPrimaryServiceServers);
    if (PassesCut()) return;
    // The list may be missing, as after a load from a damaged cache, or empty, which stands for
    // automatic servers. In both cases the servers that scutil reports as in force take its place.
    auto saved = mStaticDnsServers.find(name);
    // When the override is already back in force (the watchdog and this pass both reacted to a
    // change), the servers read now may be our own address only: the last real ones stay.
    const std::vector<std::string>& found =
        saved != mStaticDnsServers.end() && !saved->second.empty() ? saved->second : mPrimaryServiceServers;
    const std::vector<std::string> legacy = WithoutLocalhost(found);
    // A list that was empty from the start is accepted, so a network without servers clears the
    // old ones. A list that held nothing but our own address leaves mLegacyServers as it was.
    if (!legacy.empty() || found.empty()) mLegacyServers = legacy;
    _SetOsxStaticDnsServers({{name, {kLocalhost}}}, name);
    std::vector<tav::IPAddr> addresses;
    for (const auto& text : mLegacyServers) {
        logger.Write(Log::EVENT, "DnsInfo::_InitForOsx - saving legacy DNS %s", text.c_str());
        tav::IPAddr addr;
        if (ParseServer(text, addr)) addresses.push_back(addr);
    }
    _WriteMemSegment(addresses);
}

void DnsInfo::_CheckOsxState() {
    // Despite its name this turns true once a pass has got beyond the portal test, so the first
    // pass skips the web request.
    static bool firstTime = false;
    MutexLocker lock(&mClassMutex);
    ServersMap current;
    std::string name;
    const bool ok = _GetOsxStaticDnsServers(current, name);
    // _GetOsxStaticDnsServers returns false after a cut as well, so this has to be ruled out
    // before !ok is read as a service that cannot be determined.
    if (PassesCut()) return;
    // The web request is made only after a change of servers, flagged by _WriteMemSegment, or when
    // the service could not be read. While a portal seems to be in the way the override is taken
    // back and a set flag stays set, so the next pass asks again.
    if (firstTime && (sCheckForCaptivePortal || !ok) && MayNeedCaptivePortal()) {
        logger.Write(Log::ERR, "DnsInfo::_CheckOsxState - DnsInfo::MayNeedCaptivePortal() returned true. Will check again.");
        _RestoreState();
        return;
    }
    sCheckForCaptivePortal = false;
    firstTime = true;
    if (!ok) {
        // With no service to override, the servers of the first service that has DNS data are
        // published instead.
        _GetScutilDefaultDns(mLegacyServers);
        _WriteMemSegment(ParseServers(mLegacyServers));
        return;
    }
    if (IsLocalhostText(current[name])) {
        const std::vector<std::string>& saved = mStaticDnsServers[name];
        // Nothing saved means automatic servers. These can change with the network while the
        // override stays in place, so the ones in force are read again and compared with the last
        // reading. Servers set by hand are published as saved.
        if (saved.empty()) {
            std::vector<std::string> inForce;
            _GetPrimaryDnsScutil(inForce);
            if (PassesCut()) return;
            if (inForce != mPrimaryServiceServers) {
                mPrimaryServiceServers = inForce;
                const std::vector<std::string> legacy = WithoutLocalhost(inForce);
                if (!legacy.empty() || inForce.empty()) mLegacyServers = legacy;
            }
            _WriteMemSegment(ParseServers(mLegacyServers));
        } else {
            _WriteMemSegment(ParseServers(saved));
        }
        return;
    }
    // The service does not point here, either because this is the first pass or because something
    // changed it. Its present servers are saved and the override is set again.
    _InitForOsx();
}

void DnsInfo::_RestoreState() {
    logger.Write(Log::NOTSET, "DnsInfo::RestoreState\n");
    MutexLocker lock(&mClassMutex);
    // An empty list goes out as the word "empty", which puts the service back on automatic
    // servers. The map itself stays filled afterwards.
    for (const auto& entry : mStaticDnsServers) _SetOsxStaticDnsServers(mStaticDnsServers, entry.first);
    // Removed after the servers are back, since _RestoreLeftOverride takes the file as the sign of
    // an override still to be undone.
    _RemoveStaticDnsServersCache();
}

bool DnsInfo::_RestoreLeftOverride() {
    MutexLocker lock(&mClassMutex);
    // The cache file is there only while a watchdog's override is in force (its restore removes
    // it): without one, the start asks no DNS tool anything.
    if (!OsUtils::FileExists(_DnsServersCacheFilename()) || !_IsResolvLocal()) return false;
    _LoadStaticDnsServersFromCache();
    // Servers of our own address are no servers to give back (an empty list is: the service's
    // own, automatic ones).
    bool usable = !mStaticDnsServers.empty();
    // One entry with our own address, in whichever service, rejects the whole cache.
    for (const auto& entry : mStaticDnsServers) usable = usable && WithoutLocalhost(entry.second) == entry.second;
    if (!usable) {
        mStaticDnsServers.clear();
        return false;
    }
    logger.Write(Log::ERR, "DnsInfo::_RestoreLeftOverride - the DNS was left on %s: giving back the saved servers",
                 kLocalhost);
    _RestoreState();
    // With the map empty, _WriteLocalhost treats the service as unsaved and leaves it alone until
    // _InitForOsx has read it afresh.
    mStaticDnsServers.clear();
    return true;
}

// --- The segment's server slots ---

void DnsInfo::_WriteMemSegment(const std::vector<tav::IPAddr>& servers) {
    // Callers hold mClassMutex, which also guards this static. An unchanged list ends here, so it
    // neither rewrites the slots nor raises the portal flag again. The list is remembered even
    // without a segment, which keeps the error below to one line per change.
    static std::vector<tav::IPAddr> _lastServers;
    if (servers == _lastServers) return;
    sCheckForCaptivePortal = true;
    _lastServers = servers;
    if (mSegment == nullptr) {
        logger.Write(Log::ERR, "DnsInfo::_WriteMemSegment - no segment attached");
        return;
    }
    std::string text = "Update mSeg: servers: " + std::to_string(servers.size()) + " ";
    const size_t count = servers.size();
    // An empty list skips the slots altogether, and the earlier servers stay published.
    if (count > 0) {
        const tav::IPAddr localhost = Localhost();
        for (unsigned int i = 0; i < kSlotCount && i < count; ++i) {
            const unsigned int legacy = kLegacyOffset + i * kSlotSize;
            const unsigned int lastReal = kLastRealOffset + i * kSlotSize;
            // Our own address is not put into a legacy slot, as the forwarder would then ask
            // itself. The slot gets the last real address kept for the same position.
            if (servers[i] == localhost) {
                WriteSlot(legacy, ReadSlot(lastReal));
            } else {
                const std::string address = servers[i].GetStr();
                WriteSlot(legacy, address);
                WriteSlot(lastReal, address);
            }
            text += " " + ReadSlot(legacy);
        }
        // Both rows are emptied behind the last server, so nothing lingers from a longer list:
        // with one server, the slots from index 1 on are cleared.
        if (count < kSlotCount) {
            for (size_t i = count; i < kSlotCount; ++i) {
                WriteSlot(kLegacyOffset + static_cast<unsigned int>(i) * kSlotSize, "");
                WriteSlot(kLastRealOffset + static_cast<unsigned int>(i) * kSlotSize, "");
            }
        }
    }
    logger.WriteStr(Log::ERR, text);
    // Stored after the slots, because _GetDefaultDnsSrv relies on them once it sees this mark; a
    // process that finds it for the first time finds the slots filled as well.
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(mSegment + kMagicOffset)).store(kMagic);
}

bool DnsInfo::_LoadPrevBackup() {
    MutexLocker lock(&mClassMutex);
    if (mSegment == nullptr) return false;
    for (unsigned int i = 0; i < kSlotCount; ++i)
        WriteSlot(kLegacyOffset + i * kSlotSize, ReadSlot(kLastRealOffset + i * kSlotSize));
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(mSegment + kMagicOffset)).store(kMagic);
    return true;
}

void DnsInfo::_SaveCurState() {
    logger.Write(Log::NOTSET, "Nimbrel::SaveCurState\n");
    // When the service already points here, reading it would yield our own address. The last real
    // servers are copied over the legacy slots instead, and the system is not asked for its list.
    if (_IsResolvLocal()) {
        logger.Write(Log::NOTSET, "Resolv is already Local\n");
        _LoadPrevBackup();
        return;
    }
    MutexLocker lock(&mClassMutex);
    std::vector<tav::IPAddr> servers;
    _GetOsDnsSrv(servers);
    _WriteMemSegment(servers);
}

bool DnsInfo::_IsResolvLocal() {
    MutexLocker lock(&mClassMutex);
    ServersMap current;
    std::string name;
    // A service that cannot be read counts as not pointing here.
    if (!_GetOsxStaticDnsServers(current, name)) return false;
    const auto& list = current[name];
    tav::IPAddr first;
    // Only the first server decides, unlike in IsLocalhostText, so our address followed by another
    // server still counts.
    return !list.empty() && ParseServer(list[0], first) && first == Localhost();
}

// --- Server lists ---

bool DnsInfo::_GetOsDnsSrv(std::vector<tav::IPAddr>& servers) {
    MutexLocker lock(&mClassMutex);
    ServersMap current;
    std::string name;
    std::vector<tav::IPAddr> found;
    if (_GetOsxStaticDnsServers(current, name)) {
        found = ParseServers(current[name]);
    } else {
        std::vector<std::string> texts;
        _GetScutilDefaultDns(texts);
        found = ParseServers(texts);
    }
    // Appended to what the caller passed in; the fallback is added only if the whole list is still
    // empty.
    servers.insert(servers.end(), found.begin(), found.end());
    return _ValidateDnsServers(servers);
}

bool DnsInfo::GetOsDnsSrv(std::vector<tav::IPAddr>& servers) {
    return GetSingleton()->_GetOsDnsSrv(servers);
}

tav::IPAddr DnsInfo::_GetOsDnsSrv() {
    static uint32_t _index = 0;
    MutexLocker lock(&mClassMutex);
    std::vector<tav::IPAddr> servers;
    _GetOsDnsSrv(servers);
    // Hands out the servers in turn: three servers give positions 0, 1, 2, 0. The modulo also
    // covers a list that got shorter since the last call, and the size cannot be 0 because the
    // call above adds a fallback.
    const uint32_t position = _index % static_cast<uint32_t>(servers.size());
    _index = position + 1;
    return servers[position];
}

tav::IPAddr DnsInfo::GetOsDnsSrv() { return GetSingleton()->_GetOsDnsSrv(); }

// Afterwards the list holds at least one server, which the modulo in _GetOsDnsSrv and the front()
// in _GetDefaultDnsSrv depend on.
bool DnsInfo::_ValidateDnsServers(std::vector<tav::IPAddr>& servers) {
    if (servers.empty()) {
        logger.Write(Log::ERR, "DnsInfo::_ValidateDnsServers - No valid DNS servers provided. Adding default DNS to prevent failure");
        tav::IPAddr fallback;
        fallback.PutIPv4(kDefaultDnsServer);
        servers.push_back(fallback);
    }
    return !servers.empty();
}

bool DnsInfo::_GetDefaultDnsSrv(std::vector<tav::IPAddr>& servers, bool ipv4Only) {
    servers.clear();
    MutexLocker lock(&mClassMutex);
    uint32_t magic = 0;
    std::string slots[kSlotCount];
    if (mSegment != nullptr) {
        magic = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(mSegment + kMagicOffset)).load();
        for (unsigned int i = 0; i < kSlotCount; ++i) slots[i] = ReadSlot(kLegacyOffset + i * kSlotSize);
    }
    logger.Write(Log::NOTSET, "DnsInfo::_GetDefaultDnsSrv: magicLong: 0x%x legacyDns: %s, %s, %s",
                 magic, slots[0].c_str(), slots[1].c_str(), slots[2].c_str());
    // Without the mark the slots say nothing about the real servers, so the system's own list is
    // used.
    if (magic != kMagic) {
        _GetOsDnsSrv(servers);
        // The DNS server forwards to these: the override's own address is none of them (a query
        // sent there comes back to this daemon's DNS server, and again, until the outstanding
        // queries fill up). The stub resolver still asks it, through GetOsDnsSrv.
        servers.erase(std::remove(servers.begin(), servers.end(), Localhost()), servers.end());
        // Erasing our own address may have emptied the list, so the fallback has to be considered
        // a second time.
        return _ValidateDnsServers(servers);
    }
    for (const auto& slot : slots) {
        tav::IPAddr addr;
        if (slot.empty() || !ParseServer(slot, addr)) continue;
        if (IsIPv4(addr) || !ipv4Only) servers.push_back(addr);
    }
    return _ValidateDnsServers(servers);
}

tav::IPAddr DnsInfo::_GetDefaultDnsSrv() {
    std::vector<tav::IPAddr> servers;
    _GetDefaultDnsSrv(servers, false);
    // An IPv4 server is preferred even if an IPv6 one stands before it; with IPv6 servers only,
    // the first of them is returned.
    for (const auto& s : servers) {
        if (IsIPv4(s)) return s;
    }
    _ValidateDnsServers(servers);
    return servers.front();
}

// Sends one query and does not wait for an answer. True therefore means that the local network
// stack accepted the datagram, not that the server replied.
bool DnsInfo::ValidateDnsServer(const tav::IPAddr& server) {
    const bool v4 = IsIPv4(server);
    const int family = v4 ? AF_INET : AF_INET6;
    int fd;
    // Blocks until a socket can be had: running out of descriptors makes the caller wait and is
    // not reported as a bad server.
    while ((fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) < 0)
        BaseThread::ThreadSleep(kSocketRetryMs);
    std::unique_ptr<sockaddr, void (*)(void*)> to(server.MakeSockaddr(kDnsPort), std::free);
    const std::string text = server.GetStr();
    if (!to) {
        ::close(fd);
        logger.Write(Log::ERR, "ValidateServer: %s MakeSockaddr failed", text.c_str());
        return false;
    }
    sockaddr_storage any{};
    // With only the family set this is the wildcard address and port 0, so the kernel chooses the
    // source port.
    any.ss_family = static_cast<sa_family_t>(family);
    const socklen_t anyLen = v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), anyLen) != 0) {
        ErrorMessage error;
        ::close(fd);
        logger.Write(Log::ERR, "ValidateServer: DNS Server [%s] - bind failed, errno(%d): %ls",
                     text.c_str(), errno, error.c_str());
        return false;
    }
    Binary query;
    DNSPacket::MakeAQuery(kValidateQueryName, DNSPacket::kTypeA, query);
    // The DNS message starts behind the Binary's own header, which must not go onto the wire.
    const ssize_t sent = ::sendto(fd, query.GetData() + Binary::kHeaderSize, query.GetDataSize(),
                                  MSG_NOSIGNAL, to.get(), anyLen);
    // Saved at once, since close may change errno.
    const int err = errno;
    ::close(fd);
    if (sent < 1) {
        ErrorMessage error(static_cast<unsigned int>(err));
        logger.Write(Log::EVENT, "ValidateServer: DNS Server [%s] - send failed, errno(%d): %ls",
                     text.c_str(), err, error.c_str());
        return false;
    }
    logger.Write(Log::EVENT, "ValidateServer: DNS Server [%s] OK", text.c_str());
    return true;
}

bool DnsInfo::MayNeedCaptivePortal() {
    logger.Write(Log::INFO, "DnsInfo::MayNeedCaptivePortal called");
    HttpGetter getter;
    {
        // The getter is copied so that this function does not hold the lock during the request.
        // When _CheckOsxState calls, its own lock stays held all the same.
        MutexLocker lock(&mClassMutex);
        getter = Getter();
    }
    std::string header;
    std::string body;
    if (getter) body = getter(kCaptivePortalHost, kCaptivePortalPath, header);
    const std::string location =
        std::string("Location: https://") + kCaptivePortalHost + kCaptivePortalPath;
    // The answer is yes until the expected redirect is seen. A missing getter, a failed request or
    // a page served by the portal itself all leave the header without it.
    bool needed = true;
    if (header.find("HTTP/1.1 301 Moved Permanently") != std::string::npos &&
        header.find(location) != std::string::npos) {
        logger.Write(Log::INFO, "DnsInfo::MayNeedCaptivePortal expected response returned");
        needed = false;
    } else {
        logger.Write(Log::INFO, "DnsInfo::MayNeedCaptivePortal returned [%s] [%s]", header.c_str(),
                     body.c_str());
    }
    logger.Write(Log::ERR, "DnsInfo::MayNeedCaptivePortal needs portal=[%s]", needed ? "yes" : "no");
    return needed;
}

// --- scutil ---

std::string DnsInfo::_GetScutilServiceId() {
    POpen scutil(kScutil, POpen::ModeReadAndWrite, true);
    if (!scutil.IsOpened()) {
        logger.Write(Log::ERR, "%s(%d) POpen scutil failed", __FILE__, __LINE__);
        return "";
    }
    const std::string key = "  PrimaryService";
    std::string line;
    scutil.Send("open\n", true);
    scutil.Send("get State:/Network/Global/IPv4\n", true);
    scutil.Send("d.show\n", true);
    POpen::ErrCode r = scutil.Expect(key, "}", line, kToolLineWaitMs);
    // A machine connected over IPv6 alone has no primary service under the IPv4 key. If both
    // exist, the IPv4 one is taken.
    if (r != POpen::ErrSuccess) {
        scutil.Send("get State:/Network/Global/IPv6\n", true);
        scutil.Send("d.show\n", true);
        r = scutil.Expect(key, "}", line, kToolLineWaitMs);
    }
    std::string id;
    // The key has 16 characters, so the id starts at position 19. A line that ends there leaves
    // the id empty, which callers take as no primary service.
    const size_t start = key.size() + 3;  // behind " : "
    if (r == POpen::ErrSuccess && line.size() > start) id = line.substr(start);
    scutil.Send("quit\n", true);
    return id;
}

// scutil addresses a service by its id, networksetup by its user-defined name; this leads from the
// one to the other. An empty result means that the name could not be found.
std::string DnsInfo::_GetScutilUserDefinedName(const std::string& id) {
    if (id.empty()) {
        logger.Write(Log::ERR, "%s(%d) POpen scutil failed", __FILE__, __LINE__);
        return "";
    }
    POpen scutil(kScutil, POpen::ModeReadAndWrite, true);
    if (!scutil.IsOpened()) {
        logger.Write(Log::ERR, "%s(%d) POpen scutil failed", __FILE__, __LINE__);
        return "";
    }
    const std::string key = "  UserDefinedName : ";
    std::string line;
    std::string name;
    scutil.Send("show Setup:/Network/Service/" + id + "\n", true);
    if (scutil.Expect(key, "", line, kToolLineWaitMs) == POpen::ErrSuccess) name = line.substr(key.size());
    scutil.Send("quit\n", true);
    return name;
}

std::string DnsInfo::_GetScutilUserDefinedName() { return _GetScutilUserDefinedName(_GetScutilServiceId()); }

// Finds the first listed service that has a DNS key, for use when no primary service can be
// determined. From "State:/Network/Service/<id>/DNS" it returns the kServiceIdLength characters
// behind the prefix.
std::string DnsInfo::_GetScutilDefaultId() {
    POpen scutil(kScutil, POpen::ModeReadAndWrite, true);
    if (!scutil.IsOpened()) {
        logger.Write(Log::ERR, "%s(%d) POpen scutil failed", __FILE__, __LINE__);
        return "";
    }
    const std::string prefix = "State:/Network/Service/";
    scutil.Send("list\n", true);
    std::string line;
    while (scutil.GetLine(line, kToolLineWaitMs) == POpen::ErrSuccess) {
        const size_t at = line.find(prefix);
        if (at == std::string::npos) continue;
        const std::string rest = line.substr(at + prefix.size());
        // Too short to hold a whole id.
        if (rest.size() < kServiceIdLength) continue;
        if (rest.find("DNS") != std::string::npos) {
            scutil.Send("quit\n", true);
            return rest.substr(0, kServiceIdLength);
        }
    }
    scutil.Send("quit\n", true);
    return "";
}

bool DnsInfo::_GetScutilDefaultDns(std::vector<std::string>& servers) {
    servers.clear();
    const std::string id = _GetScutilDefaultId();
    if (id.empty()) return false;
    POpen scutil(kScutil, POpen::ModeReadAndWrite, true);
    if (!scutil.IsOpened()) {
        logger.Write(Log::ERR, "%s(%d) POpen scutil failed", __FILE__, __LINE__);
        return true;
    }
    scutil.Send("open\n", true);
    scutil.Send("get State:/Network/Service/" + id + "/DNS\n", true);
    scutil.Send("d.show\n", true);
    std::string line;
    // scutil stays open for further commands, so the end of its answer shows only in GetLine not
    // delivering a line in time.
    while (scutil.GetLine(line, kToolLineWaitMs) == POpen::ErrSuccess) {
        const size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos || line[first] < '0' || line[first] > '9') continue;
        // Only the first colon separates index and address, so the colons of an IPv6 address stay
        // in the text. The length test keeps substr from throwing on a line that ends at the
        // colon.
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon + 2 > line.size()) continue;
        servers.push_back(line.substr(colon + 2));
    }
    scutil.Send("quit\n", true);
    return true;
}

bool DnsInfo::_GetPrimaryDnsScutil(std::vector<std::string>& servers) {
    servers.clear();
    const std::string id = _GetScutilServiceId();
    // Without a primary service, the first service with DNS data has to do.
    if (id.empty()) return _GetScutilDefaultDns(servers);
    POpen scutil(kScutil, POpen::ModeReadAndWrite, false);
    if (!scutil.IsOpened()) {
        logger.Write(Log::ERR, "%s(%d) POpen scutil failed", __FILE__, __LINE__);
        return false;
    }
    std::string line;
    scutil.Send("show State:/Network/Service/" + id + "/DNS\n", true);
    if (scutil.Expect("  ServerAddresses : ", "  No such key", line, kToolLineWaitMs) == POpen::ErrSuccess) {
        for (unsigned int i = 0; i < kPrimaryDnsMaxServers; ++i) {
            // Asks for the entries by index, with the closing brace as the end of the list. For a
            // one-digit index the label is 4 + 1 + 3 = 8 characters long, which is where the
            // address text begins.
            const std::string entry = "    " + std::to_string(i) + " : ";
            if (scutil.Expect(entry, "  }", line, kToolLineWaitMs) != POpen::ErrSuccess) break;
            if (line.size() <= 8) continue;
            const std::string text = line.substr(8);
            tav::IPAddr addr;
            if (ParseServer(text, addr)) servers.push_back(text);
        }
    }
    scutil.Send("quit\n", true);
    return true;
}

// --- networksetup ---

bool DnsInfo::_GetOsxStaticDnsServers(ServersMap& servers, std::string& name) {
    // Each tool call can wait for its timeout, so the cut is checked between them. Until the name
    // is known servers is not touched, and a false result leaves it as it was.
    if (PassesCut()) return false;
    const std::string id = _GetScutilServiceId();
    if (id.empty() || PassesCut()) return false;
    name = _GetScutilUserDefinedName(id);
    if (name.empty() || PassesCut()) return false;
    // Only the current service's list is replaced. _InitForOsx passes a copy of the saved map, so
    // services seen earlier keep their entries and _RestoreState can give those back too.
    std::vector<std::string>& list = servers[name];
    list.clear();
    POpen tool(std::string(kNetworksetup) + " -getdnsservers '" + name + "'", POpen::ModeReadData, true);
    std::string line;
    while (tool.GetLine(line, kToolLineWaitMs) == POpen::ErrSuccess) {
        // This is the answer for a service with automatic servers. The list stays empty and the
        // reading still counts as successful.
        if (line.find("There aren't") != std::string::npos) break;
        // An empty line is no server; passed on, it would become an empty argument of the
        // restore's networksetup call.
        if (line.empty()) continue;
        // Lines with other characters are messages of the tool, not addresses.
        if (line.find_first_not_of(".0123456789:abcdef") != std::string::npos) continue;
        list.push_back(line);
    }
    return true;
}

void DnsInfo::_SetOsxStaticDnsServers(const ServersMap& servers, const std::string& name) {
    static std::optional<std::chrono::steady_clock::time_point> lastAlertTime;
    if (name.empty()) return;
    auto entry = servers.find(name);
    if (entry == servers.end()) return;
    std::vector<std::string> args = {kNetworksetup, "-setdnsservers", name};
    for (const auto& server : entry->second) {
        if (!server.empty()) args.push_back(server);
    }
    // Three arguments mean that no server was added; networksetup takes "empty" as the request to
    // clear the list.
    if (args.size() == 3) args.emplace_back("empty");
    const int status = ProcessManager::StartProcessAndWaitForReturnCode(args);
    if (status != kNetworksetupDenied) return;
    logger.Write(Log::FATAL, "DnsInfo::_SetOsxStaticDnsServers returned %d, fatal error", status);
    const auto now = std::chrono::steady_clock::now();
    // The passes repeat, so a lasting refusal would otherwise open one dialog after another. The
    // first alert finds no earlier time and is shown at once.
    if (lastAlertTime && now - *lastAlertTime <= std::chrono::seconds(kAlertIntervalSeconds)) return;
    lastAlertTime = now;
    ShowAlertDialog();
}

void DnsInfo::ShowAlertDialog() {
    // Fixed text only: nothing from outside reaches this shell command.
    const std::string script =
        std::string("display dialog \"Unable to start the Tavoria Zero Trust Security Service. Your system "
                    "\\\"Privacy & Security\\\" settings prevent changes to the network configuration.\n\n"
                    "More help:\n") +
        kHelpPage +
        "\" with title \"Tavoria One Error\" buttons {\"Open Help\", \"Close\"} with icon stop\n"
        "if button returned of result is \"Open Help\" then open location \"" + kHelpPage + "\"";
    // The shell gets the script between single quotes, so neither the text above nor kHelpPage may
    // contain one.
    const std::string command = platform::MapProgram(kOsascript) + " -e '" + script + "'";
    // The dialog runs in a child, and the caller does not wait for the user to answer it. If execl
    // fails, _Exit ends the child without running the exit handlers inherited from the parent.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_Exit(0);
    }
}

// --- The cache file ---

std::string DnsInfo::_DnsServersCacheFilename() const { return OsUtils::GetMyFullHome() + kCacheFile; }

void DnsInfo::_SaveStaticDnsServersToCache() const {
    MutexLocker lock(&mClassMutex);
    Binary block;
    // Layout: number of services, then for each its name, its number of servers and the servers.
    // _UnPackStaticDnsServers reads in the same order, so the two have to change together.
    block.WriteULong(static_cast<unsigned int>(mStaticDnsServers.size()));
    for (const auto& [name, servers] : mStaticDnsServers) {
        block.WriteString(name);
        block.WriteULong(static_cast<unsigned int>(servers.size()));
        for (const auto& server : servers) block.WriteString(server);
    }
    // A true result means failure here, the reverse of PackFromFile in the load below.
    if (block.UnPackToFile(_DnsServersCacheFilename()))
        logger.Write(Log::ERR, "DnsInfo: cannot write %s", _DnsServersCacheFilename().c_str());
    else
        OsUtils::Chown(_DnsServersCacheFilename(), "");
}

void DnsInfo::_LoadStaticDnsServersFromCache() {
    MutexLocker lock(&mClassMutex);
    // Cleared before anything can fail, so a missing or unreadable file leaves no servers at all
    // and not those of an earlier state.
    mStaticDnsServers.clear();
    const std::string path = _DnsServersCacheFilename();
    if (!OsUtils::FileExists(path)) return;
    Binary block;
    if (!block.PackFromFile(path)) return;
    ServersMap loaded;
    // A short or damaged file is no cache at all: half of one could give a service servers it
    // never had.
    if (!_UnPackStaticDnsServers(block, loaded)) {
        logger.Write(Log::ERR, "DnsInfo: damaged cache file %s ignored", path.c_str());
        return;
    }
    mStaticDnsServers = std::move(loaded);
}

bool DnsInfo::_UnPackStaticDnsServers(Binary& block, ServersMap& out) {
    out.clear();
    // The counts are taken from the file as they are. If they promise more than the data holds, a
    // read throws, and the services collected so far are dropped with the rest.
    try {
        unsigned int services = 0;
        block.ReadULong(services);
        for (unsigned int i = 0; i < services; ++i) {
            std::string name;
            unsigned int count = 0;
            block.ReadString(name);
            block.ReadULong(count);
            auto& list = out[name];
            for (unsigned int j = 0; j < count; ++j) {
                std::string server;
                block.ReadString(server);
                list.push_back(std::move(server));
            }
        }
    } catch (const Binary::Exception&) {
        out.clear();
        return false;
    }
    return true;
}

void DnsInfo::_RemoveStaticDnsServersCache() const { ::unlink(_DnsServersCacheFilename().c_str()); }
