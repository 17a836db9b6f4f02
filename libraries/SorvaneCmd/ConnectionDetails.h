#pragma once
// One active VPN link as a record of the GETDEVICESTATUS reply list reports it. Every property
// is a text; "relay" and "udpDirect" read the record's boolean as "YES" or "NO".

#include <string>

struct cJSON;

class ConnectionDetails {
public:
    ConnectionDetails() = default;
    // initWithDictionary: from one record object (members that are missing or not texts read
    // as empty texts; a missing boolean reads as "NO").
    explicit ConnectionDetails(const cJSON* dictionary);

    std::string name;
    std::string connection;
    std::string connectedAs;
    std::string upTime;
    std::string roundTrip;
    std::string tcpReceived;
    std::string tcpSent;
    std::string udpReceived;
    std::string udpSent;
    std::string relay;
    std::string udpDirect;
    std::string udpAddress;
};
