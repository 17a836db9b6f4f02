/*
 * Builds account keys and compares them over the same three fields, so two keys are equal exactly
 * when neither of them orders before the other.
 */
#include "AccountId.h"

#include <tuple>
#include <utility>

namespace BasicCrypto {

AccountId::AccountId(std::string e, std::string r, std::string o)
    : email(std::move(e)), region(std::move(r)), orgId(std::move(o))
{
}

bool AccountId::operator<(const AccountId& other) const
{
    return std::tie(email, region, orgId) < std::tie(other.email, other.region, other.orgId);
}

bool AccountId::operator==(const AccountId& other) const
{
    return email == other.email && region == other.region && orgId == other.orgId;
}

}  // namespace BasicCrypto
