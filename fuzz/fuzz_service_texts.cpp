// Texts of the service utilities that come from settings, gateway records and the web API:
// port-pair lists and version texts. The input is split at its first NUL: the port list is the
// whole text, the two versions are the parts before and after the NUL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "BaseOsUtils.h"
#include "FuzzSupport.h"
#include "PortPairList.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::istringstream in(text);
    PortPairList list;
    in >> list;
    // What was read prints and reads back to the same list, except a range read from port 0,
    // which is stored reversed (first above last) and so prints as a range ending at 0.
    std::ostringstream out;
    out << list;
    std::istringstream again(out.str());
    PortPairList reread;
    again >> reread;
    bool reversed = false;
    for (const auto& pair : list)
        reversed = reversed || pair.first > pair.second;
    if (!reversed && reread != list)
        std::abort();
    (void)BaseOsUtils::IncludesPort(80, list);
    (void)BaseOsUtils::GetMappedPort(80, list, reread);
    (void)BaseOsUtils::CongruentPortLists(list, reread);

    const std::size_t nul = text.find('\0');
    const std::string lhs = text.substr(0, nul);
    const std::string rhs = nul == std::string::npos ? std::string() : text.substr(nul + 1);
    bool malformed = false;
    const int forward = BaseOsUtils::VersionCompare(lhs, rhs, malformed);
    const int backward = BaseOsUtils::VersionCompare(rhs, lhs, malformed);
    if ((forward < 0) != (backward > 0) || (forward == 0) != (backward == 0))
        std::abort();
    return 0;
}
