/*
 * Keeps the record of one peer: names, addresses, service sets, connection flags and traffic
 * counters, with copying, comparison and a packed form. Full assignment takes every field handled
 * here, while Update refreshes the changing ones and leaves the peer's identity alone. An empty
 * myServices is treated as a sign of bad data, and the three ways of setting it from outside react
 * differently: assignment logs and copies, Update and PutMyServices log and refuse. Pack and
 * UnPack share a fixed field order whose tail is optional on reading. GetStatusChanges compares
 * two snapshots of such records by peer name.
 */
#include "BasePeerInfo.h"

#include <iomanip>
#include <sstream>

#include "Binary.h"
#include "Log.h"

// Shared by all instances: default-constructed records start with a copy of it. A later
// SetClassDefaultServices does not alter records that already exist.
Services BasePeerInfo::classDefaultServices;

namespace {

// Empty means equal to a default-constructed Services. The test is phrased through operator!=, as
// is SameSet.
bool IsEmptySet(const Services& services) { return !(services != Services()); }

bool SameSet(const Services& a, const Services& b) { return !(a != b); }

// "D days hh:mm:ss".
std::string UptimeText(uint32_t seconds) {
    // For example, 93784 seconds gives 1 day (86400), then 26 % 24 = 2 hours, 1563 % 60 = 3
    // minutes and 4 seconds: "1 days 02:03:04". The fill character persists in the stream, but
    // setw applies to just the next value and must be repeated.
    std::ostringstream os;
    os << seconds / 86400 << " days " << std::setfill('0') << std::setw(2) << (seconds / 3600) % 24 << ":"
       << std::setw(2) << (seconds / 60) % 60 << ":" << std::setw(2) << seconds % 60;
    return os.str();
}

}  // namespace

BasePeerInfo::BasePeerInfo() : myServices(classDefaultServices), mLastDataXferTime(0) {}

// Does not load the class defaults into myServices. The copy constructor needs such a blank start.
BasePeerInfo::BasePeerInfo(EmptyMembers) {}

// Delegates to the blank constructor before assigning. Starting from the class defaults could make
// operator= report bad data when the source's myServices is empty, though nothing real was being
// overwritten.
BasePeerInfo::BasePeerInfo(const BasePeerInfo& other) : BasePeerInfo(EmptyMembers{}) { *this = other; }

// The copy constructor relies on this list as well, so a new field has to be added here to survive
// any copy.
BasePeerInfo& BasePeerInfo::operator=(const BasePeerInfo& other) {
    if (this == &other)
        return *this;
    // Logs and carries on: the empty set is still copied, so that the result equals the source.
    if (!IsEmptySet(myServices) && IsEmptySet(other.myServices))
        logger.Write(Log::ERR,
                     "BasePeerInfo::operator= ***BAD DATA*** arg.myServices was empty (Services()) but myServices "
                     "was not!");
    peerName = other.peerName;
    status = other.status;
    localPrivateAddress = other.localPrivateAddress;
    remotePrivateAddress = other.remotePrivateAddress;
    remotePublicAddress = other.remotePublicAddress;
    peerStatusMessage = other.peerStatusMessage;
    mUdpValid = other.mUdpValid;
    mUsingRelay = other.mUsingRelay;
    myServices = other.myServices;
    mValidTime = other.mValidTime;
    allowAllVisibleDevices = other.allowAllVisibleDevices;
    peerServices = other.peerServices;
    pendingJoinRequest = other.pendingJoinRequest;
    connectAddress = other.connectAddress;
    mUdpAddress = other.mUdpAddress;
    mUdpDirect = other.mUdpDirect;
    mIsProxyVpn = other.mIsProxyVpn;
    registeredAccount = other.registeredAccount;
    mUptime = other.mUptime;
    mLastDataXferTime = other.mLastDataXferTime;
    mRTT = other.mRTT;
    mTcpBytesWritten = other.mTcpBytesWritten;
    mTcpBytesRead = other.mTcpBytesRead;
    mUdpBytesWritten = other.mUdpBytesWritten;
    mUdpBytesRead = other.mUdpBytesRead;
    mSymmetricKeyLength = other.mSymmetricKeyLength;
    mGeolocation = other.mGeolocation;
    mMacAddress = other.mMacAddress;
    mVpnType = other.mVpnType;
    return *this;
}

