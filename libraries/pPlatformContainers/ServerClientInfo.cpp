/*
 * Keeps records of served users as files, one folder per serving identity, and turns a record into
 * packed bytes, JSON or debug text. The single-file methods get their path from FilePath, which
 * refuses unusable names, then hold mCacheMutex around the RecordCache call. ReadAll and WriteAll
 * list the folder and go through Read and Write for each user, so the record's own format lives in
 * Pack and UnPack alone. Mind the return values: true means failure for UnPack, Read, Write and
 * the time-stamp methods, but success for the Clear methods.
 */
#include "ServerClientInfo.h"

#include "Binary.h"
#include "Log.h"
#include "MutexLocker.h"
#include "RecordCache.h"
#include "UserTree.h"

#include <cjson/cJSON.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <vector>

// One lock for the files of all servers. Read and Write take it themselves, so ReadAll and
// WriteAll call them without holding it.
Mutex ServerClientInfo::mCacheMutex;

namespace {

std::string Root() { return RecordCache::GroupRoot() + "/server-clients"; }

// The path of a file in the server's folder; empty when either name cannot be a file name.
std::string FilePath(const DomainName& server, const std::string& file) {
    // ServerFolder has already judged the server name, so an empty folder stands for a refused
    // server and just the file name is left to check here. Callers must test for the empty result
    // before they touch the disk.
    const std::string folder = ServerClientInfo::ServerFolder(server);
    if (folder.empty() || !RecordCache::IsStorableName(file)) {
        logger.Write(Log::ERR, "ServerClientInfo - refused cache file [%s] of server [%s]", file.c_str(),
                     server.GetLowerCase().c_str());
        return {};
    }
    return folder + "/" + file;
}

// The plain files of a folder, in ascending order.
std::vector<std::string> Files(const std::string& folder) {
    std::vector<UserTree::Entry> entries;
    std::vector<std::string> names;
    // The empty-folder test matters to ClearAllCache, which passes on ServerFolder's result
    // unchecked: a refused server gives no names, so nothing is removed. A folder that cannot be
    // listed looks the same as an empty one.
    if (folder.empty() || !UserTree::List(folder, entries))
        return names;
    for (const UserTree::Entry& entry : entries)
        if (S_ISREG(entry.st.st_mode))
            names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
}

// The comma goes in front of a name once something has been written, so "a" and "b" give "a,b" and
// an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names)
        out += (out.empty() ? "" : ",") + name;
    return out;
}

