#include "ErrorMessage.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t kDescriptionBufferSize = 512;

// strerror_r comes in two forms; both leave the text in buf or return it.
[[maybe_unused]] const char* Description(int result, const char* buf) { return result == 0 ? buf : ""; }
[[maybe_unused]] const char* Description(const char* result, const char*) { return result ? result : ""; }

}  // namespace

ErrorMessage::ErrorMessage() { PutCode(static_cast<unsigned int>(errno)); }

ErrorMessage::ErrorMessage(unsigned int code) { PutCode(code); }

void ErrorMessage::PutCode(unsigned int code) {
    mCode = code;
    char buf[kDescriptionBufferSize] = {};
    const char* text = Description(strerror_r(static_cast<int>(code), buf, sizeof buf), buf);
    // Each byte becomes one wide character.
    for (const char* p = text; *p; ++p) mText += static_cast<wchar_t>(static_cast<unsigned char>(*p));
}
