/*
 * Parses a reply body into a tree owned by a smart pointer and reads single members out of it. The
 * readers look keys up case-sensitively and answer a missing or unsuitable member with a default
 * instead of an error, so a caller cannot tell a missing number from 0.
 */
#include "JsonValue.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace JsonValue {

Ptr Parse(const std::string& bytes, std::string& description)
{
    if (bytes.empty()) {
        description = "No JSON text: the body is empty.";
        return nullptr;
    }
    // Needed before the parse: cJSON would take an inner NUL after the value for the end of the
    // text and accept whatever follows it.
    if (bytes.find('\0') != std::string::npos) {
        description = "Invalid JSON: the body holds a NUL byte at offset " + std::to_string(bytes.find('\0')) + ".";
        return nullptr;
    }
    // The length takes in the string's terminating NUL, so that cJSON checks that nothing but
    // white space follows the value.
    const char* end = nullptr;
    Ptr json(cJSON_ParseWithLengthOpts(bytes.c_str(), bytes.size() + 1, &end, 1));
    if (!json) {
        const size_t offset = end != nullptr && end >= bytes.c_str() ? static_cast<size_t>(end - bytes.c_str()) : 0;
        description = "Invalid JSON around offset " + std::to_string(std::min(offset, bytes.size())) + ".";
        return nullptr;
    }
    // On refusal the smart pointer frees the parsed tree.
    if (!cJSON_IsObject(json.get()) && !cJSON_IsArray(json.get())) {
        description = "Invalid JSON: the top level is neither an object nor a list.";
        return nullptr;
    }
    return json;
}

std::string Text(const cJSON* object, const char* key)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!cJSON_IsString(item) || item->valuestring == nullptr)
        return {};
    // Copied into the returned string, so it outlives the tree.
    return item->valuestring;
}

int64_t Integer(const cJSON* object, const char* key)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (cJSON_IsNumber(item)) {
        const double v = item->valuedouble;
        // Converting NaN or an out-of-range double to an integer is undefined, so these cases are
        // settled before the cast, which drops the fraction: 3.9 gives 3, -3.9 gives -3.
        if (std::isnan(v))
            return 0;
        // 2^63 is exactly representable; anything at or past it is held at the ends.
        if (v >= 9223372036854775808.0)
            return std::numeric_limits<int64_t>::max();
        if (v <= -9223372036854775808.0)
            return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(v);
    }
    if (cJSON_IsString(item) && item->valuestring != nullptr) {
        errno = 0;
        // "12ab" gives 12 and "abc" gives 0; a value out of range is held at the nearest end.
        const long long v = std::strtoll(item->valuestring, nullptr, 10);
        return static_cast<int64_t>(v);
    }
    if (cJSON_IsTrue(item))
        return 1;
    return 0;
}

bool Boolean(const cJSON* object, const char* key)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (cJSON_IsTrue(item))
        return true;
    // Unlike Integer, texts are not read here: "1" as a text gives false.
    if (cJSON_IsNumber(item))
        return item->valuedouble != 0;
    return false;
}

}  // namespace JsonValue
