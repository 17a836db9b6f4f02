// Address blocks: text, packing, routing and overlap tests, RestrictBlock, GetLargestBlock
// (also against a brute-force search in python3) and GenerateAddress.

#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AddressBlock.h"
#include "Binary.h"
#include "TestSupport.h"

using tav::IPAddr;

namespace {

std::vector<unsigned char> Payload(const Binary& b)
{
    return std::vector<unsigned char>(b.GetData() + Binary::kHeaderSize, b.GetData() + b.GetTotalSize());
}

// Put returns true on success, the opposite of UnPack. A bad text is reported with EXPECT because
// ASSERT cannot be used in a function that returns a value; the address is returned all the same.
IPAddr Ip(const std::string& text)
{
    IPAddr a;
    EXPECT_TRUE(a.Put(text)) << text;
    return a;
}

}  // namespace

TEST(AddressBlockText, FromTextAndBack)
{
    const AddressBlock b("100.72.0.0/16");
    EXPECT_EQ(b.mAddress.GetStr(), "100.72.0.0");
    EXPECT_EQ(b.mNetmask.GetStr(), "255.255.0.0");
    EXPECT_EQ(b.GetBlockString(), "100.72.0.0/16");
    std::string s;
    b.GetAddrString(s);
    EXPECT_EQ(s, "100.72.0.0");
    b.GetMaskString(s);
    EXPECT_EQ(s, "255.255.0.0");

    const AddressBlock wide("10.0.0.0/40");
    EXPECT_EQ(wide.mNetmask.GetStr(), "0.0.0.0");
    EXPECT_EQ(wide.GetBlockString(), "10.0.0.0/0");

    // Without a slash nothing is taken from the text, not even the address.
    const AddressBlock none("10.0.0.0");
    EXPECT_EQ(none.GetBlockString(), "0.0.0.0/0");

    const AddressBlock v6("fd00:1::/64");
    // IPv6 addresses carry family 30 in this class. The Refusals test shows that 10 is not
    // accepted in its place.
    EXPECT_EQ(v6.mNetmask.mFamily, 30u);
    EXPECT_EQ(v6.GetBlockString(), "fd00:1::/64");
}

TEST(AddressBlockPack, TableBytes)
{
    Binary b;
    AddressBlock("100.72.0.0/16").Pack(b);
    const std::vector<unsigned char> expected = {
        0x02, 0x64, 0x48, 0x00, 0x00,  // address: family 2, 100.72.0.0
        0x02, 0xff, 0xff, 0x00, 0x00,  // netmask: family 2, 255.255.0.0
    };
    EXPECT_EQ(Payload(b), expected);

    // Starts with a different address and mask, so the comparison shows that UnPack replaced both.
    AddressBlock back("1.1.1.1/32");
    EXPECT_FALSE(back.UnPack(b));
    EXPECT_EQ(back.GetBlockString(), "100.72.0.0/16");
}

TEST(AddressBlockPack, OldVersionLayout)
{
    const unsigned char bytes[] = {
        0x0a, 0x01, 0x00, 0x00,  // address 10.1.0.0, four bytes only
        0xff, 0xff, 0x00, 0x00,  // netmask 255.255.0.0
    };
    Binary b(bytes, sizeof(bytes));
    // The version must be set before UnPack, since it selects the layout: at version 4 there are
    // no family bytes, and a block takes 8 bytes instead of 10.
    b.SetVersion(4);
    AddressBlock block;
    EXPECT_FALSE(block.UnPack(b));
    EXPECT_EQ(block.GetBlockString(), "10.1.0.0/16");
}

TEST(AddressBlockPack, TruncatedFails)
{
    const unsigned char bytes[] = {0x02, 0x64, 0x48, 0x00, 0x00, 0x02, 0xff, 0xff, 0x00, 0x00};
    // Tries each length from 0 to 9. At 5 the address is complete and the netmask is missing
    // altogether, which must fail as well.
    for (unsigned int n = 0; n < sizeof(bytes); ++n) {
        Binary b(bytes, n);
        AddressBlock block;
        EXPECT_TRUE(block.UnPack(b)) << n;
    }
}

