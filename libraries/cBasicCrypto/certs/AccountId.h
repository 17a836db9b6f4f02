#pragma once
// The key of an account: e-mail address, region and organisation id, ordered field by field,
// byte-wise and case-sensitively.

#include <string>

namespace BasicCrypto {

class AccountId {
public:
    AccountId(std::string email, std::string region, std::string orgId);

    bool operator<(const AccountId& other) const;
    bool operator==(const AccountId& other) const;

    std::string email;
    std::string region;
    std::string orgId;
};

}  // namespace BasicCrypto
