#pragma once

// UpdateClientCacheAck (type 119, base NamedSender), connect server to client: the account's
// records that changed, what to drop, and the account's names.
//
// Packed after the NamedSender part:
//   mItems               u16 n; per item the item (u16), its TimeClass and the record as a whole
//                        packed block (u32 total length, u16 flags, u16 version, payload)
//   mPeerInfos           u16 n; per peer user its name (string) and its PeerUserInfo
//   mDomainGroups        u16 n; per group its name (string) and the DomainGroup
//   mRemovedPeerInfos    u16 n and n names  } absent from older servers (empty); present only
//   mRemovedDomainGroups u16 n and n names  } together
//   mAccounts            u16 n and n names (absent: empty)
//   mCacheIdentity       string (absent: empty)

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include "Binary.h"
#include "DomainGroup.h"
#include "DomainName.h"
#include "NamedSender.h"
#include "PeerUserInfo.h"
#include "TimeClass.h"
#include "UpdateClientCache.h"

class UpdateClientCacheAck : public NamedSender {
public:
    UpdateClientCacheAck();
    UpdateClientCacheAck(const UpdateClientCacheAck& other);
    UpdateClientCacheAck& operator=(const UpdateClientCacheAck& other);
    ~UpdateClientCacheAck() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    std::map<UpdateClientCache::Item, std::pair<TimeClass, Binary>> mItems;
    std::map<DomainName, PeerUserInfo> mPeerInfos;
    std::map<std::string, DomainGroup> mDomainGroups;
    std::set<DomainName> mRemovedPeerInfos;
    std::set<std::string> mRemovedDomainGroups;
    std::set<DomainName> mAccounts;
    std::string mCacheIdentity;
};