TEST(AddressBlockRouting, RoutableAndOverlap)
{
    const AddressBlock b("100.72.0.0/16");
    EXPECT_TRUE(b.IsRoutable(Ip("100.72.200.1")));
    EXPECT_FALSE(b.IsRoutable(Ip("100.73.0.1")));
    EXPECT_FALSE(b.IsRoutable(Ip("::1")));

    EXPECT_TRUE(AddressBlock("10.0.0.1/24").IsMutuallyRoutable(AddressBlock("10.0.0.2/24")));
    EXPECT_FALSE(AddressBlock("10.0.0.1/24").IsMutuallyRoutable(AddressBlock("10.0.0.1/24")));
    EXPECT_FALSE(AddressBlock("10.0.0.1/24").IsMutuallyRoutable(AddressBlock("10.0.1.2/16")));

    // The result must not depend on which block is asked: the larger and the smaller both report
    // the overlap. Blocks of different families never overlap.
    EXPECT_TRUE(AddressBlock("10.0.0.0/8").HasOverlap(AddressBlock("10.1.0.0/16")));
    EXPECT_TRUE(AddressBlock("10.1.0.0/16").HasOverlap(AddressBlock("10.0.0.0/8")));
    EXPECT_FALSE(AddressBlock("10.0.0.0/16").HasOverlap(AddressBlock("10.1.0.0/16")));
    EXPECT_FALSE(AddressBlock("10.0.0.0/8").HasOverlap(AddressBlock("fd00::/8")));
    EXPECT_TRUE(AddressBlock("fd00::/8").HasOverlap(AddressBlock("fd12::/16")));
}

TEST(AddressBlockOrder, ByAddressThenMask)
{
    std::set<AddressBlock> blocks = {AddressBlock("10.0.0.0/16"), AddressBlock("10.0.0.0/8"),
                                     AddressBlock("9.0.0.0/8")};
    std::vector<std::string> order;
    for (const AddressBlock& b : blocks) {
        order.push_back(b.GetBlockString());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"9.0.0.0/8", "10.0.0.0/8", "10.0.0.0/16"}));
}

// RestrictBlock finds the largest aligned block inside the range from low to high, both included,
// stores it in the object and returns its number of host bits.
TEST(AddressBlockRestrict, Examples)
{
    struct Case {
        const char* low;
        const char* high;
        // The prefix is 32 minus this number: 8 bits give a /24, and 0 bits a single address. The
        // result stops at 31, so even the whole address space gives a /1.
        unsigned int bits;
        const char* block;
    } cases[] = {
        {"10.0.0.0", "10.0.0.255", 8, "10.0.0.0/24"},
        {"10.0.0.1", "10.0.0.254", 6, "10.0.0.128/26"},
        {"10.0.0.128", "10.0.2.10", 8, "10.0.1.0/24"},
        {"10.0.0.7", "10.0.0.7", 0, "10.0.0.7/32"},
        {"10.0.0.1", "10.0.0.14", 2, "10.0.0.8/30"},
        {"0.0.0.0", "0.0.0.5", 2, "0.0.0.0/30"},        // no wrap below 0
        {"255.255.255.241", "255.255.255.255", 3, "255.255.255.248/29"},  // no wrap above the top
        {"0.0.0.0", "255.255.255.255", 31, "0.0.0.0/1"},
        {"64.0.0.0", "255.255.255.255", 31, "128.0.0.0/1"},  // the /1 lies inside the range
        {"64.0.0.0", "191.255.255.255", 30, "128.0.0.0/2"},
    };
    for (const Case& c : cases) {
        AddressBlock b;
        EXPECT_EQ(b.RestrictBlock(Ip(c.low), Ip(c.high)), c.bits) << c.low << " " << c.high;
        EXPECT_EQ(b.GetBlockString(), c.block) << c.low << " " << c.high;
    }
}

// A refused range returns 0 and leaves the block as it was. Zero is also the right answer for a
// range of one address, as in Examples, so the return value alone does not tell the two apart.
TEST(AddressBlockRestrict, Refusals)
{
    AddressBlock b("1.2.3.0/24");
    EXPECT_EQ(b.RestrictBlock(Ip("10.0.0.9"), Ip("10.0.0.1")), 0u);
    EXPECT_EQ(b.RestrictBlock(Ip("10.0.0.1"), Ip("::9")), 0u);
    // A well-formed address with a family number the class does not use. Both ends are equal, so
    // only the family can cause the refusal.
    IPAddr odd = Ip("fe80::1");
    odd.mFamily = 10;
    EXPECT_EQ(b.RestrictBlock(odd, odd), 0u);
    EXPECT_EQ(b.GetBlockString(), "1.2.3.0/24");
}

