/*
 * Carries a device's code, services and location between the wire and an object. Services and
 * Geolocation pack and unpack themselves, so this code only fixes their order after the sender's
 * name. CreateAndUnPack discards the object if any part fails.
 */
#include "DeviceUpdate.h"

#include "Log.h"

bool DeviceUpdate::inited = false;

DeviceUpdate::DeviceUpdate() : NamedSender(mtype::DeviceUpdate, "") {}

DeviceUpdate::DeviceUpdate(const DeviceUpdate& other) = default;

// The copy constructor is defaulted but this list is not, so a new field has to be added here by
// hand.
DeviceUpdate& DeviceUpdate::operator=(const DeviceUpdate& other) {
    if (this == &other) return *this;
    NamedSender::operator=(other);
    code = other.code;
    services = other.services;
    mLocation = other.mLocation;
    return *this;
}

DeviceUpdate::~DeviceUpdate() = default;

bool DeviceUpdate::CheckInited() const { return inited; }

void DeviceUpdate::DebugPrint(std::ostream& os, const std::string& prefix) const {
    NamedSender::DebugPrint(os, prefix);
    os << prefix << "<< class DeviceUpdate >>\n";
    os << prefix << "code:                     " << code << "\n";
    os << prefix << "services:                 " << services << "\n";
}

void DeviceUpdate::PackMessage(Binary& b) const {
    NamedSender::PackMessage(b);
    b.WriteUShort(code);
    services.Pack(b);
    mLocation.Pack(b);
}

bool DeviceUpdate::UnPackMessage(Binary& b) {
    try {
        if (NamedSender::UnPackMessage(b)) return true;
        unsigned short value = 0;
        b.ReadUShort(value);
        code = value;
        // The location is read only if the services decoded, as it starts where they end. A
        // failure here leaves code already overwritten, so the object should not be used after a
        // true result.
        if (services.UnPack(b) || mLocation.UnPack(b)) return true;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "Caught Binary Exception in DeviceUpdate::UnPackMessage");
        return true;
    }
    if (b.GetError()) {
        logger.Write(Log::ERR, "DeviceUpdate::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

BaseMessage* DeviceUpdate::CreateAndUnPack(Binary& b) {
    auto* message = new DeviceUpdate();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
