#pragma once
// One interface address with its netmask (an AddressBlock) and a 32-bit context, the element of
// every adapter address list.

#include <cstdint>

#include "AddressBlock.h"
#include "_IP_ADDR_STRING.h"

class AddressInfo : public AddressBlock {
public:
    // IPv4 0.0.0.0 with netmask 0.0.0.0, context 0.
    AddressInfo();
    // The block's address and netmask, context 0.
    AddressInfo(const AddressBlock& block);  // NOLINT: converts implicitly, as lists need
    AddressInfo(const AddressInfo& other) = default;
    AddressInfo& operator=(const AddressInfo& other) = default;
    ~AddressInfo() override;

    // Address and netmask from the record's texts (tav::IPAddr::Put), context copied. The texts
    // are read up to their NUL or the end of their 16-byte field.
    AddressInfo& operator<<(const _IP_ADDR_STRING& record);

    std::uint32_t mContext = 0;
};

// Writes the dotted texts and the context into the record, only when both the address and the
// netmask are IPv4; otherwise the record is left unchanged. Next is never touched.
_IP_ADDR_STRING& operator<<(_IP_ADDR_STRING& record, const AddressInfo& info);
