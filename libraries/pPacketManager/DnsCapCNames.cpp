// The DNS server's CNAMEs: the lookup map with its domain and pattern keys, the choice among
// several targets, offline marks, and the user's local CNAME file.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>

#include "BasePacketIntercept.h"
#include "Binary.h"
#include "DnsCap.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "Rand.h"

namespace {

std::atomic<DnsCap::NowFn> gNow{nullptr};

Mutex gSourceMutex;
DnsCap::RegisteredSource gRegisteredSource;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A name read from the file counts only when it is a name: not empty, no empty label, only the
// characters of names, and short enough for the wire.
bool UsableName(const std::string& name) {
    if (name.empty() || name.size() > 253 || !DomainName::IsValidName(name)) return false;
    if (name.front() == '.' || name.back() == '.') return false;
    return name.find("..") == std::string::npos;
}

// Reads one NUL-terminated name; false at the block's end (the reader then throws on).
void ReadName(Binary& in, std::string& out) {
    out.clear();
    in.ReadString(out);
}

}  // namespace

// --- Clock ---

void DnsCap::SetClock(NowFn now) { gNow.store(now); }

long long DnsCap::NowSecs() {
    NowFn now = gNow.load();
    return now != nullptr ? now() : static_cast<long long>(std::time(nullptr));
}

// --- The local CNAME file ---

std::string DnsCap::LocalCNamesPath() { return OsUtils::GetMyFullHome() + kLocalCNamesFile; }

void DnsCap::PackLocalCNames(const CNameTargets& names, Binary& out) {
    out.WriteUShort(static_cast<unsigned short>(names.size()));
    for (const auto& [cname, targets] : names) {
        out.WriteString(cname);
        out.WriteUShort(static_cast<unsigned short>(targets.size()));
        for (const SecureName& target : targets) out.WriteString(target);
    }
}

bool DnsCap::UnPackLocalCNames(Binary& in, CNameTargets& out) {
    try {
        unsigned short count = 0;
        in.ReadUShort(count);
        for (unsigned int i = 0; i < count; ++i) {
            std::string cname;
            ReadName(in, cname);
            unsigned short n = 0;
            in.ReadUShort(n);
            std::vector<SecureName> targets;
            bool usable = UsableName(cname);
            for (unsigned int t = 0; t < n; ++t) {
                std::string target;
                ReadName(in, target);
                usable = usable && UsableName(target);
                targets.emplace_back(target);
            }
            if (!usable) {
                logger.Write(Log::ERR, "DnsCap::_LoadLocalCNames: entry %u skipped, a name is not a name", i);
                continue;
            }
            std::vector<SecureName>& entry = out[DomainName(cname)];
            entry.insert(entry.end(), targets.begin(), targets.end());
        }
        return true;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in DnsCap::_LoadLocalCNames");
        return false;
    }
}

bool DnsCap::_SaveLocalCNames() {
    MutexLocker lock(&mCNameMutex);
    Binary block;
    PackLocalCNames(mLocalCNames, block);
    // The file is written while the lock is held, so that two saves land in their order.
    const bool failed = block.UnPackToFile(LocalCNamesPath());
    if (failed) logger.Write(Log::ERR, "DnsCap::_SaveLocalCNames: %s not written", LocalCNamesPath().c_str());
    return !failed;
}

void DnsCap::_LoadLocalCNames() {
    Binary block;
    try {
        if (!block.PackFromFile(LocalCNamesPath())) return;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "DnsCap::ReadFromCache - binary exception caught");
        return;
    }
    CNameTargets names;
    UnPackLocalCNames(block, names);
    MutexLocker lock(&mCNameMutex);
    mLocalCNames = names;
    _AddCNamesToMap(names);
}

void DnsCap::_AddLocalCName(const DomainName& cname, const std::vector<SecureName>& targets) {
    {
        MutexLocker lock(&mCNameMutex);
        mLocalCNames.erase(cname);
        if (!targets.empty()) mLocalCNames[cname] = targets;
        _SaveLocalCNames();
    }
    // The rebuild takes its own lock before the CNAME lock: it runs without the CNAME lock held.
    ReloadCNames();
}

void DnsCap::_DeleteLocalCName(const DomainName& cname) {
    {
        MutexLocker lock(&mCNameMutex);
        mLocalCNames.erase(cname);
        _SaveLocalCNames();
    }
    ReloadCNames();
}

void DnsCap::GetLocalCNames(CNameTargets& out) {
    DnsCap* cap = GetSingleton();
    MutexLocker lock(&cap->mCNameMutex);
    out = cap->mLocalCNames;
}

// --- Rebuilding the lookup map ---