BasePeerInfo::~BasePeerInfo() = default;

// Uptime, mRTT, byte counters and the last transfer time are not compared, so two records that
// differ just in traffic are equal.
bool BasePeerInfo::operator==(const BasePeerInfo& other) const {
    if (this == &other)
        return true;
    return peerName == other.peerName && status == other.status &&
           localPrivateAddress == other.localPrivateAddress && remotePublicAddress == other.remotePublicAddress &&
           peerStatusMessage == other.peerStatusMessage && mUdpValid == other.mUdpValid &&
           mUsingRelay == other.mUsingRelay && allowAllVisibleDevices == other.allowAllVisibleDevices &&
           SameSet(myServices, other.myServices) && SameSet(peerServices, other.peerServices) &&
           pendingJoinRequest == other.pendingJoinRequest && mUdpDirect == other.mUdpDirect &&
           mUdpAddress == other.mUdpAddress && connectAddress == other.connectAddress &&
           registeredAccount == other.registeredAccount;
}

// Leaves peerName, registeredAccount, allowAllVisibleDevices, mValidTime, mIsProxyVpn,
// mGeolocation and mVpnType as they are. The names are not compared, so the caller must pass a
// record of the same peer.
void BasePeerInfo::Update(const BasePeerInfo& other) {
    // Checked before the first assignment, so a rejected update changes nothing at all.
    if (!IsEmptySet(myServices) && IsEmptySet(other.myServices)) {
        logger.Write(Log::ERR,
                     "BasePeerInfo::Update ***BAD DATA*** arg.myServices was empty (Services()) but myServices was "
                     "not (returning)");
        return;
    }
    peerServices = other.peerServices;
    myServices = other.myServices;
    connectAddress = other.connectAddress;
    pendingJoinRequest = other.pendingJoinRequest;
    remotePublicAddress = other.remotePublicAddress;
    localPrivateAddress = other.localPrivateAddress;
    remotePrivateAddress = other.remotePrivateAddress;
    peerStatusMessage = other.peerStatusMessage;
    status = other.status;
    mUptime = other.mUptime;
    mLastDataXferTime = other.mLastDataXferTime;
    mRTT = other.mRTT;
    mTcpBytesWritten = other.mTcpBytesWritten;
    mTcpBytesRead = other.mTcpBytesRead;
    mUdpBytesWritten = other.mUdpBytesWritten;
    mUdpBytesRead = other.mUdpBytesRead;
    mSymmetricKeyLength = other.mSymmetricKeyLength;
    mUdpValid = other.mUdpValid;
    mUsingRelay = other.mUsingRelay;
    mUdpDirect = other.mUdpDirect;
    mUdpAddress = other.mUdpAddress;
    mMacAddress = other.mMacAddress;
}

void BasePeerInfo::PutMyServices(const Services& services) {
    // Refused whatever myServices holds at the moment, so this method cannot be used to clear the
    // set.
    if (IsEmptySet(services)) {
        logger.Write(Log::ERR,
                     "BasePeerInfo::PutMyServices ***BAD DATA*** arg was empty (Services()) but myServices was not "
                     "(returning now)");
        return;
    }
    myServices = services;
}

