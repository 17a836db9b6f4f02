// The DNS tools' state file: any bytes read as the state. Whatever is read writes back as text
// that reads as the same state, and that text is stable.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "NetServices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const netservices::State state = netservices::ParseState(text);
    const std::string written = netservices::StateText(state);
    const netservices::State again = netservices::ParseState(written);
    Check(again.configured == state.configured && again.system == state.system);
    Check(netservices::StateText(again) == written);
    return 0;
}