void DnsCap::_ClearCNameMap() {
    MutexLocker lock(&mCNameMutex);
    mCNameMap.clear();
}

void DnsCap::_AddCNamesToMap(const CNameTargets& names) {
    MutexLocker lock(&mCNameMutex);
    for (const auto& [cname, targets] : names) {
        std::vector<Labels>& entry = mCNameMap[cname];
        for (const SecureName& target : targets) {
            Labels labels;
            target.SplitName(labels);
            entry.push_back(std::move(labels));
        }
    }
}

void DnsCap::_AddLocalCNamesToMap() {
    MutexLocker lock(&mCNameMutex);
    _AddCNamesToMap(mLocalCNames);
}

void DnsCap::SetRegisteredCNameSource(RegisteredSource source) {
    MutexLocker lock(&gSourceMutex);
    gRegisteredSource = std::move(source);
}

namespace {
// The registered CNAMEs, asked without any of the server's locks held.
std::map<SecureName, std::set<DomainName>> FetchRegistered() {
    std::map<SecureName, std::set<DomainName>> registered;
    DnsCap::RegisteredSource source;
    {
        MutexLocker lock(&gSourceMutex);
        source = gRegisteredSource;
    }
    if (source) source(registered);
    return registered;
}
}  // namespace

void DnsCap::_GetRegisteredCNameMap() {
    auto registered = FetchRegistered();
    MutexLocker lock(&mCNameMutex);
    mRegisteredCNames = std::move(registered);
}

void DnsCap::ReloadCNames() {
    MutexLocker rebuild(&mRebuildMutex);
    auto registered = FetchRegistered();
    {
        // One hold for the three steps: a lookup never sees the map half built.
        MutexLocker lock(&mCNameMutex);
        // The registered CNAMEs come with the local ones (client services add them in); those
        // go in once, with the local table, so that a local CNAME keeps its number of targets
        // (which sets how long an offline target is skipped).
        CNameTargets byCName;
        for (const auto& [target, cnames] : registered)
            for (const DomainName& cname : cnames) {
                const auto local = mLocalCNames.find(cname);
                if (local != mLocalCNames.end() &&
                    std::find(local->second.begin(), local->second.end(), target) != local->second.end())
                    continue;
                byCName[cname].push_back(target);
            }
        _ClearCNameMap();
        _AddCNamesToMap(byCName);
        _AddLocalCNamesToMap();
    }
    OsUtils::FlushDnsCache();
    MutexLocker lock(&mCNameMutex);
    mRegisteredCNames = std::move(registered);
}

// --- Lookups ---

DnsCap::CNameMap::iterator DnsCap::FindCNameEntry(const DomainName& name, const Labels& labels,
                                                   DomainName& wildcard) {
    MutexLocker lock(&mCNameMutex);
    if (labels.size() < 2) return mCNameMap.end();
    const std::string d2 = std::string(labels[1]) + "." + std::string(labels[0]);
    const std::string d3 = labels.size() >= 3 ? std::string(labels[2]) + "." + d2 : std::string();
    auto it = mCNameMap.find(DomainName(d2));
    if (it != mCNameMap.end()) return it;
    if (labels.size() >= 3 && (it = mCNameMap.find(DomainName(d3))) != mCNameMap.end()) return it;
    if ((it = mCNameMap.find(DomainName("*." + d2))) != mCNameMap.end()) return it;
    if (labels.size() >= 3 && (it = mCNameMap.find(DomainName("*." + d3))) != mCNameMap.end()) return it;
    if ((it = mCNameMap.find(name)) != mCNameMap.end()) return it;
    if (labels.size() != 3 || labels[2].find('-') == std::string::npos) return mCNameMap.end();

    const std::string first = Lower(labels[2]);
    const std::string lowerD2 = Lower(d2);
    for (it = mCNameMap.begin(); it != mCNameMap.end(); ++it) {
        const std::string key = it->first;
        const size_t dot = key.find('.');
        if (dot == std::string::npos || Lower(key.substr(dot + 1)) != lowerD2) continue;
        if (key.compare(0, 2, "*-") != 0) continue;
        const bool twice = key.compare(0, 4, "*-*-") == 0;
        const size_t from = twice ? 3 : 1;
        if (dot <= from) continue;
        const std::string ending = Lower(key.substr(from, dot - from));
        if (!EndsWith(first, ending)) continue;
        const size_t end = first.size() - ending.size();
        if (!twice) {
            wildcard = std::string(labels[2]).substr(0, end);
        } else {
            const size_t dash = first.find('-');
            wildcard = dash < end ? std::string(labels[2]).substr(dash + 1, end - dash - 1) : std::string();
        }
        return it;
    }
    return mCNameMap.end();
}