// The result holds copies from current: first the known peers in the order of previous, then the
// new ones in the order of current. If previous has A and B, and current has B with another status
// and C, the result is B, C. A peer that is gone from current, here A, is not reported.
std::list<BasePeerInfo> BasePeerInfo::GetStatusChanges(const std::list<BasePeerInfo>& previous,
                                                        const std::list<BasePeerInfo>& current, bool all) {
    std::list<BasePeerInfo> changes;
    for (const BasePeerInfo& p : previous) {
        for (const BasePeerInfo& c : current) {
            if (!(c.peerName == p.peerName))
                continue;
            // With all set, known peers are returned even when unchanged. Otherwise a difference
            // in status or peerServices counts, and other fields do not.
            if (all || !(p.status == c.status) || !SameSet(p.peerServices, c.peerServices))
                changes.push_back(c);
            // Names are taken as unique within a list: the first match settles this peer.
            break;
        }
    }
    // The second pass finds peers the first could not see, since that one starts from previous.
    for (const BasePeerInfo& c : current) {
        bool known = false;
        for (const BasePeerInfo& p : previous)
            if (p.peerName == c.peerName) {
                known = true;
                break;
            }
        if (!known)
            changes.push_back(c);
    }
    return changes;
}

void BasePeerInfo::SetClassDefaultServices(const Services& services) { classDefaultServices = services; }

Services BasePeerInfo::GetClassDefaultServices() { return classDefaultServices; }

// The order is the wire format and must match UnPack. New fields belong at the end, where UnPack
// can tell that they are absent. Not packed are mUdpValid, mUdpDirect, mUdpAddress, mIsProxyVpn
// and mLastDataXferTime, so the receiver keeps its own values for them.
void BasePeerInfo::Pack(Binary& out) const {
    out.WriteString(peerName);
    status.Pack(out);
    out.WriteString(localPrivateAddress);
    out.WriteString(remotePrivateAddress);
    out.WriteString(remotePublicAddress);
    out.WriteString(peerStatusMessage);
    out.WriteBool(mUsingRelay);
    out.WriteBool(allowAllVisibleDevices);
    myServices.Pack(out);
    peerServices.Pack(out);
    connectAddress.Pack(out);
    out.WriteBool(pendingJoinRequest);
    // The 16-bit count limits a record to 65535 accounts.
    out.WriteUShort(static_cast<unsigned short>(registeredAccount.size()));
    for (const std::string& account : registeredAccount)
        out.WriteString(account);
    out.WriteULong(mUptime);
    mRTT.Pack(out);
    out.WriteULongLong(mTcpBytesWritten);
    out.WriteULongLong(mTcpBytesRead);
    mGeolocation.Pack(out);
    out.WriteULongLong(mUdpBytesWritten);
    out.WriteULongLong(mUdpBytesRead);
    out.WriteUShort(mSymmetricKeyLength);
    mMacAddress.Pack(out);
    mValidTime.Pack(out);
    out.WriteULong(mVpnType);
}

