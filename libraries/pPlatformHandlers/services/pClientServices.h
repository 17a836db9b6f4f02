#pragma once
// Client services: the owner of the device's identities. So far only the list of registered
// identity names in the settings ("SecureNames" under the connection key of the default hive).

#include "SecureName.h"

class pClientServices {
public:
    // Records a name. The same name in other letter case is replaced by this text (moved to the
    // end); an exact duplicate writes nothing.
    static void AddToSecureNameList(const SecureName& name);
    // Drops the first entry whose text equals the name's byte for byte; none: nothing is written.
    static void RemoveFromSecureNameList(const SecureName& name);
};