// The host bits are searched in the last 32 bits only. From ::1 to ::fe the largest aligned size
// is 64, and ::80 is the upper of the two candidates ::40 and ::80.
TEST(AddressBlockRestrict, IPv6UsesTheLastWord)
{
    AddressBlock b("fd00:1::/64");
    EXPECT_EQ(b.RestrictBlock(Ip("fd00:1::1"), Ip("fd00:1::fe")), 6u);
    // The first twelve bytes of the netmask come from the block's own /64 mask.
    EXPECT_EQ(b.mAddress.GetStr(), "fd00:1::80");
    AddressBlock scratch;
    // The range ::100 to ::1ff is itself an aligned block of 256 addresses, so 8 host bits remain
    // and the prefix is 128 - 8 = 120.
    EXPECT_EQ(scratch.RestrictBlock(Ip("fd00:1::100"), Ip("fd00:1::1ff")), 8u);
    EXPECT_EQ(scratch.GetBlockString(), "fd00:1::100/120");
}

TEST(AddressBlockLargest, PartCases)
{
    AddressBlock b("100.72.0.0/16");
    // With nothing in use the whole block is free, and it is kept unchanged.
    EXPECT_TRUE(b.GetLargestBlock({}));
    EXPECT_EQ(b.GetBlockString(), "100.72.0.0/16");

    AddressBlock c("100.72.0.0/16");
    EXPECT_TRUE(c.GetLargestBlock({AddressBlock("100.72.0.0/17")}));
    EXPECT_EQ(c.GetBlockString(), "100.72.128.0/17");

    // A used block at the network address: the search goes on from its end.
    AddressBlock d("100.72.0.0/16");
    EXPECT_TRUE(d.GetLargestBlock({AddressBlock("100.72.0.0/24")}));
    EXPECT_EQ(d.GetBlockString(), "100.72.128.0/17");
}

TEST(AddressBlockLargest, NeverOverlapsAUsedBlock)
{
    // A used block at the start followed by one further on: the later one must be avoided too.
    AddressBlock b("10.0.0.0/16");
    EXPECT_TRUE(b.GetLargestBlock({AddressBlock("10.0.0.0/24"), AddressBlock("10.0.128.0/24")}));
    EXPECT_EQ(b.GetBlockString(), "10.0.64.0/18");

    // Nested used blocks and one that reaches outside the block.
    AddressBlock c("10.0.0.0/16");
    EXPECT_TRUE(c.GetLargestBlock({AddressBlock("10.0.0.0/17"), AddressBlock("10.0.1.0/24"),
                                   AddressBlock("10.0.192.0/18"), AddressBlock("9.0.0.0/8")}));
    EXPECT_EQ(c.GetBlockString(), "10.0.128.0/18");

    // The gap before a used block ends before that block's first address.
    AddressBlock d("10.0.0.0/28");
    // The free addresses are .1 to .14, which gives .8/30. If the gap were taken to include .15,
    // the answer would be .8/29, which overlaps the second used block.
    EXPECT_TRUE(d.GetLargestBlock({AddressBlock("10.0.0.0/32"), AddressBlock("10.0.0.15/32")}));
    EXPECT_EQ(d.GetBlockString(), "10.0.0.8/30");
}

