#pragma once
// What the registry client's enrolment needs of client services: the device id of an
// organisation, and taking a freshly enrolled identity in (its parameters cache dropped, the
// identity added, the user card stored). Client services install an implementation of their own
// (Install); until then the built-in one keeps device ids for the life of the process and does
// nothing with a new identity.
//
// Threads: Install and Current from any thread; an installed implementation stays alive while it
// is installed and must be callable from any thread.

#include "DomainName.h"
#include "SecureName.h"
#include "TimeClass.h"

#include <set>
#include <string>

// The user card of an enrolled account as the enrolment fills it (client services keep it as
// their peer user card).
struct EnrolmentCard {
    std::string firstName;
    std::string lastName;
    std::string email;
    TimeClass cardTimeStamp;
    TimeClass imageTimeStamp;
    std::set<DomainName> deviceNames;
};

class EnrolmentServices {
public:
    // Length of a device id: three groups of five of [0-9A-Z] joined by "-".
    static constexpr size_t kDeviceIdLength = 17;

    EnrolmentServices() = default;
    virtual ~EnrolmentServices();
    EnrolmentServices(const EnrolmentServices&) = delete;
    EnrolmentServices& operator=(const EnrolmentServices&) = delete;

    // The device id stored for the organisation; one is made when there is none.
    virtual std::string GetDeviceId(const std::string& orgId);
    // Deletes the identity's parameters cache.
    virtual void ClearParametersFromCache(const DomainName& fullUserName);
    // Takes a freshly enrolled identity in.
    virtual void AddNewIdentity(const SecureName& name, bool makeActive);
    // Stores the user card of the identity's account.
    virtual void UpdatePeerUserInfo(const SecureName& identity, const DomainName& fullUserName,
                                    const EnrolmentCard& card);

    // A new random device id.
    static std::string MakeDeviceId();

    static EnrolmentServices& Current();
    // Installs an implementation; nullptr goes back to the built-in one.
    static void Install(EnrolmentServices* services);
};
