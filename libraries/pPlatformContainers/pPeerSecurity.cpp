/*
 * Holds an account's groups, peers and devices and changes them as update messages come in.
 * ProcessUpdateMessage finds out the kind of message, then edits the matching container; peer
 * policies go on to ProcessUpdatePeerPolicy, which also takes removed peers out of the groups. The
 * device methods look up or replace single entries and hand out copies, so an edited DeviceInfo
 * counts only after SetMyDevice. Pack and UnPack carry the state in one fixed field order. The
 * update methods leave TimeStamp alone, and nothing here locks.
 */
#include "pPeerSecurity.h"

#include "Binary.h"
#include "Log.h"
#include "UpdateDeviceInfo.h"
#include "UpdateGroupInfo.h"
#include "UpdatePeerPolicy.h"

pPeerSecurity::pPeerSecurity() = default;

// Goes through operator=, so the list of members to copy stands in one place; a new member must be
// added there.
pPeerSecurity::pPeerSecurity(const pPeerSecurity& other) { *this = other; }

pPeerSecurity& pPeerSecurity::operator=(const pPeerSecurity& other) {
    if (this == &other)
        return *this;
    UserName = other.UserName;
    MyGroups = other.MyGroups;
    MyPeers = other.MyPeers;
    MyDevices = other.MyDevices;
    TimeStamp = other.TimeStamp;
    return *this;
}

pPeerSecurity::~pPeerSecurity() = default;

// The counts are 16 bits wide, so a list may hold up to 65535 entries. UnPack depends on this
// order, and so do records already stored in this form.
void pPeerSecurity::Pack(Binary& out) const {
    out.WriteString(UserName);
    out.WriteUShort(static_cast<unsigned short>(MyGroups.size()));
    for (const auto& [group, members] : MyGroups) {
        out.WriteString(group);
        out.WriteUShort(static_cast<unsigned short>(members.size()));
        for (const DomainName& member : members)
            out.WriteString(member);
    }
    out.WriteUShort(static_cast<unsigned short>(MyPeers.size()));
    for (const SecureName& peer : MyPeers)
        out.WriteString(peer);
    out.WriteUShort(static_cast<unsigned short>(MyDevices.size()));
    for (const auto& [device, info] : MyDevices) {
        out.WriteString(device);
        info.Pack(out);
    }
    TimeStamp.Pack(out);
}

// True means failure. The members are replaced one after another as the block is read, so after a
// failure the object can hold new groups beside old peers and must not be taken for a whole
// record.
bool pPeerSecurity::UnPack(Binary& in) {
    try {
        std::string text;
        in.ReadString(text);
        UserName = text;
        MyGroups.clear();
        unsigned short n = 0;
        in.ReadUShort(n);
        for (unsigned short i = 0; i < n; ++i) {
            std::string group;
            in.ReadString(group);
            unsigned short m = 0;
            in.ReadUShort(m);
            for (unsigned short j = 0; j < m; ++j) {
                in.ReadString(text);
                MyGroups[group].insert(DomainName(text));
            }
        }
        MyPeers.clear();
        in.ReadUShort(n);
        for (unsigned short i = 0; i < n; ++i) {
            in.ReadString(text);
            MyPeers.insert(SecureName(text));
        }
        in.ReadUShort(n);
        for (unsigned short i = 0; i < n; ++i) {
            in.ReadString(text);
            // The settings are read straight into the map entry for that name; true from
            // DeviceInfo::UnPack means failure and is turned into the exception handled below.
            if (MyDevices[DomainName(text)].UnPack(in))
                throw Binary::Exception();
        }
        if (TimeStamp.UnPack(in))
            throw Binary::Exception();
    } catch (const Binary::Exception&) {
        logger.Write(Log::FATAL, "pPeerSecurity::UnPack exception");
        return true;
    }
    return in.GetError();
}

// ADD and MODIFY do the same thing: they merge, so a peer missing from a MODIFY stays. The
// update's error flag is not looked at here; ProcessUpdateMessage does that before it calls.
bool pPeerSecurity::ProcessUpdatePeerPolicy(const UpdatePeerPolicy& update) {
    switch (update.UpdateType) {
        case UpdateMessage::ADD:
        case UpdateMessage::MODIFY:
            MyPeers.insert(update.MyPeers.begin(), update.MyPeers.end());
            return true;
        case UpdateMessage::REMOVE:
            for (const SecureName& peer : update.MyPeers) {
                MyPeers.erase(peer);
                // Groups list members by full user name while MyPeers holds SecureNames, hence the
                // conversion. Without this step a removed peer would stay a group member.
                RemoveUserFromGroups(peer.GetFullUserName());
            }
            return true;
        default:
            return false;
    }
}

