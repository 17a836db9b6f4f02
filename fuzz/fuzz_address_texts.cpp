// Texts of addresses and rights from settings, messages and the web API: IP address texts (only
// those that are not host names, so no lookup is made), address block texts, hardware address
// texts, both text forms of service rights and domain names.
//
// Invariants: an address text that reads prints as a text that reads back to the same address;
// a block whose address reads prints as a text that reads back to a block that prints the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "AddressBlock.h"
#include "DomainName.h"
#include "FuzzSupport.h"
#include "IPAddr.h"
#include "MacAddress.h"
#include "Services.h"
#include "w_in_addr.h"

namespace {

// Texts read as addresses; any other text would be looked up as a host name.
bool IsDottedText(const std::string& text) {
    return text.find('.') != std::string::npos && text.find_first_not_of("0123456789.") == std::string::npos;
}

bool IsAddressText(const std::string& text) {
    return IsDottedText(text) || text.find(':') != std::string::npos;
}

// Four non-empty numbers: w_in_addr reads them itself instead of asking the resolver.
bool IsFullDottedQuad(const std::string& text) {
    int dots = 0;
    char previous = '.';
    for (char c : text) {
        if (c == '.') {
            if (previous == '.') {
                return false;
            }
            ++dots;
        }
        previous = c;
    }
    return dots == 3 && previous != '.';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (IsAddressText(text)) {
        tav::IPAddr a;
        if (a.Put(text)) {
            tav::IPAddr again;
            if (!again.Put(a.GetStr()) || !(again == a)) std::abort();
        }
        if (IsDottedText(text) && IsFullDottedQuad(text)) {
            w_in_addr w;
            w << text;
        }
    }
    const std::size_t slash = text.find('/');
    if (slash != std::string::npos && IsAddressText(text.substr(0, slash))) {
        AddressBlock block(text);
        const std::string printed = block.GetBlockString();
        tav::IPAddr probe;
        if (probe.Put(text.substr(0, slash)) && AddressBlock(printed).GetBlockString() != printed) std::abort();
    }
    (void)MacAddress(text).GetStr();
    for (Services::IOFormat format : {Services::LETTERS, Services::HEX}) {
        Services s(text, format);
        std::ostringstream os;
        os << s;
    }
    DomainName d(text);
    std::vector<DomainName> labels;
    d.SplitName(labels);
    (void)d.GetFullWildcarded(size % 8);
    (void)d.c_str();
    return 0;
}
