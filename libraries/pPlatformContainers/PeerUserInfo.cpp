/*
 * Turns a peer's card into a packed block and back, and keeps that block in one cache file per
 * account and peer. Writing packs the card, builds the path from the two lower-cased names and
 * passes the block to RecordCache; reading takes the same path in reverse. UnPack, Write and Read
 * return true on failure, whereas RecordCache::Load and the Clear methods return true on success,
 * so check the sense of each result before passing it on.
 */
#include "PeerUserInfo.h"

#include <sys/stat.h>

#include <sstream>
#include <vector>

#include "Binary.h"
#include "JenkinsHash.h"
#include "Log.h"
#include "MutexLocker.h"
#include "RecordCache.h"
#include "UserTree.h"

// Shared by all accounts and guards cache files, not card objects. It is held just around the
// RecordCache calls, while packing and unpacking run outside it.
Mutex PeerUserInfo::mCacheMutex;

namespace {

// The names of the regular files of a folder, in ascending order; links and folders are left out.
std::set<std::string> FilesOf(const std::string& folder) {
    std::set<std::string> names;
    std::vector<UserTree::Entry> entries;
    // An empty folder is what CacheFolder returns for a refused account name, so such an account
    // simply has no files.
    if (folder.empty() || !UserTree::List(folder, entries))
        return names;
    for (const UserTree::Entry& e : entries)
        if (S_ISREG(e.st.st_mode))
            names.insert(e.name);
    return names;
}

}  // namespace

PeerUserInfo::PeerUserInfo() = default;

// Members are default-constructed first and then assigned, so a new field has to be added to
// operator= alone for both kinds of copy.
PeerUserInfo::PeerUserInfo(const PeerUserInfo& other) { *this = other; }

PeerUserInfo& PeerUserInfo::operator=(const PeerUserInfo& other) {
    if (this == &other)
        return *this;
    mFirstName = other.mFirstName;
    mLastName = other.mLastName;
    mEmail = other.mEmail;
    mCardTimeStamp = other.mCardTimeStamp;
    mImageTimeStamp = other.mImageTimeStamp;
    mDeviceNames = other.mDeviceNames;
    return *this;
}

PeerUserInfo::~PeerUserInfo() = default;

bool PeerUserInfo::operator==(const PeerUserInfo& other) const {
    if (mFirstName != other.mFirstName || mLastName != other.mLastName || mEmail != other.mEmail)
        return false;
    if (!(mCardTimeStamp == other.mCardTimeStamp) || !(mImageTimeStamp == other.mImageTimeStamp))
        return false;
    if (mDeviceNames.size() != other.mDeviceNames.size())
        return false;
    // The sizes are equal here, so a cannot run past its end while b drives the loop; both sets
    // are sorted, so equal sets match pairwise.
    auto a = mDeviceNames.begin();
    for (auto b = other.mDeviceNames.begin(); b != other.mDeviceNames.end(); ++a, ++b)
        if (!(*a == *b))
            return false;
    return true;
}

// The email follows the two time stamps, unlike the order of the members. UnPack and the files
// already cached depend on this order. The count is 16 bits wide, so the set must hold at most
// 65535 names.
void PeerUserInfo::Pack(Binary& out) const {
    out.WriteString(mFirstName);
    out.WriteString(mLastName);
    mCardTimeStamp.Pack(out);
    mImageTimeStamp.Pack(out);
    out.WriteString(mEmail);
    out.WriteUShort(static_cast<unsigned short>(mDeviceNames.size()));
    for (const DomainName& device : mDeviceNames)
        out.WriteString(device);
}

// Fills the card in place, so after a failure (true) it may hold a mix of new and old fields and
// should not be used.
bool PeerUserInfo::UnPack(Binary& in) {
    try {
        in.ReadString(mFirstName);
        in.ReadString(mLastName);
        // A time stamp reports failure by its result, and throwing sends that to the same log line
        // and exit as a failed read.
        if (mCardTimeStamp.UnPack(in) || mImageTimeStamp.UnPack(in))
            throw Binary::Exception();
        in.ReadString(mEmail);
        mDeviceNames.clear();
        unsigned short n = 0;
        in.ReadUShort(n);
        for (unsigned short i = 0; i < n; ++i) {
            std::string name;
            in.ReadString(name);
            mDeviceNames.insert(DomainName(name));
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::FATAL, "PeerUserInfo::UnPack exception");
        return true;
    }
    return in.GetError();
}

// Hashes the payload without the block header. Device names are packed in set order, so two equal
// cards give the same hash whatever order their devices were added in.
uint32_t PeerUserInfo::GetHash() const {
    Binary block;
    Pack(block);
    JenkinsHash hash;
    hash.Compute(reinterpret_cast<const char*>(block.GetData()) + Binary::kHeaderSize,
                 static_cast<int>(block.GetTotalSize() - Binary::kHeaderSize));
    return hash.Value;
}

std::string PeerUserInfo::CacheFolder(const DomainName& account) {
    // Lower-casing makes spellings that differ only in case share one folder, so "Ann" and "ann"
    // reach the same cards.
    std::string folder = account.GetLowerCase();
    if (!RecordCache::IsStorableName(folder))
        return {};
    return RecordCache::CacheRoot() + "/" + folder + "/PeerUserInfos";
}

