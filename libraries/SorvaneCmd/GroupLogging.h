#pragma once
// The logging setting of one message group: as ENABLEMESSAGELOG sets it and the
// GETSYSTEMSTATUS reply's "groupLogging" list reports it.

#include <cstdint>
#include <string>

struct cJSON;

class GroupLogging {
public:
    GroupLogging() = default;
    // initWithName:id:state:
    GroupLogging(std::string name, int32_t id, uint64_t state) : Name(std::move(name)), ID(id), State(state) {}
    // initWithDictionary: "name" (text), "id" and "state" (the members' integer values; a
    // member that is missing or holds no number reads as 0).
    explicit GroupLogging(const cJSON* dictionary);

    // "OFF", "TRACK" or "PRINT" for the states 0, 1 and 2; the empty text for any other.
    std::string stateStr() const;

    std::string Name;
    int32_t ID = 0;
    uint64_t State = 0;  // 0 off, 1 track, 2 print
};
