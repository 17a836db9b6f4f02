// The pictures (avatars) of users: one file per user in a folder that all identities of the
// device share, "<full user name in lower case>.<extension>". The connect server pushes them;
// the web API hands out where they lie.
//
// The folder lies in the user's home, so every change goes through UserTree, and a pushed
// picture is stored only under a well-formed user name and a picture extension: the server's
// text never chooses where root writes.

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "Binary.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "RWMutex.h"
#include "UpdateImage.h"
#include "UserTree.h"
#include "pIdentityInfo.h"
#include "tavFileInfo.h"

namespace {

// The folder as last listed (names relative to it), and whether it changed since.
std::set<tavFileInfo>& gPeerFiles = *new std::set<tavFileInfo>();
RWMutex& gPeerFilesMutex = *new RWMutex();
bool gPeerFilesChanged = true;

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The owner of the home, who owns the folder and its pictures (keep values when unknown).
void HomeOwner(unsigned int& uid, unsigned int& gid) {
    if (!OsUtils::GetUidGid(OsUtils::GetMyFullHome(), uid, gid)) {
        uid = UserTree::kKeepUid;
        gid = UserTree::kKeepGid;
    }
}

void EnsureFolder(const std::string& folder) {
    unsigned int uid = UserTree::kKeepUid;
    unsigned int gid = UserTree::kKeepGid;
    HomeOwner(uid, gid);
    UserTree::MakeDirs(folder, 0700, uid, gid);
}

// The regular files of the folder (a link or anything else is no picture).
void ListFolder(const std::string& folder, std::set<tavFileInfo>& files) {
    std::vector<UserTree::Entry> entries;
    if (!UserTree::List(folder, entries)) return;
    for (const UserTree::Entry& entry : entries)
        if (S_ISREG(entry.st.st_mode))
            files.insert(tavFileInfo(entry.name, entry.st.st_size, entry.st.st_mtime, 0));
}

// Takes the read lock, re-listing the folder first when it changed (or, with whenEmpty, when
// nothing is listed).
void ReadLockListing(bool whenEmpty) {
    gPeerFilesMutex.ReadLock();
    if (!gPeerFilesChanged && !(whenEmpty && gPeerFiles.empty())) return;
    gPeerFilesMutex.ReadUnlock();
    gPeerFilesMutex.WriteLock();
    if (gPeerFilesChanged || (whenEmpty && gPeerFiles.empty())) {
        const std::string folder = pIdentityInfo::AvatarDirectory();
        EnsureFolder(folder);
        gPeerFiles.clear();
        ListFolder(folder, gPeerFiles);
        gPeerFilesChanged = false;
    }
    gPeerFilesMutex.WriteUnlock();
    gPeerFilesMutex.ReadLock();
}

}  // namespace

std::string pIdentityInfo::AvatarDirectory() { return OsUtils::GetMyFullHome() + kAvatarFolder; }

