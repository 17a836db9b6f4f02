// Requests that arrive on the desktop application's script socket, and the replies its client
// reads.
//
// Invariants: an accepted request formats to as many bytes as it came in (nothing is dropped or
// made up; arguments come back ordered by name) and parses back to the same request; a command has a non-empty code and argument names; a log text made of a request holds no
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
        const std::string again = request->Format();
        Check(again.size() == bytes.size());
        const auto back = ScriptRequest::Parse(again);
        Check(back && back->kind == request->kind && back->text == request->text &&
              back->activityType == request->activityType && back->arguments == request->arguments);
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
