#include "Account.h"

#include <algorithm>

std::string Account::GetAccountFromDeviceIdentity(const std::string& deviceIdentity)
{
    std::vector<size_t> dots;
    for (size_t at = deviceIdentity.find('.'); at != std::string::npos; at = deviceIdentity.find('.', at + 1))
        dots.push_back(at);
    // Labels = dots + 1; the last three labels begin after the third dot from the end.
    if (dots.size() + 1 < 4)
        return deviceIdentity;
    return deviceIdentity.substr(dots[dots.size() - 3] + 1);
}

void Account::addIdentity(const std::string& identity)
{
    if (!identities) {
        identities.emplace(1, identity);
        return;
    }
    if (std::find(identities->begin(), identities->end(), identity) == identities->end())
        identities->push_back(identity);
}