// True means the update was of a known kind and was carried out, even when it altered nothing,
// such as removing a device that is not there. False covers other messages, updates flagged with
// an error and unknown update types.
bool pPeerSecurity::ProcessUpdateMessage(const BaseMessage& message) {
    const auto* update = dynamic_cast<const UpdateMessage*>(&message);
    if (update == nullptr)
        return false;
    // Checked before any kind is looked at, so a failed update cannot touch the state.
    if (update->error) {
        logger.Write(Log::ERR,
                     "pPeerSecurity::ProcessUpdateMessage - Not processing update. UpdateMessage returned an error.");
        return false;
    }
    if (const auto* policy = dynamic_cast<const UpdatePeerPolicy*>(&message))
        return ProcessUpdatePeerPolicy(*policy);
    if (const auto* device = dynamic_cast<const UpdateDeviceInfo*>(&message)) {
        DomainName name(device->DeviceName);
        switch (device->UpdateType) {
            case UpdateMessage::ADD:
            case UpdateMessage::MODIFY: {
                // Only the settings the connect server decides travel into the account's record.
                DeviceInfo info;
                info.PutPolicy(device->mDeviceInfo.GetPolicy());
                info.PutTcpOnly(device->mDeviceInfo.GetTcpOnly());
                info.PutBeaconEnabled(device->mDeviceInfo.GetBeaconEnabled());
                info.PutServer(device->mDeviceInfo.GetServer());
                // emplace does not overwrite an existing key, so without the erase a MODIFY would
                // keep the old entry. As info starts out fresh, settings not copied above return
                // to their defaults.
                MyDevices.erase(name);
                MyDevices.emplace(name, info);
                return true;
            }
            case UpdateMessage::REMOVE:
                MyDevices.erase(name);
                return true;
            default:
                return false;
        }
    }
    if (const auto* group = dynamic_cast<const UpdateGroupInfo*>(&message)) {
        switch (group->UpdateType) {
            case UpdateMessage::ADD:
            case UpdateMessage::MODIFY:
                // Replaces the whole member list, unlike the merge for peers: a group of a and b
                // updated with c alone ends up holding just c.
                MyGroups[group->GroupName] = group->info;
                return true;
            case UpdateMessage::REMOVE:
                MyGroups.erase(group->GroupName);
                return true;
            case UpdateMessage::RENAME: {
                // Without this early return the erase below would delete the group that had just
                // been stored under the same name.
                if (group->mNewGroupName == group->GroupName)
                    return true;  // a rename onto itself keeps the group
                // The members are copied out before the map is changed. A group already stored
                // under the new name has its members replaced.
                std::set<DomainName> members = MyGroups[group->GroupName];
                MyGroups[group->mNewGroupName] = members;
                MyGroups.erase(group->GroupName);
                return true;
            }
            default:
                return false;
        }
    }
    return false;
}

// A group that loses its last member stays in the map with an empty list.
void pPeerSecurity::RemoveUserFromGroups(const DomainName& user) {
    for (auto& [group, members] : MyGroups)
        members.erase(user);
}

// For "bob.acme.tcom" the result is "bob".
std::string pPeerSecurity::GetUser() const {
    const std::string& text = UserName;
    std::size_t dot = text.find('.');
    return dot == std::string::npos ? std::string() : text.substr(0, dot);
}

// Empties out first, whereas GetNonHiddenDevices adds to what is already there.
void pPeerSecurity::GetMyDevices(std::set<DomainName>& out) const {
    out.clear();
    for (const auto& [name, info] : MyDevices)
        out.insert(name);
}

// With create set, an unknown name gets a default entry in MyDevices and the call succeeds, so a
// read can change the record. Without it, out keeps its value when the name is unknown.
bool pPeerSecurity::GetMyDevice(const DomainName& name, DeviceInfo& out, bool create) {
    auto it = MyDevices.find(name);
    if (it == MyDevices.end()) {
        if (!create)
            return false;
        it = MyDevices.emplace(name, DeviceInfo()).first;
    }
    out = it->second;
    return true;
}

// The lookup for const records; it cannot add an entry.
bool pPeerSecurity::GetMyDevice(const DomainName& name, DeviceInfo& out) const {
    auto it = MyDevices.find(name);
    if (it == MyDevices.end())
        return false;
    out = it->second;
    return true;
}

// Replaces the settings of a known device and refuses an unknown name. To add one, call
// GetMyDevice with create first.
bool pPeerSecurity::SetMyDevice(const DomainName& name, const DeviceInfo& info) {
    auto it = MyDevices.find(name);
    if (it == MyDevices.end())
        return false;
    it->second = info;
    return true;
}

bool pPeerSecurity::DeleteMyDevice(const DomainName& name) { return MyDevices.erase(name) != 0; }

// A device is left out when its policy is HIDDEN; any other policy lets it through.
void pPeerSecurity::GetNonHiddenDevices(std::set<DomainName>& out) const {
    for (const auto& [name, info] : MyDevices)
        if (info.GetPolicy() != DeviceInfo::HIDDEN)
            out.insert(name);
}

void pPeerSecurity::DebugPrint(std::ostream& os, std::string indent) const {
    os << indent << "pPeerSecurity:           \n";
    os << indent << "UserName:               " << static_cast<const std::string&>(UserName) << "\n";
    os << indent << "MyGroups:               " << MyGroups.size() << "\n";
    for (const auto& [group, members] : MyGroups) {
        os << indent << " " << group << ":   " << members.size() << "\n";
        for (const DomainName& member : members)
            os << indent << "    " << static_cast<const std::string&>(member) << "\n";
    }
    os << indent << "MyPeers:               " << MyPeers.size() << "\n";
    for (const SecureName& peer : MyPeers)
        os << indent << "  " << static_cast<const std::string&>(peer) << "\n";
    os << indent << "MyDevices:             " << MyDevices.size() << "\n";
    for (const auto& [name, info] : MyDevices) {
        os << indent << "  " << static_cast<const std::string&>(name) << ":\n";
        // The map entry is const in this loop, so DebugPrint runs on a copy and cannot alter the
        // stored settings.
        DeviceInfo copy(info);
        copy.DebugPrint(os, indent + "    ");
    }
    os << indent << "TimeStamp:              " << TimeStamp.GetDateTime(false) << "\n";
}
