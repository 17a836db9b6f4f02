#pragma once
// ACCOUNTSREPLY (801): the device's local identities.
//
// JSON after the envelope: "accounts" (the identities' secure names), "expired" (one flag per
// account: true means connected), "activeAccount", "vendraAccounts" (only when not empty),
// "hasBlockedAccount", and "upgradeRequired": true only when the software version was refused.

#include <string>
#include <vector>

#include "WebMessage.h"

class AccountsReply : public WebMessage {
public:
    AccountsReply();
    void PackJSON(std::string& out) const override;

    std::vector<std::string> accounts;
    std::vector<bool> expired;
    std::string activeAccount;
    std::vector<std::string> vendraAccounts;
    bool hasBlockedAccount = false;
    // Cleared when a connect server refused this software version.
    bool versionAccepted = true;
};