bool pIdentityInfo::IsAvatarName(const std::string& user) {
    // Labels of letters, digits and "-", joined by single dots.
    if (user.empty() || user.size() > 253) return false;
    bool labelStart = true;
    for (char c : user) {
        if (c == '.') {
            if (labelStart) return false;
            labelStart = true;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
        labelStart = false;
    }
    return !labelStart;
}

bool pIdentityInfo::IsAvatarExtension(const std::string& extension) {
    const std::string lower = Lower(extension);
    return lower == "jpg" || lower == "jpeg" || lower == "png" || lower == "gif";
}

bool pIdentityInfo::HasAvatar(const DomainName& user, std::string& path) {
    ReadLockListing(false);
    bool found = false;
    for (const tavFileInfo& file : gPeerFiles) {
        const std::string& name = file.mName;
        const size_t jpg = name.rfind(".jpg");
        if (name.size() <= 3 || jpg == std::string::npos) continue;
        if (DomainName(name.substr(0, jpg)) == user) {
            path = AvatarDirectory() + "/" + name;
            found = true;
            break;
        }
    }
    gPeerFilesMutex.ReadUnlock();
    return found;
}

std::string pIdentityInfo::GetUserImageLoc(const DomainName& user) {
    const std::string wanted = Lower(user);
    ReadLockListing(true);
    std::string location = "icons/app/peer.gif";
    for (const tavFileInfo& file : gPeerFiles) {
        const std::string name = Lower(file.mName);
        const size_t jpg = name.rfind(".jpg");
        if (name.size() <= 3 || jpg == std::string::npos) continue;
        if (name.substr(0, jpg) == wanted) {
            location = "icons/peer/" + file.mName;
            break;
        }
    }
    gPeerFilesMutex.ReadUnlock();
    return location;
}

bool pIdentityInfo::PutAvatar(const DomainName& user, Binary& image, const std::string& extension, bool useDefault) {
    const std::string suffix = useDefault ? std::string("jpg") : extension;
    const std::string& userText = user;
    if (!IsAvatarName(userText) || !IsAvatarExtension(suffix)) {
        logger.Write(Log::ERR, "pIdentityInfo::PutAvatar: picture of \"%s\" with extension \"%s\" refused",
                     userText.c_str(), suffix.c_str());
        return false;
    }
    const std::string folder = AvatarDirectory();
    EnsureFolder(folder);
    std::set<tavFileInfo> files;
    ListFolder(folder, files);
    for (const tavFileInfo& file : files) {
        const size_t dot = file.mName.rfind('.');
        if (dot == std::string::npos) continue;
        if (DomainName(file.mName.substr(0, dot)) == user) UserTree::Unlink(folder + "/" + file.mName);
    }

    const std::string path = folder + "/" + Lower(userText) + "." + suffix;
    std::string bytes;
    bool read = true;
    if (useDefault) {
        read = UserTree::ReadFile(kDefaultAvatar, bytes);
        if (!read) logger.Write(Log::ERR, "pIdentityInfo::PutAvatar: default picture %s not found", kDefaultAvatar);
    } else if (image.GetData() != nullptr && image.GetTotalSize() >= Binary::kHeaderSize) {
        bytes.assign(reinterpret_cast<const char*>(image.GetData()) + Binary::kHeaderSize, image.GetDataSize());
    }
    // The file belongs to the home's user, as the folder does.
    unsigned int uid = UserTree::kKeepUid;
    unsigned int gid = UserTree::kKeepGid;
    HomeOwner(uid, gid);
    const bool written = read && UserTree::WriteFile(path, bytes, 0700, uid, gid);
    if (read && !written) logger.Write(Log::ERR, "pIdentityInfo::PutAvatar: %s not written", path.c_str());

    gPeerFilesMutex.WriteLock();
    gPeerFilesChanged = true;
    gPeerFilesMutex.WriteUnlock();
    return written;
}

void pIdentityInfo::ProcessUpdateImage(const UpdateImage& message) {
    std::string user = message.mUserName.empty()
                           ? static_cast<const std::string&>(SecureName(message.senderCommonName).GetFullUserName())
                           : message.mUserName;
    // "*.user.domain.ext": the wildcard device label goes.
    if (!user.empty() && user[0] == '*') user = SecureName(user).GetFullUserName();
    if (!IsAvatarName(user) || !IsAvatarExtension(message.mUseDefaultImage ? "jpg" : message.mFileExtension)) {
        logger.Write(Log::ERR, "pIdentityInfo::ProcessUpdateImage: picture of \"%s\" refused", user.c_str());
        return;
    }
    Binary picture(message.mImage);
    const std::string own = mLocalName.GetFullUserName();
    if (user == own) {
        PutAvatar(DomainName(user), picture, message.mFileExtension, message.mUseDefaultImage);
        return;
    }
    MutexLocker lock(&mPeerUserInfosMutex);
    const auto card = mPeerUserInfos.find(DomainName(user));
    if (card != mPeerUserInfos.end()) {
        card->second.mImageTimeStamp = message.mTimeStamp;
        card->second.Write(mLocalName.GetFullUserName(), DomainName(user));
    }
    PutAvatar(DomainName(user), picture, message.mFileExtension, message.mUseDefaultImage);
}