TEST(AddressBlockLargest, NothingFree)
{
    AddressBlock b("10.0.0.0/24");
    // The used block is larger than the block itself and covers it completely. On failure the
    // object must keep its old value.
    EXPECT_FALSE(b.GetLargestBlock({AddressBlock("10.0.0.0/8")}));
    EXPECT_EQ(b.GetBlockString(), "10.0.0.0/24");

    // Only gaps of fewer than four addresses remain.
    AddressBlock c("10.0.0.0/29");
    // The gaps are .0 to .1, .3 to .4 and .6 to .7, two addresses each, and the search accepts no
    // block of fewer than four.
    EXPECT_FALSE(c.GetLargestBlock({AddressBlock("10.0.0.2/32"), AddressBlock("10.0.0.5/32")}));
    EXPECT_EQ(c.GetBlockString(), "10.0.0.0/29");

    // The used block reaches the top of the address space.
    AddressBlock d("255.255.255.0/24");
    // The address after the used block would wrap round to 0.0.0.0. The search must end there and
    // not see a new gap.
    EXPECT_TRUE(d.GetLargestBlock({AddressBlock("255.255.255.128/25")}));
    EXPECT_EQ(d.GetBlockString(), "255.255.255.0/25");
}

namespace {

// Brute force: for each case "block | used blocks | our answer", the largest aligned block inside
// the block that shares no address with a used block, found by trying every aligned block from the
// largest size down. Prints "MISMATCH" lines and "CHECKED n".
const char* kBruteForce = R"PY(
import ipaddress, sys
def span(text):
    net = ipaddress.ip_network(text, strict=False)
    return int(net.network_address), int(net.broadcast_address), net.prefixlen
checked = bad = found = 0
for line in open(sys.argv[1]):
    line = line.strip()
    block_text, used_text, ours_text = [p.strip() for p in line.split("|")]
    first, last, prefix = span(block_text)
    used = [span(u)[:2] for u in used_text.split()]
    def free(lo, hi):
        return all(hi < a or lo > b for a, b in used)
    best = None
    for p in range(prefix, 31):  # blocks of fewer than four addresses do not count
        size = 1 << (32 - p)
        for lo in range(first, last + 1, size):
            if free(lo, lo + size - 1):
                best = (lo, lo + size - 1)
                break
        if best:
            break
    checked += 1
    ours_ok, ours_block = ours_text.split()
    if (best is not None) != (ours_ok == "1"):
        bad += 1
        print("MISMATCH found", best, "|", line)
        continue
    if best is None:
        if ours_block.split("/")[0] != block_text.split("/")[0] or span(ours_block)[2] != prefix:
            bad += 1
            print("MISMATCH block changed |", line)
        continue
    found += 1
    lo, hi, _ = span(ours_block)
    aligned = ipaddress.ip_network(ours_block, strict=True)  # the address is the network address
    if hi - lo != best[1] - best[0] or lo < first or hi > last or not free(lo, hi):
        bad += 1
        print("MISMATCH python", ipaddress.ip_address(best[0]), best[1] - best[0] + 1, "|", line)
print("CHECKED", checked, "FOUND", found, "BAD", bad)
)PY";

}  // namespace

