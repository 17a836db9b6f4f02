#pragma once
// Reading the web API's JSON reply bodies with cJSON: the parse as the command library does it
// (an object or a list at the top, nothing after it) and the conversions of member values.

#include <cstdint>
#include <memory>
#include <string>

#include <cjson/cJSON.h>

namespace JsonValue {

struct Deleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Ptr = std::unique_ptr<cJSON, Deleter>;

// The parsed body; null with the parser's description when the bytes are not one JSON object or
// list (a bare value, trailing bytes, a NUL byte or an empty body all count as not JSON).
Ptr Parse(const std::string& bytes, std::string& description);

// The member's text when it is a string, else empty.
std::string Text(const cJSON* object, const char* key);
// The member as an integer: a number (truncated, held inside the 64-bit range), the leading
// integer of a text, 1 for true; 0 for anything else or a missing member.
int64_t Integer(const cJSON* object, const char* key);
// The member as a boolean: true, or a number other than 0; false for anything else.
bool Boolean(const cJSON* object, const char* key);

}  // namespace JsonValue
