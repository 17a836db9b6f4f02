/*
 * Converts between an address with netmask and context and the fixed-width text record
 * _IP_ADDR_STRING, one operator for each direction.
 */
#include "AddressInfo.h"

#include <cstring>
#include <string>

#include "NetAddr.h"

AddressInfo::AddressInfo() = default;

AddressInfo::AddressInfo(const AddressBlock& block) : AddressBlock(block) {}

AddressInfo::~AddressInfo() = default;

namespace {

std::string FieldText(const char (&field)[16]) {
    return std::string(field, strnlen(field, sizeof field));
}

void PutField(char (&field)[16], const std::string& text) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), text.size() < sizeof field ? text.size() : sizeof field - 1);
}

}  // namespace

AddressInfo& AddressInfo::operator<<(const _IP_ADDR_STRING& record) {
    mAddress.Put(FieldText(record.IpAddress));
    mNetmask.Put(FieldText(record.IpMask));
    mContext = record.Context;
    return *this;
}

_IP_ADDR_STRING& operator<<(_IP_ADDR_STRING& record, const AddressInfo& info) {
    // Both families are checked before the first write, so a refused record is never half filled.
    if (info.mAddress.mFamily != tav::NetAddr::kFamilyIPv4 ||
        info.mNetmask.mFamily != tav::NetAddr::kFamilyIPv4)
        return record;
    PutField(record.IpAddress, info.mAddress.GetStr());
    PutField(record.IpMask, info.mNetmask.GetStr());
    record.Context = info.mContext;
    return record;
}
