// Every reader of outside bytes and texts among the value types, fed random and truncated input:
// each must fail cleanly (or read something) without reading or writing past its input. Run
// under the sanitizer build to catch what a plain build would not.

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AddressBlock.h"
#include "BaseOsUtils.h"
#include "Binary.h"
#include "DomainName.h"
#include "IPAddr.h"
#include "MacAddress.h"
#include "Md5Hash.h"
#include "Services.h"
#include "TestSupport.h"
#include "UUID.h"
#include "w_in_addr.h"

namespace {

std::vector<unsigned char> RandomBytes(std::mt19937& rng, std::size_t n)
{
    std::vector<unsigned char> v(n);
    for (unsigned char& b : v) {
        b = static_cast<unsigned char>(rng());
    }
    // Families and counts that lead somewhere appear often.
    if (n > 0 && rng() % 3 == 0) {
        static constexpr unsigned char kFamilies[] = {2, 30, 10, 18, 0};
        v[0] = kFamilies[rng() % 5];
    }
    return v;
}

// Four non-empty numbers: w_in_addr reads them itself instead of asking the resolver.
bool IsFullDottedQuad(const std::string& text)
{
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

TEST(ValueTypesHostile, RandomAndTruncatedBlocks)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 3000; ++round) {
        const std::vector<unsigned char> bytes = RandomBytes(rng, rng() % 200);
        const unsigned short version = static_cast<unsigned short>(1 + rng() % 11);
        for (int reader = 0; reader < 7; ++reader) {
            Binary b(bytes.data(), static_cast<unsigned int>(bytes.size()));
            b.SetVersion(version);
            switch (reader) {
            case 0: {
                tav::IPAddr a;
                if (!a.UnPack(b)) {
                    (void)a.GetStr();
                }
                break;
            }
            case 1: {
                AddressBlock block;
                if (!block.UnPack(b)) {
                    (void)block.GetBlockString();
                    std::set<AddressBlock> used = {block};
                    AddressBlock copy = block;
                    copy.GetLargestBlock(used);
                }
                break;
            }
            case 2: {
                MacAddress m;
                m.UnPack(b);
                (void)m.GetStr();
                break;
            }
            case 3: {
                tav::UUID u;
                u.UnPack(b);
                break;
            }
            case 4: {
                Services s;
                if (!s.UnPack(b)) {
                    std::ostringstream os;
                    os << s;
                }
                break;
            }
            case 5: {
                DomainName d;
                d.UnPack(b);
                (void)d.c_str();
                break;
            }
            default: {
                Md5Hash h;
                if (!h.Unpack(b)) {
                    h.AddData(bytes.data(), bytes.size());
                    std::string out;
                    h.GetHash(out);
                }
                break;
            }
            }
        }
    }
}

TEST(ValueTypesHostile, RandomTexts)
{
    // Name lookups consult the host overrides of the settings: keep them in a home of the test's own.
    testsupport::TempHome home;
    BaseOsUtils::SetDefaultHKey(home.Path() + "/.tavoria/HKCU_registry.ini");
    std::mt19937 rng(5);
    const std::string alphabet = "0123456789abcdefABCDEFx:%.,/ ivetblmcsqdz-_\r\n";
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const std::size_t n = rng() % 48;
        for (std::size_t i = 0; i < n; ++i) {
            text += alphabet[rng() % alphabet.size()];
        }
        // Only texts that are read as addresses: any other text would be looked up as a host name.
        const bool dotted = text.find('.') != std::string::npos &&
                            text.find_first_not_of("0123456789.") == std::string::npos;
        if (text.find(':') != std::string::npos || dotted) {
            tav::IPAddr a;
            a.Put(text);
            (void)a.GetStr();
            w_in_addr w;
            if (dotted && IsFullDottedQuad(text)) {
                w << text;
            }
            // Only blocks whose address part is an IPv6 text: any other would be looked up.
            if (text.find('/') != std::string::npos &&
                text.substr(0, text.find('/')).find(':') != std::string::npos) {
                AddressBlock block(text);
                (void)block.GetBlockString();
            }
        }
        (void)MacAddress(text).GetStr();
        Services letters(text, Services::LETTERS);
        Services hex(text, Services::HEX);
        std::ostringstream os;
        os << letters << hex;
        DomainName d(text);
        std::vector<DomainName> labels;
        d.SplitName(labels);
        (void)d.GetFullWildcarded(rng() % 6);
        (void)d.c_str();
    }
    BaseOsUtils::SetDefaultHKey("");
}
