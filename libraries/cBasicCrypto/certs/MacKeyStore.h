#pragma once
// Named symmetric keys kept outside the files they protect, one item per key name. On this
// platform an item is a root-only key file of the platform key-file store (the stand-in for a
// generic-password item of the keychain); the item's value is the raw key bytes.
//
// All operations are static, thread-safe and may be called from any thread. Every failure gives
// false and an error text of at most 254 characters that says why.

#include <string>
#include <vector>

class MacKeyStore {
public:
    // Draws keyBits / 8 random bytes and adds them as a new item. An existing item of that name
    // is never replaced: the add then fails with the store's duplicate-item error. Key sizes that
    // are not a positive whole number of bytes up to the store's item limit are refused.
    static bool CreateAndSaveKey(std::string keyName, unsigned int keyBits, std::string& errorText);
    // Empties key and fills it with the item's bytes.
    static bool GetKey(std::string keyName, std::vector<unsigned char>& key, std::string& errorText);
    // Removes the item.
    static bool DeleteKey(std::string keyName, std::string& errorText);
};
