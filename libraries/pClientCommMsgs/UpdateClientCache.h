#pragma once

// UpdateClientCache (type 118, base NamedSender), client to connect server: asks for the whole
// account cache (mInit) or lists the time stamps of what the client holds (mMissing).
//
// Packed after the NamedSender part: mInit (bool), mMissing (bool); u16 n and per item the item
// (u16) and its TimeClass; u16 n and per peer user its name (string) and TimeClass; u16 n and
// per group its name (string) and TimeClass. Every field is required.

#include <map>
#include <ostream>
#include <string>

#include "DomainName.h"
#include "NamedSender.h"
#include "TimeClass.h"

class UpdateClientCache : public NamedSender {
public:
    enum Item : unsigned short { PeerSecurity = 0, DomainInfo = 1 };

    UpdateClientCache();
    explicit UpdateClientCache(const std::string& senderName);
    UpdateClientCache(const UpdateClientCache& other);
    UpdateClientCache& operator=(const UpdateClientCache& other);
    ~UpdateClientCache() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    void PackMessage(Binary& b) const override;
    bool UnPackMessage(Binary& b) override;

    static std::string GetItemStr(Item item);
    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;

    bool mInit = false;
    bool mMissing = false;
    std::map<Item, TimeClass> mItems;
    std::map<DomainName, TimeClass> mPeerInfoTimeStamps;
    std::map<std::string, TimeClass> mDomainGroups;
};
