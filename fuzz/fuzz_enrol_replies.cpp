// The registry's replies to an identity: the sign-in reply (token, issue and expiry times, the
// user record) and the renewal's user-data reply ("name,e-mail,server seconds").
//
// Invariants: a sign-in read that fails leaves the outputs as they were, one that succeeds gives
// a user record that is a JSON object; a user-data read that succeeds names the identity asked
// about (in any letter case) and never yields a part with a comma.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <cjson/cJSON.h>

#include "FuzzSupport.h"
#include "RegistryRequest.h"

namespace {


std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::string token = "unchanged", user = "unchanged";
    TimeClass expiry;
    expiry.mSeconds = 7;
    const int signIn = RegistryRequest::ParseAuthenticateSdn(text, token, expiry, user);
    Check(signIn == 0 || signIn == 3 || signIn == 6);
    if (signIn != 0) {
        Check(token == "unchanged" && user == "unchanged" && expiry.mSeconds == 7);
    } else {
        cJSON* parsed = cJSON_Parse(user.c_str());
        Check(cJSON_IsObject(parsed));
        cJSON_Delete(parsed);
    }

    const std::string name = "laptop.alice.acme.tcom";
    std::string commonName, email;
    long long seconds = 0;
    if (RegistryRequest::ParseUserDataReply(text, name, commonName, email, seconds) == 0) {
        Check(Lower(commonName) == name);
        Check(email.find(',') == std::string::npos);
    }
    return 0;
}