std::string PeerUserInfo::CachePath(const DomainName& account, const DomainName& peer) {
    std::string folder = CacheFolder(account);
    std::string file = peer.GetLowerCase();
    if (folder.empty() || !RecordCache::IsStorableName(file))
        return {};
    return folder + "/" + file;
}

bool PeerUserInfo::Write(const DomainName& account, const DomainName& peer) const {
    // An empty peer fails without a log entry; other names that cannot become a path are logged
    // below.
    if (peer.empty())
        return true;
    std::string path = CachePath(account, peer);
    if (path.empty()) {
        logger.Write(Log::ERR, "PeerUserInfo::Write - refused card [%s] of [%s]", peer.DomainName::c_str(),
                     account.DomainName::c_str());
        return true;
    }
    // The result is not checked, because a folder that could not be made shows up as a failed
    // Store.
    RecordCache::MakeFolder(CacheFolder(account));
    Binary block;
    Pack(block);
    MutexLocker lock(&mCacheMutex);
    return RecordCache::Store(path, block);
}

// True means that nothing was stored, either because the card is unchanged or because Write
// failed. After a failed write the object already holds the new card, so repeating the call with
// it compares equal and does not write again.
bool PeerUserInfo::WriteIfChanged(const DomainName& account, const DomainName& peer, const PeerUserInfo& card) {
    if (card == *this)
        return true;
    *this = card;
    return Write(account, peer);
}

bool PeerUserInfo::Read(const DomainName& account, const DomainName& peer) {
    std::string path = CachePath(account, peer);
    if (path.empty())
        return true;
    try {
        Binary block;
        {
            MutexLocker lock(&mCacheMutex);
            // Load returns true on success, so it is negated here to fit this method's true for
            // failure.
            if (!RecordCache::Load(path, block))
                return true;
        }
        return UnPack(block);
    } catch (const std::exception&) {
        logger.Write(Log::ERR, "PeerUserInfo::Read - binary exception");
        return true;
    }
}

// The keys are file names and therefore lower case, whatever spelling the cards were written
// under. Cards that fail to load are left out, and the result is 0 in either case.
int PeerUserInfo::ReadAll(const DomainName& account, std::map<DomainName, PeerUserInfo>& cards) {
    std::set<std::string> names = FilesOf(CacheFolder(account));
    cards.clear();
    // One card serves for all files. That works because a successful UnPack sets each field and
    // clears the device names, so nothing of the previous peer remains.
    PeerUserInfo card;
    for (const std::string& name : names)
        if (!card.Read(account, DomainName(name)))
            cards.emplace(DomainName(name), card);
    return 0;
}

// Each card is written on its own and a failure does not stop the rest; files of peers missing
// from the map stay in place.
void PeerUserInfo::WriteAll(const DomainName& account, const std::map<DomainName, PeerUserInfo>& cards) {
    for (const auto& [peer, card] : cards)
        card.Write(account, peer);
}

bool PeerUserInfo::ClearCache(const DomainName& account, const DomainName& peer) {
    std::string path = CachePath(account, peer);
    if (path.empty())
        return false;
    MutexLocker lock(&mCacheMutex);
    return RecordCache::Remove(path);
}

bool PeerUserInfo::ClearAllCache(const DomainName& account) {
    std::string folder = CacheFolder(account);
    for (const std::string& name : FilesOf(folder)) {
        // Locked per file, so other readers and writers can get in between two removals, and a
        // card written after the listing survives.
        MutexLocker lock(&mCacheMutex);
        RecordCache::Remove(folder + "/" + name);
    }
    return true;
}

// Empties a "peers" folder directly under the cache root, which belongs to no account. CachePath
// puts cards one level deeper, in PeerUserInfos, so this never removes a current card and takes no
// lock.
bool PeerUserInfo::ClearOldCache() {
    std::string folder = RecordCache::CacheRoot() + "/peers";
    for (const std::string& name : FilesOf(folder))
        RecordCache::Remove(folder + "/" + name);
    return true;
}

void PeerUserInfo::DebugPrint(std::ostream& os, const std::string& prefix) const {
    os << prefix << "PeerUserInfo:        \n";
    os << prefix << "  First Name =       " << mFirstName << "\n";
    os << prefix << "  Last Name =        " << mLastName << "\n";
    os << prefix << "  Email =            " << mEmail << "\n";
    os << prefix << "  TimeStamp =        " << mCardTimeStamp.GetDateTime(false) << "\n";
    os << prefix << "  Image TimeStamp =  " << mImageTimeStamp.GetDateTime(false) << "\n";
    os << prefix << "  Devices:           \n";
    for (const DomainName& device : mDeviceNames)
        os << prefix << "    DeviceName =     " << static_cast<const std::string&>(device) << "\n";
}

std::string PeerUserInfo::PrintAll(const std::map<DomainName, PeerUserInfo>& cards) {
    std::ostringstream os;
    for (const auto& [peer, card] : cards) {
        os << "PeerUserInfo:      " << static_cast<const std::string&>(peer) << "\n";
        card.DebugPrint(os, "  ");
    }
    return os.str();
}