// A template because it serves both the DomainName set and the SecureName set; it relies on each
// converting to std::string.
template <class Set>
std::vector<std::string> Texts(const Set& names) {
    return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

ServerClientInfo::ServerClientInfo() = default;
ServerClientInfo::ServerClientInfo(const ServerClientInfo& other) = default;

// Lists the members by hand, while the copy constructor is defaulted. A new member must be added
// here too, or assignment will leave the old value in place.
ServerClientInfo& ServerClientInfo::operator=(const ServerClientInfo& other) {
    if (this == &other)
        return *this;
    mUserDomainName = other.mUserDomainName;
    mPeers = other.mPeers;
    mServers = other.mServers;
    mDevices = other.mDevices;
    mServices = other.mServices;
    mTimeStamp = other.mTimeStamp;
    mDefaultServer = other.mDefaultServer;
    return *this;
}

ServerClientInfo::~ServerClientInfo() = default;

// Lower-casing first makes spellings that differ only in case share one folder. A refusal is not
// logged here; FilePath and WriteAll do that.
std::string ServerClientInfo::ServerFolder(const DomainName& server) {
    const std::string name = server.GetLowerCase();
    if (!RecordCache::IsStorableName(name))
        return {};
    return Root() + "/" + name;
}

// The order is user name, services, time stamp, then peers, servers and devices, each behind a
// 32-bit count, and last the default server. UnPack reads in exactly this order, so a change to
// one needs the same change in the other, and files already cached would no longer match.
void ServerClientInfo::Pack(Binary& out) const {
    out.WriteString(mUserDomainName);
    mServices.Pack(out);
    mTimeStamp.Pack(out);
    out.WriteULong(static_cast<unsigned int>(mPeers.size()));
    for (const DomainName& peer : mPeers)
        out.WriteString(peer);
    out.WriteULong(static_cast<unsigned int>(mServers.size()));
    for (const SecureName& server : mServers)
        out.WriteString(server);
    out.WriteULong(static_cast<unsigned int>(mDevices.size()));
    for (const auto& [device, seen] : mDevices) {
        out.WriteString(device);
        seen.Pack(out);
    }
    out.WriteString(mDefaultServer);
}

// Fields are filled as they are read, so a failure part way leaves the earlier ones changed. Start
// from a fresh record, as ReadAll does, when old set entries must not mix with the new ones.
bool ServerClientInfo::UnPack(Binary& in) {
    try {
        std::string text;
        in.ReadString(text);
        mUserDomainName = text;
        // The || runs left to right and stops at the first failure, which keeps the reads in
        // packed order.
        if (mServices.UnPack(in) || mTimeStamp.UnPack(in))
            throw Binary::Exception();
        unsigned int count = 0;
        in.ReadULong(count);
        for (unsigned int i = 0; i < count; ++i) {
            in.ReadString(text);
            mPeers.insert(DomainName(text));
        }
        in.ReadULong(count);
        for (unsigned int i = 0; i < count; ++i) {
            in.ReadString(text);
            mServers.insert(SecureName(text));
        }
        in.ReadULong(count);
        for (unsigned int i = 0; i < count; ++i) {
            in.ReadString(text);
            TimeClass seen;
            if (seen.UnPack(in))
                throw Binary::Exception();
            mDevices[DomainName(text)] = seen;
        }
        in.ReadString(text);
        mDefaultServer = text;
    } catch (const Binary::Exception&) {
        logger.Write(Log::FATAL, "ServerClientInfo::UnPack exception");
        return true;
    }
    // Reports an error the block has noted without throwing.
    return in.GetError();
}

// The file is named after the record's own lower-cased mUserDomainName, so a record without a user
// has nowhere to go and is turned down first.
bool ServerClientInfo::Write(const DomainName& server) const {
    if (mUserDomainName == DomainName())
        return true;
    const std::string path = FilePath(server, mUserDomainName.GetLowerCase());
    if (path.empty())
        return true;
    RecordCache::MakeFolder(ServerFolder(server));
    // Packing happens before the lock is taken, so the lock covers just the store.
    Binary block;
    Pack(block);
    MutexLocker lock(&mCacheMutex);
    return RecordCache::Store(path, block);
}

// The user argument picks the file; mUserDomainName is then set from the file's content.
bool ServerClientInfo::Read(const DomainName& server, const DomainName& user) {
    const std::string path = FilePath(server, user.GetLowerCase());
    if (path.empty())
        return true;
    try {
        Binary block;
        {
            // The lock ends with this inner scope. Once loaded, the block belongs to this call
            // alone and can be unpacked without it. Load returns false on failure, the reverse of
            // this method's own result.
            MutexLocker lock(&mCacheMutex);
            if (!RecordCache::Load(path, block))
                return true;
        }
        return UnPack(block);
    } catch (const std::exception&) {
        logger.Write(Log::ERR, "ServerClientInfo::Read - binary exception");
        return true;
    }
}

// Replaces the map's content. The keys come from the file names, which Write made lower-case. A
// record that cannot be read is left out and the result is still 0, so the caller cannot tell from
// it that one was skipped.
int ServerClientInfo::ReadAll(const DomainName& server, std::map<DomainName, ServerClientInfo>& map) {
    const std::vector<std::string> names = Files(ServerFolder(server));
    map.clear();
    for (const std::string& name : names) {
        // The time stamp shares the folder with the user files but is not a packed user record.
        if (name == kTimeStampFile)
            continue;
        ServerClientInfo record;
        if (!record.Read(server, DomainName(name)))
            map.emplace(DomainName(name), record);
    }
    return 0;
}

// Makes the folder mirror the map: the old files go first, so a user no longer in the map leaves
// no file behind. The time-stamp file goes with them, so WriteTimeStamp has to come after this
// call for the stamp to last. The result is 0 even when the server is refused or a single write
// fails.
int ServerClientInfo::WriteAll(const DomainName& server, const std::map<DomainName, ServerClientInfo>& map) {
    const std::string folder = ServerFolder(server);
    if (folder.empty()) {
        logger.Write(Log::ERR, "ServerClientInfo::WriteAll - refused server [%s]", server.GetLowerCase().c_str());
        return 0;
    }
    RecordCache::MakeFolder(folder);
    for (const std::string& name : Files(folder))
        RecordCache::Remove(folder + "/" + name);
    // The map key is not used; Write names the file from the record, and a record with an empty
    // user name produces none.
    for (const auto& [user, record] : map)
        record.Write(server);
    return 0;
}

// Follows the steps of Read: path, load under the lock, unpack outside it. The argument is not
// touched when the name is refused or the file cannot be loaded.
bool ServerClientInfo::ReadTimeStamp(const DomainName& server, TimeClass& time) {
    const std::string path = FilePath(server, kTimeStampFile);
    if (path.empty())
        return true;
    try {
        Binary block;
        {
            MutexLocker lock(&mCacheMutex);
            if (!RecordCache::Load(path, block))
                return true;
        }
        return time.UnPack(block);
    } catch (const std::exception&) {
        logger.Write(Log::ERR, "ServerClientInfo::Read - binary exception");
        return true;
    }
}

bool ServerClientInfo::WriteTimeStamp(const DomainName& server, const TimeClass& time) {
    const std::string path = FilePath(server, kTimeStampFile);
    if (path.empty())
        return true;
    // The folder may not exist yet if no user record has been written for this server, so it is
    // made before the store.
    RecordCache::MakeFolder(ServerFolder(server));
    try {
        Binary block;
        time.Pack(block);
        MutexLocker lock(&mCacheMutex);
        return RecordCache::Store(path, block);
    } catch (const std::exception&) {
        logger.Write(Log::ERR, "ServerClientInfo::Write - binary exception");
        return true;
    }
}

// Here true means a file was removed, so a refused name gives false, unlike in Read and Write.
bool ServerClientInfo::ClearCache(const DomainName& server, const DomainName& user) {
    const std::string path = FilePath(server, user.GetLowerCase());
    if (path.empty())
        return false;
    MutexLocker lock(&mCacheMutex);
    return RecordCache::Remove(path);
}

// Takes the time-stamp file along with the user files and keeps the folder itself. The result is
// true even if there was nothing to remove.
bool ServerClientInfo::ClearAllCache(const DomainName& server) {
    const std::string folder = ServerFolder(server);
    for (const std::string& name : Files(folder))
        RecordCache::Remove(folder + "/" + name);
    return true;
}

// Works on the root itself; the per-server folders in it are not plain files, so Files passes over
// them.
bool ServerClientInfo::ClearOldCache() {
    const std::string folder = Root();
    for (const std::string& name : Files(folder))
        RecordCache::Remove(folder + "/" + name);
    return true;
}

// Adds to out without clearing it, so one set can collect the peers of several records.
void ServerClientInfo::GetKnownPeers(std::set<DomainName>& out) const { out.insert(mPeers.begin(), mPeers.end()); }

// Sets become one comma-separated string each, not JSON arrays. Devices appear by name without the
// time last seen, and mDefaultServer is not included. cJSON copies the strings it is given, so the
// temporaries built below may go away. Free the result with cJSON_Delete.
cJSON* ServerClientInfo::PackJSON() const {
    cJSON* json = cJSON_CreateObject();
    std::ostringstream services;
    services << mServices;
    std::vector<std::string> devices;
    for (const auto& [device, seen] : mDevices)
        devices.push_back(device);
    cJSON_AddStringToObject(json, "UserDomainName", static_cast<const std::string&>(mUserDomainName).c_str());
    cJSON_AddStringToObject(json, "Services", services.str().c_str());
    cJSON_AddStringToObject(json, "TimeStamp", mTimeStamp.GetDateTime(false).c_str());
    cJSON_AddStringToObject(json, "peers", Joined(Texts(mPeers)).c_str());
    cJSON_AddStringToObject(json, "devices", Joined(devices).c_str());
    cJSON_AddStringToObject(json, "servers", Joined(Texts(mServers)).c_str());
    return json;
}

// Each line starts with the prefix, so the text can be nested in another dump. Unlike PackJSON it
// shows when each device was last seen and the default server.
void ServerClientInfo::DebugPrint(std::ostream& os, const std::string& prefix) const {
    os << prefix << "<< class ServerClientInfo >>\n";
    os << prefix << "mUserDomainName:           " << static_cast<const std::string&>(mUserDomainName) << "\n";
    os << prefix << "mServices                  " << mServices << "\n";
    os << prefix << "mTimeStamp                 \n";
    mTimeStamp.DebugPrint(os, prefix + "  ");
    os << prefix << "mPeers                     \n";
    for (const DomainName& peer : mPeers)
        os << prefix << "  " << static_cast<const std::string&>(peer) << "\n";
    os << prefix << "mServers                   \n";
    for (const SecureName& server : mServers)
        os << prefix << "  " << static_cast<const std::string&>(server) << "\n";
    os << prefix << "mDevices                   \n";
    for (const auto& [device, seen] : mDevices)
        os << prefix << "  name: " << static_cast<const std::string&>(device) << "  last: " << seen.GetDateTime(false)
           << "\n";
    os << prefix << "mDefaultServer:            " << static_cast<const std::string&>(mDefaultServer) << "\n";
}
