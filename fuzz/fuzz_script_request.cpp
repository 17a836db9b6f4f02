// Requests that arrive on the desktop application's script socket, and the replies its client
// reads.
//
// Invariants: an accepted request formats back to the same bytes (nothing is dropped or made
// up); a command has a non-empty code and argument names; a log text made of a request holds no
// control byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "ScriptRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto request = ScriptRequest::Parse(bytes)) {
        Check(request->Format() == bytes);
        if (request->kind == ScriptRequest::Kind::Command) {
            Check(!request->text.empty());
            if (request->arguments)
                for (const auto& [name, value] : *request->arguments)
                    Check(!name.empty());
        }
        for (unsigned char c : ScriptLogText(request->text))
            Check(c >= 0x20 && c != 0x7f);
    }
    if (const auto reply = ScriptReply::Parse(bytes))
        Check(reply->Format() == bytes);
    return 0;
}
