#pragma once
// The service's status as the GETSYSTEMSTATUS reply reports it.

#include <string>

class SystemStatus {
public:
    std::string status;
    std::string registrar;
    std::string version;
};
