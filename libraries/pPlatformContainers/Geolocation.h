#pragma once
// A device's location as two texts and the time they were last set.
// Packed: latitude (string), longitude (string), lastUpdate (TimeClass).

#include <ostream>
#include <string>

#include "TimeClass.h"

class Binary;

class Geolocation {
public:
    // Empty texts; lastUpdate is the time of construction.
    Geolocation();
    Geolocation(const std::string& latitude, const std::string& longitude);
    Geolocation(const Geolocation& other);
    Geolocation& operator=(const Geolocation& other);
    virtual ~Geolocation();

    virtual void DebugPrint(std::ostream& os, const std::string& indent) const;

    void Pack(Binary& out) const;
    bool UnPack(Binary& in);

    std::string latitude;
    std::string longitude;
    TimeClass lastUpdate;
};
