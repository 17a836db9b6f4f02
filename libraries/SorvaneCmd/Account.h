#pragma once
// The account card of one local identity's user, as GETDEVICES and GETACCOUNTS report it.

#include <optional>
#include <string>
#include <vector>

class Account {
public:
    std::string emailAddress;
    std::string firstName;
    std::string lastName;
    std::string iconFileName;  // never filled by the library
    // The account names of the device's identities; absent until the first is added.
    std::optional<std::vector<std::string>> identities;

    // The account name of a device's secure name: with four or more labels the last three
    // (device.user.domain.extension gives user.domain.extension), else the name itself.
    static std::string GetAccountFromDeviceIdentity(const std::string& deviceIdentity);
    // Appends an identity unless an equal one is already listed.
    void addIdentity(const std::string& identity);
};
