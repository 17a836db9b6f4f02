#pragma once
// The error object of the command library: a domain, an integer code and a description.
//
// An error slot is an optional place for one: a null slot stores nothing; a slot holding no value
// after a call means the call stored no error.

#include <optional>
#include <string>

struct CmdError {
    std::string domain;
    long code = 0;
    std::string description;

    bool operator==(const CmdError&) const = default;
};

using CmdErrorSlot = std::optional<CmdError>*;

// Stores error in the slot when a slot was given.
inline void StoreCmdError(CmdErrorSlot slot, CmdError error)
{
    if (slot != nullptr)
        *slot = std::move(error);
}
