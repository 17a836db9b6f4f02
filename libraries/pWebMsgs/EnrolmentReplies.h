#pragma once
// The replies of the enrolment commands:
//  - USERLOOKUPREPLY (826): "next" (0 a password, 1 a one-time code sent by e-mail, -1 the lookup
//    failed, -2 a login step this device does not offer; left out for any other step) and "orgId".
//  - REQUESTIDENTITIESREPLY (827): "returnCode", "numActivated" (only above 0), "isNew",
//    "missingInfo", "newPassword", "firstName", "lastName", "activationResults" (array of
//    {"identity", "response"} in name order).
//  - AUTHENTICATEREPLY (828): "accessToken", "expiresAt" (date and time without microseconds),
//    "user" (the registry's user object with "orgShortName" added; left out when it does not parse).

#include <map>
#include <string>

#include "SecureName.h"
#include "TimeClass.h"
#include "WebMessage.h"

class UserLookupReply : public WebMessage {
public:
    static constexpr mtype::MessageType kType = static_cast<mtype::MessageType>(826);
    // The internal steps behind "next" -1 and -2.
    static constexpr int kLookupFailed = 100;
    static constexpr int kUnsupportedStep = 101;

    UserLookupReply();
    void PackJSON(std::string& out) const override;

    int nextStep = 0;
    std::string orgId;
};

class RequestIdentitiesReply : public WebMessage {
public:
    static constexpr mtype::MessageType kType = static_cast<mtype::MessageType>(827);

    RequestIdentitiesReply();
    void PackJSON(std::string& out) const override;
    // Reads a packed reply back ("m" must be REQUESTIDENTITIESREPLY); an empty error becomes the
    // first non-empty activation response.
    void UnPackJSON(const std::string& json) override;

    bool isNew = false;
    bool missingInfo = false;
    bool newPassword = false;
    std::string firstName;
    std::string lastName;
    int returnCode = 0;
    int numActivated = 0;
    std::map<SecureName, std::string> activationResults;
};

class AuthenticateReply : public WebMessage {
public:
    static constexpr mtype::MessageType kType = static_cast<mtype::MessageType>(828);

    AuthenticateReply();
    void PackJSON(std::string& out) const override;

    std::string accessToken;
    TimeClass expiresAt;
    std::string user;
    std::string orgShortName;
};
