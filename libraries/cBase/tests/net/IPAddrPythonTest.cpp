// Text forms of many random IPv4 and IPv6 addresses checked against python3's ipaddress module:
// the printed form, the parsing of valid texts and the refusal of broken ones.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IPAddr.h"
#include "TestSupport.h"

using tav::IPAddr;

namespace {

// Reads the cases written below and prints one "MISMATCH" line per disagreement, then "CHECKED n".
//   G4 <hex> <text>                 our text of the IPv4 address <hex>
//   G6 <hex> <scope> <text>         our text of the IPv6 address <hex> with scope id <scope>
//   P <ok> <family> <hex> <scope> <text>   our reading of <text>
// Where our rules deliberately differ from python's they are checked as such: "::" is no
// address; embedded IPv4 and scopes beyond 32 bits are refused; a single zero group is
// compressed too (python only compresses runs of two or more).
const char* kChecker = R"PY(
import ipaddress, sys
checked = 0
bad = 0
accepted = refused = 0
def mismatch(line, why):
    global bad
    bad += 1
    if bad <= 40:
        print("MISMATCH", why, "|", line)
for line in open(sys.argv[1]):
    line = line.rstrip("\n")
    parts = line.split(" ")
    kind = parts[0]
    checked += 1
    if kind == "G4":
        want = str(ipaddress.IPv4Address(bytes.fromhex(parts[1])))
        if parts[2] != want:
            mismatch(line, "ipv4 text, python " + want)
    elif kind == "G6":
        addr = ipaddress.IPv6Address(bytes.fromhex(parts[1]))
        scope = int(parts[2])
        text = parts[3]
        want = str(addr) + ("%" + str(scope) if scope else "")
        if text == want:
            continue
        groups = [int(parts[1][i:i + 4], 16) for i in range(0, 32, 4)]
        longest = run = 0
        for g in groups:
            run = run + 1 if g == 0 else 0
            longest = max(longest, run)
        back = ipaddress.IPv6Address(text)
        ok = (longest == 1 and text.count("::") == 1 and back.packed == addr.packed
              and int(back.scope_id or 0) == scope)
        if not ok:
            mismatch(line, "ipv6 text, python " + want)
    elif kind == "P":
        ours_ok = parts[1] == "1"
        if ours_ok:
            accepted += 1
        else:
            refused += 1
        text = " ".join(parts[5:])
        try:
            ip = ipaddress.ip_address(text)
            py_ok = True
        except ValueError:
            py_ok = False
        if not py_ok:
            if ours_ok:
                mismatch(line, "python refuses")
            continue
        scope = getattr(ip, "scope_id", None)
        expect_refusal = False
        if ip.version == 6:
            if ip.packed == bytes(16) or "." in text:
                expect_refusal = True
            if scope is not None and (not scope.isdigit() or int(scope) > 0xffffffff):
                expect_refusal = True
        if expect_refusal:
            if ours_ok:
                mismatch(line, "should be refused by our rules")
            continue
        if not ours_ok:
            mismatch(line, "python accepts " + str(ip))
            continue
        fam = "2" if ip.version == 4 else "30"
        want_hex = ip.packed.hex()
        want_scope = int(scope) if scope else 0
        if parts[2] != fam or parts[3] != want_hex or int(parts[4]) != want_scope:
            mismatch(line, "python reads " + fam + " " + want_hex + " " + str(want_scope))
print("CHECKED", checked, "BAD", bad, "ACCEPTED", accepted, "REFUSED", refused)
)PY";

std::string Hex(const unsigned char* p, std::size_t n)
{
    std::string out;
    char buf[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof(buf), "%02x", p[i]);
        out += buf;
    }
    return out;
}

class Generator {
public:
    explicit Generator(unsigned int seed) : mRng(seed) {}

    unsigned int Below(unsigned int n) { return std::uniform_int_distribution<unsigned int>(0, n - 1)(mRng); }
    bool Chance(unsigned int percent) { return Below(100) < percent; }

    // Groups zero often, so that runs of every length appear.
    void RandomIPv6(unsigned char (&bytes)[16])
    {
        for (int g = 0; g < 8; ++g) {
            unsigned int v = 0;
            if (!Chance(45)) {
                const unsigned int digits = 1 + Below(4);
                v = Below(1u << (4 * digits));
            }
            bytes[2 * g] = static_cast<unsigned char>(v >> 8);
            bytes[2 * g + 1] = static_cast<unsigned char>(v);
        }
    }

    // A valid text of the address in one of several spellings.
    std::string SpellIPv6(const unsigned char (&bytes)[16], unsigned int scope)
    {
        std::vector<std::string> groups;
        for (int g = 0; g < 8; ++g) {
            const unsigned int v = (bytes[2 * g] << 8) | bytes[2 * g + 1];
            char buf[8];
            std::snprintf(buf, sizeof(buf), Chance(30) ? "%04x" : "%x", v);
            std::string s = buf;
            if (Chance(20)) {
                for (char& c : s) {
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                }
            }
            groups.push_back(s);
        }
        std::string text;
        // Sometimes compress a run of zero groups that is not necessarily the longest.
        int from = -1, to = -1;
        if (Chance(60)) {
            for (int g = static_cast<int>(Below(8)); g < 8; ++g) {
                if (groups[g].find_first_not_of('0') == std::string::npos) {
                    from = g;
                    to = g;
                    while (to + 1 < 8 && groups[to + 1].find_first_not_of('0') == std::string::npos) {
                        ++to;
                    }
                    break;
                }
            }
        }
        for (int g = 0; g < 8; ++g) {
            if (g == from) {
                text += "::";
                g = to;
                continue;
            }
            if (!text.empty() && text.back() != ':') {
                text += ':';
            }
            text += groups[g];
        }
        if (scope != 0) {
            text += "%" + std::to_string(scope);
        }
        return text;
    }