// Compares GetLargestBlock with the script above on random cases. Sizes and limits are compared,
// not the exact block, because several blocks of the same size may be free. The test needs python3
// on the machine.
TEST(AddressBlockLargest, AgreesWithBruteForce)
{
    testsupport::TempDir dir;
    const std::string cases = dir.Path() + "/cases.txt";
    const std::string script = dir.Path() + "/brute.py";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is run.
    std::ofstream(script) << kBruteForce;

    std::mt19937 rng(4242);
    // n must be at least 1, since n - 1 would wrap for 0. The sequence of the distribution is left
    // to the standard library, so the cases can differ between platforms although the seed is
    // fixed.
    auto below = [&](unsigned int n) { return std::uniform_int_distribution<unsigned int>(0, n - 1)(rng); };
    std::ofstream out(cases);
    const int kCases = 400;
    for (int c = 0; c < kCases; ++c) {
        const unsigned int prefix = 18 + below(11);  // /18 to /28
        const unsigned int base = (10u << 24) | (below(256) << 16) | (below(256) << 8);
        const unsigned int hostBits = 32 - prefix;
        // Clears the host bits: with a /24, hostBits is 8 and the lowest 8 bits become zero.
        const unsigned int network = base & ~((1u << hostBits) - 1);
        auto text = [](unsigned int v, unsigned int p) {
            return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
                   std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255) + "/" + std::to_string(p);
        };
        // The block's own address is often a host inside it.
        const unsigned int own = network | (below(2) ? below(1u << hostBits) : 0);
        // With host bits set in the address, the search must work out the network itself. The
        // script does the same through strict=False.
        const std::string blockText = text(own, prefix);
        std::set<AddressBlock> used;
        std::string usedText;
        // Zero to eight used blocks. With none, the middle field of the line is blank, which the
        // script reads as an empty list.
        const unsigned int count = below(9);
        for (unsigned int u = 0; u < count; ++u) {
            // Mostly inside the block, sometimes around or outside it.
            const unsigned int up = below(12) == 0 ? prefix - below(3) : prefix + 1 + below(hostBits);
            // The start lies inside the block, and about once in ten it is moved on by one block
            // size: for a /24, 256 addresses further, into the neighbouring block.
            const unsigned int where = network + below(1u << hostBits) + (below(10) == 0 ? (1u << hostBits) : 0);
            const std::string t = text(where, up);
            // The set drops equal blocks while the text may repeat them. This makes no difference
            // to the script, which only asks whether an address is covered.
            used.insert(AddressBlock(t));
            usedText += t + " ";
        }
        AddressBlock b(blockText);
        const bool ok = b.GetLargestBlock(used);
        // The three fields must keep this order and the bars between them, because the script
        // splits the line at the bars and the last field at the blank.
        out << blockText << " | " << usedText << " | " << (ok ? 1 : 0) << " " << b.GetBlockString() << "\n";
    }
    // Must come before the script runs, or lines still in the buffer would be missing from the
    // file.
    out.close();

    const testsupport::CmdResult r = testsupport::Shell("python3 " + script + " " + cases);
    // Stops here when the script itself failed, since its output would then say nothing about the
    // blocks.
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("MISMATCH"), std::string::npos) << r.output;
    // Guards against a cases file that was cut short: no mismatch counts only if all 400 lines
    // were read.
    EXPECT_NE(r.output.find("CHECKED " + std::to_string(kCases)), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("BAD 0"), std::string::npos) << r.output;
    std::cout << r.output;
}

TEST(AddressBlockGenerate, HostInsideTheBlock)
{
    // The address is drawn anew in each pass, so it takes many passes to give a wrong last byte a
    // fair chance to show.
    for (int i = 0; i < 200; ++i) {
        AddressBlock b("100.72.0.0/16");
        b.GenerateAddress();
        EXPECT_EQ(b.mNetmask.GetStr(), "255.255.0.0");
        EXPECT_EQ(b.mAddress.mAddr[0], 100);
        EXPECT_EQ(b.mAddress.mAddr[1], 72);
        // A last byte of 0 or 255 is refused even in a /16, where such addresses could belong to
        // hosts.
        EXPECT_NE(b.mAddress.mAddr[3], 0);
        EXPECT_NE(b.mAddress.mAddr[3], 255);
    }
    AddressBlock v6("fd00:1::/64");
    v6.GenerateAddress();
    // Asks a fresh block, because GenerateAddress has replaced the address in v6.
    EXPECT_TRUE(AddressBlock("fd00:1::/64").IsRoutable(v6.mAddress));
    EXPECT_NE(v6.mAddress.mAddr[15], 0);
    EXPECT_NE(v6.mAddress.mAddr[15], 255);
}

TEST(AddressBlockGenerate, ImpossibleBlockEnds)
{
    // No address of 10.0.0.255/32 passes; the block stays as it was.
    AddressBlock b("10.0.0.255/32");
    // With a /32 no bit is free to change and the last byte stays 255, so no attempt can succeed.
    // The call has to give up instead of trying for ever.
    b.GenerateAddress();
    EXPECT_EQ(b.GetBlockString(), "10.0.0.255/32");
    AddressBlock none;
    // A netmask of an unknown family gives no address at all; the block keeps its 0.0.0.0.
    none.mNetmask.mFamily = 7;
    none.GenerateAddress();
    EXPECT_EQ(none.mAddress.GetStr(), "0.0.0.0");
}

TEST(AddressBlockDebug, DebugPrint)
{
    std::ostringstream os;
    // The prefix is put in front of each line, the class line included.
    AddressBlock("10.0.0.0/8").DebugPrint(os, "# ");
    EXPECT_EQ(os.str(), "# << class AddressBlock >>\n# address = 10.0.0.0\n# netmask = 255.0.0.0\n");
}