DomainName DnsCap::MakeCName(const Labels& target, const Labels& query, const DomainName& wildcard,
                             bool userLabel) {
    if (target.size() > 2 && SecureName::HasValidTopLevelName(target[0])) {
        std::string result = std::string(target[1]) + "." + std::string(target[0]);
        std::string user;
        if (userLabel && std::string(target[2]) == "*") {
            if (query.size() < 3) return DomainName();
            user = query[2];
        } else {
            user = target[2];
        }
        result = user + "." + result;
        if (target.size() > 3) {
            std::string device = target[3];
            if (device == "*") device = !wildcard.empty() ? std::string(wildcard) : std::string(query.back());
            result = device + "." + result;
        }
        return DomainName(result);
    }
    std::string result;
    for (auto it = target.rbegin(); it != target.rend(); ++it) {
        if (!result.empty()) result += ".";
        result += *it;
    }
    return DomainName(result);
}

bool DnsCap::GetNextCName(const DomainName& name, DomainName& target) {
    static unsigned int _randIndex = 0;
    {
        // Most names asked are no CNAME, and most devices have none: no label split for them.
        MutexLocker lock(&mCNameMutex);
        if (mCNameMap.empty()) return false;
    }
    Labels labels;
    name.SplitName(labels);
    if (labels.size() < 2) return false;
    MutexLocker lock(&mCNameMutex);
    DomainName wildcard;
    auto it = FindCNameEntry(name, labels, wildcard);
    if (it == mCNameMap.end()) return false;
    if (it->second.empty()) {
        mCNameMap.erase(it);
        return false;
    }
    if (_randIndex == 0) Rand::Rand_s(&_randIndex);
    const bool userLabel = labels.size() > 2;
    std::vector<DomainName> built;
    for (const Labels& t : it->second) {
        built.push_back(MakeCName(t, labels, wildcard, userLabel));
        std::set<SecureName> localNames;
        tav::IPAddr address;
        std::uint32_t ms = 0;
        if (!built.back().empty() && BasePacketIntercept::GetConnectedAddrByName(localNames, built.back(), address, ms)) {
            target = built.back();
            return true;
        }
    }
    target = built[_randIndex % built.size()];
    ++_randIndex;
    // A pattern target that needs a label the query does not have builds no name.
    return !target.empty();
}

bool DnsCap::_HasCName(const DomainName& name, DomainName& target) {
    DomainName first;
    if (!GetNextCName(name, first)) return false;
    const int seconds = CNameOfflineTimeoutSecs(name);
    if (!CheckNameOffline(first, seconds)) {
        target = first;
        return true;
    }
    // The choice rotates through the targets and comes back to the first one once all were
    // offline; the number of tries is bounded too, as other lookups move the shared index and
    // a VPN coming up meanwhile fixes the choice on its target.
    size_t tries = 0;
    {
        MutexLocker lock(&mCNameMutex);
        for (const auto& [key, targets] : mCNameMap) tries = std::max(tries, targets.size());
    }
    for (size_t i = 0; i <= tries; ++i) {
        DomainName next;
        if (!GetNextCName(name, next) || next == first) return false;
        if (!CheckNameOffline(next, seconds)) {
            target = next;
            return true;
        }
    }
    return false;
}

bool DnsCap::IsCName(const DomainName& name) {
    MutexLocker lock(&mCNameMutex);
    return mCNameMap.count(name) != 0;
}

int DnsCap::CNameOfflineTimeoutSecs(const DomainName& name) {
    MutexLocker lock(&mCNameMutex);
    auto it = mCNameMap.find(name);
    if (it == mCNameMap.end()) return 0;
    return it->second.size() > 1 ? kOfflineMoreTargetsSecs : kOfflineOneTargetSecs;
}

// --- Offline marks ---

void DnsCap::RegisterNameOffline(const std::string& name) {
    MutexLocker lock(&mOfflineMutex);
    if (mOffline.emplace(name, NowSecs()).second)
        logger.Write(Log::EVENT, "CNAME %s added to offline map.", name.c_str());
}

bool DnsCap::CheckNameOffline(const std::string& name, long long seconds) {
    MutexLocker lock(&mOfflineMutex);
    auto it = mOffline.find(name);
    if (it == mOffline.end()) return false;
    if (NowSecs() - it->second > seconds) {
        mOffline.erase(it);
        logger.Write(Log::EVENT, "CNAME %s removed from offline map. (times up)", name.c_str());
        return false;
    }
    logger.Write(Log::EVENT, "CNAME %s offline.", name.c_str());
    return true;
}

size_t DnsCap::NumOffline() {
    MutexLocker lock(&mOfflineMutex);
    return mOffline.size();
}