    std::string SpellIPv4(const unsigned char (&bytes)[4])
    {
        std::string text;
        for (int i = 0; i < 4; ++i) {
            if (i > 0) {
                text += '.';
            }
            if (Chance(3)) {
                text += '0';  // a leading zero
            }
            text += std::to_string(Chance(3) ? 256 + Below(100) : bytes[i]);
        }
        return text;
    }

    // One random edit: delete, insert or duplicate characters, or cut the text.
    std::string Mutate(std::string text, const std::string& alphabet)
    {
        const unsigned int edits = 1 + Below(2);
        for (unsigned int e = 0; e < edits && !text.empty(); ++e) {
            const unsigned int at = Below(static_cast<unsigned int>(text.size()));
            switch (Below(4)) {
            case 0:
                text.erase(at, 1);
                break;
            case 1:
                text.insert(text.begin() + at, alphabet[Below(static_cast<unsigned int>(alphabet.size()))]);
                break;
            case 2:
                text.insert(at, text.substr(at, 1 + Below(4)));
                break;
            default:
                text.resize(at);
                break;
            }
        }
        return text;
    }

private:
    std::mt19937 mRng;
};

void WriteParse(std::ostream& out, const std::string& text)
{
    const bool hasColon = text.find(':') != std::string::npos;
    const bool digitsAndDots = !text.empty() && text.find('.') != std::string::npos &&
                               text.find_first_not_of("0123456789.") == std::string::npos;
    if (!hasColon && !digitsAndDots) {
        return;  // such a text is a host name to resolve, not an address
    }
    IPAddr a;
    const bool ok = a.Put(text);
    const std::size_t n = a.mFamily == 2 ? 4 : 16;
    out << "P " << (ok ? 1 : 0) << " " << a.mFamily << " " << Hex(a.mAddr, n) << " " << a.mScopeId
        << " " << text << "\n";
}

}  // namespace

TEST(IPAddrPython, TextFormsAgreeWithIpaddress)
{
    testsupport::TempDir dir;
    const std::string cases = dir.Path() + "/cases.txt";
    const std::string script = dir.Path() + "/check.py";
    std::ofstream(script) << kChecker;

    const unsigned int seed = 20261214;
    Generator gen(seed);
    std::ofstream out(cases);
    const int kAddresses = 4000;
    for (int i = 0; i < kAddresses; ++i) {
        unsigned char v4[4];
        for (unsigned char& b : v4) {
            b = static_cast<unsigned char>(gen.Below(256));
        }
        IPAddr a;
        a.PutIPv4(v4);
        out << "G4 " << Hex(v4, 4) << " " << a.GetStr() << "\n";
        const std::string spelled4 = gen.SpellIPv4(v4);
        WriteParse(out, a.GetStr());
        WriteParse(out, spelled4);
        WriteParse(out, gen.Mutate(spelled4, "0123456789.."));

        unsigned char v6[16];
        gen.RandomIPv6(v6);
        const unsigned int scope = gen.Chance(75) ? 0 : (gen.Chance(50) ? 1 + gen.Below(20) : gen.Below(0xffffffffu) + 1);
        IPAddr b;
        b.PutIPv6(v6, scope);
        out << "G6 " << Hex(v6, 16) << " " << scope << " " << b.GetStr() << "\n";
        const std::string spelled6 = gen.SpellIPv6(v6, scope);
        WriteParse(out, b.GetStr());
        WriteParse(out, spelled6);
        WriteParse(out, gen.Mutate(spelled6, "::::0123456789abcdefABCDEF%g."));
        WriteParse(out, gen.Mutate(b.GetStr(), "::::0123456789abcdef%"));
    }
    out.close();

    const testsupport::CmdResult r = testsupport::Shell("python3 " + script + " " + cases);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("MISMATCH"), std::string::npos) << "seed " << seed << "\n" << r.output;
    EXPECT_NE(r.output.find("BAD 0"), std::string::npos) << r.output;
    // Every generated line was checked.
    std::istringstream lines(r.output);
    std::string word;
    long checked = 0, accepted = 0, refused = 0;
    while (lines >> word) {
        if (word == "CHECKED") {
            lines >> checked;
        } else if (word == "ACCEPTED") {
            lines >> accepted;
        } else if (word == "REFUSED") {
            lines >> refused;
        }
    }
    EXPECT_GT(checked, 8 * kAddresses);
    // Both valid and broken texts were tried in numbers.
    EXPECT_GT(accepted, 3 * kAddresses) << r.output;
    EXPECT_GT(refused, kAddresses / 2) << r.output;
    std::cout << r.output;
}
