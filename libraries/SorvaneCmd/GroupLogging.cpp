#include "GroupLogging.h"

#include "JsonValue.h"

GroupLogging::GroupLogging(const cJSON* dictionary)
    : Name(JsonValue::Text(dictionary, "name")),
      // Wider values wrap as a 32-bit and a 64-bit integer take them.
      ID(static_cast<int32_t>(static_cast<uint32_t>(JsonValue::Integer(dictionary, "id")))),
      State(static_cast<uint64_t>(JsonValue::Integer(dictionary, "state")))
{
}

std::string GroupLogging::stateStr() const
{
    switch (State) {
    case 0:
        return "OFF";
    case 1:
        return "TRACK";
    case 2:
        return "PRINT";
    default:
        return {};
    }
}
