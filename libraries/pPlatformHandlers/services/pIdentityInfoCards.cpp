// The peer-user cards of an identity: the name and picture time stamp of each peer user, kept
// in memory and in the account's card cache; a card pushed at login asks for the user's picture
// when the device has none or an older one.

#include <string>
#include <utility>
#include <vector>

#include "BaseOsUtils.h"
#include "MutexLocker.h"
#include "PeerInfoMsg.h"
#include "RequestImages.h"
#include "pIdentityInfo.h"

void pIdentityInfo::UpdatePeerInfo(const DomainName& user, const PeerUserInfo& card) {
    const DomainName account = mLocalName.GetFullUserName();
    MutexLocker lock(&mPeerUserInfosMutex);
    const auto it = mPeerUserInfos.find(user);
    if (it == mPeerUserInfos.end()) {
        card.Write(account, user);
        mPeerUserInfos.emplace(user, card);
    } else {
        it->second.WriteIfChanged(account, user, card);
    }
}

void pIdentityInfo::UpdatePeerUserInfos(const std::map<DomainName, PeerUserInfo>& cards,
                                        const std::set<DomainName>& removed) {
    if (cards.empty() && removed.empty()) return;
    MutexLocker lock(&mPeerUserInfosMutex);
    for (const auto& [user, card] : cards) mPeerUserInfos.insert_or_assign(user, card);
    for (const DomainName& user : removed) mPeerUserInfos.erase(user);
    PeerUserInfo::WriteAll(mLocalName.GetFullUserName(), mPeerUserInfos);
}

void pIdentityInfo::UpdatePeerInfosFromConnect(const PeerInfoMsg& message) {
    const DomainName account = mLocalName.GetFullUserName();
    {
        MutexLocker lock(&mPeerUserInfosMutex);
        if (mPeerUserInfos.empty()) PeerUserInfo::ReadAll(account, mPeerUserInfos);
    }
    std::string deviceType;
    BaseOsUtils::GetRegistryString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey, "DeviceType",
                                   deviceType, "");
    bool wanted = false;
    {
        MutexLocker lock(&mPeerUserInfosMutex);
        const auto it = mPeerUserInfos.find(message.peer);
        std::string path;
        wanted = it == mPeerUserInfos.end() || !HasAvatar(message.peer, path) ||
                 it->second.mImageTimeStamp < message.mPeerUserInfo.mImageTimeStamp;
        mPeerUserInfos.insert_or_assign(message.peer, message.mPeerUserInfo);
        message.mPeerUserInfo.Write(account, message.peer);
    }
    // A server keeps no pictures; the setting's text counts exactly as written.
    if (!wanted || deviceType == "server") return;
    std::vector<std::pair<std::string, std::string>> images{{"peer", message.peer}};
    HandleIdentityUpdate(mLocalName, images);
}

void pIdentityInfo::HandleIdentityUpdate(const std::string& name,
                                         std::vector<std::pair<std::string, std::string>>& images) {
    SendMessage(RequestImages(name, true, images));
}
