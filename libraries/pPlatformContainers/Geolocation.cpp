/*
 * Copies, prints and serializes a location; Pack and UnPack go through the same three fields in
 * the same order, so a change to one needs the same change in the other.
 */
#include "Geolocation.h"

#include "Binary.h"
#include "Log.h"

Geolocation::Geolocation() : lastUpdate(0) {}

Geolocation::Geolocation(const std::string& lat, const std::string& lon)
    : latitude(lat), longitude(lon), lastUpdate(0) {}

Geolocation::Geolocation(const Geolocation& other)
    : latitude(other.latitude), longitude(other.longitude), lastUpdate(other.lastUpdate) {}

Geolocation& Geolocation::operator=(const Geolocation& other) {
    if (this == &other)
        return *this;
    latitude = other.latitude;
    longitude = other.longitude;
    lastUpdate = other.lastUpdate;
    return *this;
}

Geolocation::~Geolocation() = default;

void Geolocation::DebugPrint(std::ostream& os, const std::string& indent) const {
    os << indent << "<< class Geolocation >>\n";
    os << indent << "longitude:              " << longitude << "\n";
    os << indent << "latitude:               " << latitude << "\n";
    os << indent << "lastUpdate:             " << lastUpdate.GetDateTime(false) << "\n";
}

void Geolocation::Pack(Binary& out) const {
    out.WriteString(latitude);
    out.WriteString(longitude);
    lastUpdate.Pack(out);
}

// Returns true on failure, not on success. A time that cannot be read is turned into the
// exception, so it ends in the same log line and result as one thrown by ReadString. Fields read
// before the failure keep their new values.
bool Geolocation::UnPack(Binary& in) {
    try {
        in.ReadString(latitude);
        in.ReadString(longitude);
        if (lastUpdate.UnPack(in))
            throw Binary::Exception();
    } catch (const Binary::Exception&) {
        logger.Write(Log::FATAL, "Geolocation::UnPack exception");
        return true;
    }
    return in.GetError();
}
