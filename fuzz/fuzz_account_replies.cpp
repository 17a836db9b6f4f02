// The registry's account replies as the client reads them: the user lookup, the login (token,
// issue and expiry times, the user record) and the identities list.
//
// Invariants: a lookup that succeeds gives a decimal org id; a status text is "SUCCESS" exactly
// when its reader succeeds; a failed identities read keeps no more pairs than the reply has
// elements.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "RegistryRequest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    unsigned next = 0;
    std::string orgId, status;
    const bool looked = RegistryRequest::ParseUserLookupReply(text, next, orgId, status);
    Check(looked == (status == "SUCCESS"));
    if (looked)
        Check(!orgId.empty() && orgId.find_first_not_of("-0123456789") == std::string::npos);

    std::string token, error;
    TimeClass expiry;
    RegistryRequest::UserInfo user;
    if (RegistryRequest::ParseAuthenticate(text, token, expiry, user, error))
        Check(error.empty());

    RegistryRequest::IdentitiesData list;
    const bool listed = RegistryRequest::ParseIdentitiesReply(text, list);
    Check(listed == (list.statusText == "SUCCESS"));
    Check(list.identities.size() <= size);
    return 0;
}