// Returns true on failure. Fields are overwritten as they are read, so after a failure the record
// can be a mix of old and new values.
bool BasePeerInfo::UnPack(Binary& in) {
    try {
        std::string text;
        in.ReadString(text);
        peerName = SecureName(text);
        if (status.UnPack(in))
            throw Binary::Exception();
        in.ReadString(localPrivateAddress);
        in.ReadString(remotePrivateAddress);
        in.ReadString(remotePublicAddress);
        in.ReadString(peerStatusMessage);
        in.ReadBool(mUsingRelay);
        in.ReadBool(allowAllVisibleDevices);
        if (myServices.UnPack(in) || peerServices.UnPack(in) || connectAddress.UnPack(in))
            throw Binary::Exception();
        in.ReadBool(pendingJoinRequest);
        // The accounts in the block replace the old ones; without the clear, reusing an object
        // would mix both sets.
        registeredAccount.clear();
        unsigned short n = 0;
        in.ReadUShort(n);
        for (unsigned short i = 0; i < n; ++i) {
            in.ReadString(text);
            registeredAccount.insert(text);
        }
        unsigned int uptime = 0;
        in.ReadULong(uptime);
        mUptime = uptime;
        mRTT.Inflate(in);
        unsigned long long count = 0;
        in.ReadULongLong(count);
        mTcpBytesWritten = count;
        in.ReadULongLong(count);
        mTcpBytesRead = count;

        // From here on the fields are optional. A block that ends after the TCP counters is still
        // accepted, and each missing field keeps the value it had before the call.
        if (in.ReadAvail() > 0 && mGeolocation.UnPack(in))
            throw Binary::Exception();
        // One check covers both UDP counters and the key length, so these three must be present
        // together or not at all.
        if (in.ReadAvail() > 0) {
            in.ReadULongLong(count);
            mUdpBytesWritten = count;
            in.ReadULongLong(count);
            mUdpBytesRead = count;
            unsigned short keyLength = 0;
            in.ReadUShort(keyLength);
            mSymmetricKeyLength = keyLength;
        }
        if (in.ReadAvail() > 0 && mMacAddress.UnPack(in))
            throw Binary::Exception();
        if (in.ReadAvail() > 0 && mValidTime.UnPack(in))
            throw Binary::Exception();
        // Last in the order: it can be present only if the optional fields before it are too,
        // since nothing in the block marks which ones were left out.
        if (in.ReadAvail() > 0) {
            unsigned int vpnType = 0;
            in.ReadULong(vpnType);
            mVpnType = vpnType;
        }
    } catch (const Binary::Exception&) {
        logger.Write(Log::FATAL, "BasePeerInfo::UnPack exception.");
        return true;
    }
    return in.GetError();
}

void BasePeerInfo::DebugPrint(std::ostream& os, const std::string& prefix) const {
    os << prefix << "BasePeerInfo\n";
    os << prefix << "peerName = " << static_cast<const std::string&>(peerName) << "\n";
    // The cast makes the stream print the status as a number even if its type is character-sized.
    os << prefix << "status.status = " << static_cast<short>(status.status) << "\n";
    os << prefix << "status.vpnFlg = " << (status.vpnFlg ? 1 : 0) << "\n";
    os << prefix << "localPrivateAddress = " << localPrivateAddress << "\n";
    os << prefix << "remotePrivateAddress = " << remotePrivateAddress << "\n";
    os << prefix << "remotePublicAddress = " << remotePublicAddress << "\n";
    os << prefix << "peerStatusMessage = " << peerStatusMessage << "\n";
    os << prefix << "allowAllVisibleDevices = " << (allowAllVisibleDevices ? "true" : "false") << "\n";
    os << prefix << "myServices = " << myServices << "\n";
    os << prefix << "peerServices = " << peerServices << "\n";
    os << prefix << "pendingJoinRequest = " << (pendingJoinRequest ? 1 : 0) << "\n";
    os << prefix << "connectAddress = " << connectAddress << "\n";
    os << prefix << "mValidTime = " << mValidTime.GetDateTime(false) << "\n";
    int index = 0;
    for (const std::string& account : registeredAccount)
        os << prefix << "registeredAccount[" << index++ << "] = " << account << "\n";
    os << prefix << "mUptime = " << UptimeText(mUptime) << "\n";
    // Printed as the seconds elapsed since the last transfer, not as a point in time.
    os << prefix << "mLastDataXferTime = " << mLastDataXferTime.GetElapsedSeconds() << "\n";
    os << prefix << "mRTT = " << mRTT.mSeconds << "\n";
    os << prefix << "mTcpBytesWritten = " << mTcpBytesWritten << "\n";
    os << prefix << "mTcpBytesRead = " << mTcpBytesRead << "\n";
    os << prefix << "mUdpBytesWritten = " << mUdpBytesWritten << "\n";
    os << prefix << "mUdpBytesRead = " << mUdpBytesRead << "\n";
    os << prefix << "mSymmetricKeyLength = " << mSymmetricKeyLength << "\n";
    os << prefix << "mVpnType = " << mVpnType << "\n";
}
