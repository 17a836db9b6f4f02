/*
 * Holds the settings of one domain, such as its peers, policy, CNAME entries and gateways, packs
 * them into a block and keeps that block in a cache file per domain. Writing goes from the record
 * through Pack into a local block and then to the file; reading takes the same path backwards
 * through UnPack. CachePath picks the file for both directions and for deletion, and an empty path
 * from it stops the operation. The static mutex covers the cache files of all domains but not the
 * fields of a record.
 */
#include "DomainInfo.h"

#include "Binary.h"
#include "Log.h"
#include "MutexLocker.h"
#include "RecordCache.h"

Mutex DomainInfo::cacheMutex;

DomainInfo::DomainInfo() = default;

// The members start out at their defaults and are then assigned, so operator= is the one place
// that lists the fields; a new field must be added there to be copied at all.
DomainInfo::DomainInfo(const DomainInfo& other) { *this = other; }

DomainInfo& DomainInfo::operator=(const DomainInfo& other) {
    if (this == &other)
        return *this;
    domain = other.domain;
    domainRelayDecryptionRequired = other.domainRelayDecryptionRequired;
    reservedAddresses = other.reservedAddresses;
    domainPeers = other.domainPeers;
    mTimeStamp = other.mTimeStamp;
    domainPolicy = other.domainPolicy;
    cNames = other.cNames;
    gateways = other.gateways;
    return *this;
}

DomainInfo::~DomainInfo() = default;

void DomainInfo::Pack(Binary& out) const {
    out.WriteString(domain);
    out.WriteBool(domainRelayDecryptionRequired);
    out.WriteString(reservedAddresses);
    // The count goes out ahead of the names because the reader has no other sign of where the list
    // ends. The order of the writes here must stay in step with the reads in UnPack.
    out.WriteUShort(static_cast<unsigned short>(domainPeers.size()));
    for (const SecureName& peer : domainPeers)
        out.WriteString(peer);
    mTimeStamp.Pack(out);
    out.WriteString(domainPolicy);
    out.WriteUShort(static_cast<unsigned short>(cNames.size()));
    for (const auto& [name, targets] : cNames) {
        out.WriteString(name);
        out.WriteUShort(static_cast<unsigned short>(targets.size()));
        for (const SecureName& target : targets)
            out.WriteString(target);
    }
    out.WriteString(gateways);
}

bool DomainInfo::UnPack(Binary& in) {
    try {
        std::string text;
        in.ReadString(text);
        domain = text;
        in.ReadBool(domainRelayDecryptionRequired);
        in.ReadString(reservedAddresses);
        unsigned short n = 0;
        in.ReadUShort(n);
        for (unsigned short i = 0; i < n; ++i) {
            in.ReadString(text);
            domainPeers.insert(SecureName(text));
        }
        // TimeClass returns true on failure; the throw sends that down the same path as a block
        // that ends early. Fields read up to that point keep their new values.
        if (mTimeStamp.UnPack(in))
            throw Binary::Exception();
        in.ReadString(domainPolicy);
        // Targets are appended below, so without this a record unpacked twice would hold each of
        // them twice.
        cNames.clear();
        in.ReadUShort(n);
        for (unsigned short i = 0; i < n; ++i) {
            in.ReadString(text);
            DomainName name(text);
            unsigned short m = 0;
            in.ReadUShort(m);
            for (unsigned short j = 0; j < m; ++j) {
                in.ReadString(text);
                // The map entry is made by its first target, so a name packed with a count of 0
                // leaves no entry behind.
                cNames[name].push_back(SecureName(text));
            }
        }
        in.ReadString(gateways);
    } catch (const Binary::Exception&) {
        logger.Write(Log::FATAL, "DomainInfo::UnPack exception.");
        return true;
    }
    return in.GetError();
}

std::string DomainInfo::CachePath(const DomainName& forDomain) {
    // Lower case makes every spelling of a domain lead to the same file.
    std::string file = forDomain.GetLowerCase();
    if (!RecordCache::IsStorableName(file))
        return {};
    return RecordCache::CacheRoot() + "/DomainInfos/" + file;
}

bool DomainInfo::WriteToCache() {
    if (domain.empty())
        return false;
    std::string path = CachePath(domain);
    if (path.empty()) {
        logger.Write(Log::ERR, "DomainInfo::WriteToCache - refused domain [%s]", domain.DomainName::c_str());
        return false;
    }
    RecordCache::MakeFolder(RecordCache::CacheRoot() + "/DomainInfos");
    Binary block;
    // The block is complete before the lock is taken, which keeps file access the only work done
    // under the shared mutex.
    Pack(block);
    MutexLocker lock(&cacheMutex);
    return RecordCache::Store(path, block);
}

bool DomainInfo::ReadFromCache(const DomainName& forDomain) {
    std::string path = CachePath(forDomain);
    if (path.empty())
        return false;
    try {
        Binary block;
        {
            MutexLocker lock(&cacheMutex);
            if (!RecordCache::Load(path, block))
                return false;
        }
        // UnPack's result is passed on as it is: true means that a file was loaded but could not
        // be unpacked. A name that cannot be stored, a file that did not load and a successful
        // read all give false.
        return UnPack(block);
    } catch (const std::exception&) {
        logger.Write(Log::ERR, "DomainInfo::ReadFromCache - binary exception caught");
        return false;
    }
}

bool DomainInfo::DeleteFromCache(const DomainName& forDomain) {
    MutexLocker lock(&cacheMutex);
    std::string path = CachePath(forDomain);
    // True only when a path could be formed and Remove reported success.
    return !path.empty() && RecordCache::Remove(path);
}

void DomainInfo::DebugPrint(std::ostream& os, std::string indent) const {
    os << indent << "DomainInfo:\n";
    os << indent << "domain =                        " << static_cast<const std::string&>(domain) << "\n";
    os << indent << "domainRelayDecryptionRequired = " << (domainRelayDecryptionRequired ? "true" : "false") << "\n";
    os << indent << "reservedAddresses =                " << reservedAddresses << "\n";
    os << indent << "domainPeers:                       " << domainPeers.size() << "\n";
    for (const SecureName& peer : domainPeers)
        os << indent << "  domainPeer:                  " << static_cast<const std::string&>(peer) << "\n";
    os << indent << "Domain Policy: \n";
    os << domainPolicy << "\n";
    os << indent << "cNames:                         " << cNames.size() << "\n";
    for (const auto& [name, targets] : cNames)
        for (const SecureName& target : targets)
            os << indent << "  nameMapping:                 " << static_cast<const std::string&>(name) << " -> "
               << static_cast<const std::string&>(target) << "\n";
    os << indent << "gateways =                " << gateways << "\n";
    os << indent << "mTimeStamp =                    " << mTimeStamp.GetDateTime(false) << "\n";
}
