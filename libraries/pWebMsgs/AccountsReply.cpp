/*
 * Fills a cJSON tree from the public fields and hands it to PrintJSON. The accounts and expired
 * lists are paired by position, so they must be filled with the same length and order.
 */
#include "AccountsReply.h"

#include <cjson/cJSON.h>

AccountsReply::AccountsReply() : WebMessage(mtype::AccountsReply) {}

void AccountsReply::PackJSON(std::string& out) const {
    cJSON* object = CreateBaseJSON("ACCOUNTSREPLY");
    cJSON* list = cJSON_AddArrayToObject(object, "accounts");
    for (const std::string& account : accounts) cJSON_AddItemToArray(list, cJSON_CreateString(account.c_str()));
    cJSON* flags = cJSON_AddArrayToObject(object, "expired");
    for (bool connected : expired) cJSON_AddItemToArray(flags, cJSON_CreateBool(connected));
    cJSON_AddStringToObject(object, "activeAccount", activeAccount.c_str());
    // With no such accounts the key is absent, not an empty array.
    if (!vendraAccounts.empty()) {
        cJSON* vendra = cJSON_AddArrayToObject(object, "vendraAccounts");
        for (const std::string& account : vendraAccounts)
            cJSON_AddItemToArray(vendra, cJSON_CreateString(account.c_str()));
    }
    cJSON_AddBoolToObject(object, "hasBlockedAccount", hasBlockedAccount);
    // A missing key means the version was accepted.
    if (!versionAccepted) cJSON_AddTrueToObject(object, "upgradeRequired");
    PrintJSON(object, out);
}
