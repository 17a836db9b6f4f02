// Port-pair lists: reading and writing the text form, and the list arithmetic.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "BaseOsUtils.h"
#include "LogCapture.h"
#include "PortPairList.h"

namespace {

PortPairList Read(const std::string& text)
{
    std::istringstream in(text);
    PortPairList list;
    in >> list;
    return list;
}

std::string Write(const PortPairList& list)
{
    std::ostringstream out;
    out << list;
    return out.str();
}

using P = std::pair<unsigned short, unsigned short>;

struct ReadCase {
    const char* name;
    const char* text;
    PortPairList expected;
};

}  // namespace

TEST(PortPairList, ReadsTheTextForms)
{
    const ReadCase cases[] = {
        // A port, a range, a reversed range, a 0 and a range ending at 0: the last two add nothing.
        {"mixed", "80,443:450,20:10,0,5:0", {P{80, 80}, P{443, 450}, P{10, 20}}},
        // A range from 0 is stored reversed and so includes no port.
        {"range_from_zero", "0:5", {P{5, 0}}},
        {"single", "8080", {P{8080, 8080}}},
        {"leading_colon", ":80", {}},
        {"empty", "", {}},
        // A dash without a port after it ends reading.
        {"dangling_dash", "80-", {}},
        {"dash_range", "1000-1010,7", {P{1000, 1010}, P{7, 7}}},
        {"highest_port", "65535", {P{65535, 65535}}},
        // Reading stops at the first character that does not continue the list.
        {"stops_at_blank", "22 ,80", {P{22, 22}}},
        {"trailing_comma", "22,", {P{22, 22}}},
        // A sign is not a digit: nothing is read, so no wrap-around to a large port.
        {"negative", "-1", {}},
    };
    for (const ReadCase& c : cases)
        EXPECT_EQ(Read(c.text), c.expected) << c.name;
}

TEST(PortPairList, ReadAppendsToTheList)
{
    std::istringstream in("53");
    PortPairList list{P{22, 22}};
    in >> list;
    EXPECT_EQ(list, (PortPairList{P{22, 22}, P{53, 53}}));
}

TEST(PortPairList, ANumberAboveThePortRangeFailsTheStreamAndAddsNothing)
{
    LogCapture log;
    for (const char* text : {"65536", "80,99999:100", "10:70000", "123456789012345678901234567890"}) {
        std::istringstream in(text);
        PortPairList list;
        in >> list;
        EXPECT_TRUE(in.fail()) << text;
        for (const auto& pair : list)
            EXPECT_EQ(pair, P(80, 80)) << text;
    }
    EXPECT_EQ(log.Count(Log::ERR, "PortPairList: port number out of range"), 4);
}

TEST(PortPairList, LogsEachItemItReads)
{
    LogCapture log;
    Read("80,443:450");
    EXPECT_EQ(log.Count(Log::EVENT, "GatewayService: p: 80"), 1);
    EXPECT_EQ(log.Count(Log::EVENT, "GatewayService: p: 443:450"), 1);
}

TEST(PortPairList, WritesPortsAndRanges)
{
    EXPECT_EQ(Write({P{80, 80}, P{443, 450}}), "80,443:450");
    EXPECT_EQ(Write({}), "");
    EXPECT_EQ(Write({P{5, 0}}), "5:0");
}

TEST(PortPairList, RoundTrip)
{
    const std::string text = "1,3:9,1024:65535,17780";
    EXPECT_EQ(Write(Read(text)), text);
}

TEST(PortPairList, IncludesPort)
{
    const PortPairList list{P{80, 80}, P{443, 450}};
    EXPECT_TRUE(BaseOsUtils::IncludesPort(80, list));
    EXPECT_TRUE(BaseOsUtils::IncludesPort(443, list));
    EXPECT_TRUE(BaseOsUtils::IncludesPort(450, list));
    EXPECT_FALSE(BaseOsUtils::IncludesPort(451, list));
    EXPECT_FALSE(BaseOsUtils::IncludesPort(81, list));
    EXPECT_FALSE(BaseOsUtils::IncludesPort(0, {P{5, 0}}));
    EXPECT_FALSE(BaseOsUtils::IncludesPort(3, {P{5, 0}}));
    EXPECT_FALSE(BaseOsUtils::IncludesPort(80, {}));
}

TEST(PortPairList, GetMappedPort)
{
    EXPECT_EQ(BaseOsUtils::GetMappedPort(8081, {P{8080, 8090}}, {P{9080, 9090}}), 9081);
    EXPECT_EQ(BaseOsUtils::GetMappedPort(8091, {P{8080, 8090}}, {P{9080, 9090}}), 0);
    // The second pair of from has no partner in to, so it is not searched.
    EXPECT_EQ(BaseOsUtils::GetMappedPort(22, {P{80, 80}, P{22, 22}}, {P{8080, 8080}}), 0);
    EXPECT_EQ(BaseOsUtils::GetMappedPort(22, {P{80, 80}, P{22, 22}}, {P{8080, 8080}, P{2222, 2222}}),
              2222);
    // 16-bit arithmetic: mapping downwards and past the top wrap as unsigned short.
    EXPECT_EQ(BaseOsUtils::GetMappedPort(9081, {P{9080, 9090}}, {P{8080, 8090}}), 8081);
    EXPECT_EQ(BaseOsUtils::GetMappedPort(65535, {P{65530, 65535}}, {P{65534, 65535}}), 3);
}

TEST(PortPairList, CongruentPortLists)
{
    EXPECT_TRUE(BaseOsUtils::CongruentPortLists({P{1, 5}}, {P{11, 15}}));
    EXPECT_FALSE(BaseOsUtils::CongruentPortLists({P{1, 5}}, {P{11, 16}}));
    EXPECT_TRUE(BaseOsUtils::CongruentPortLists({}, {}));
    EXPECT_FALSE(BaseOsUtils::CongruentPortLists({P{1, 5}}, {P{1, 5}, P{7, 7}}));
    EXPECT_TRUE(BaseOsUtils::CongruentPortLists({P{1, 5}, P{7, 7}}, {P{2, 6}, P{9, 9}}));
}

TEST(PortPairList, LessThanCompare)
{
    // Fewer pairs is less, whatever the ports.
    EXPECT_TRUE(BaseOsUtils::LessThanCompare({P{900, 900}}, {P{1, 1}, P{2, 2}}));
    EXPECT_FALSE(BaseOsUtils::LessThanCompare({P{1, 1}, P{2, 2}}, {P{900, 900}}));
    // Equal sizes: the first differing pair, by first port, then last port.
    EXPECT_TRUE(BaseOsUtils::LessThanCompare({P{1, 9}, P{5, 5}}, {P{1, 9}, P{6, 6}}));
    EXPECT_TRUE(BaseOsUtils::LessThanCompare({P{1, 8}}, {P{1, 9}}));
    EXPECT_FALSE(BaseOsUtils::LessThanCompare({P{2, 1}}, {P{1, 9}}));
    EXPECT_FALSE(BaseOsUtils::LessThanCompare({P{1, 9}}, {P{1, 9}}));
    EXPECT_FALSE(BaseOsUtils::LessThanCompare({}, {}));
}
