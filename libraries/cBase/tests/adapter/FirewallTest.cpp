// The packet-filter rules file and rule texts of Firewall, without running any command: rule
// kinds, open-ports texts, and the file's bytes, mode and reading.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Firewall.h"
#include "LogCapture.h"
#include "OsUtils.h"
#include "TestSupport.h"

namespace {

using testsupport::ReadFile;

// The stream is a temporary that is destroyed at the end of the statement, so the bytes are on
// file before the caller goes on to read them. Binary mode keeps line feeds and trailing blanks
// exactly as given.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}


}  // namespace

TEST(Firewall, RuleKindsFollowTheFirstWord) {
    struct Case {
        const char* rule;
        Firewall::PFRuleType type;
        const char* name;
    } cases[] = {
        {"pass in on en0 proto icmp to any", Firewall::Filtering, "Filtering"},
        {"block in on en0 proto udp ", Firewall::Filtering, "Filtering"},
        {"block", Firewall::Filtering, "Filtering"},  // the whole text is the first word
        {"nat on en0 from utun3:network to any -> (en0)", Firewall::Translation, "Translation"},
        {"rdr on utun3 proto tcp", Firewall::Translation, "Translation"},
        {"set skip on lo0", Firewall::Unknown, "Unknown"},      // an option is never classed 0
        {"scrub in all", Firewall::Unknown, "Unknown"},         // nor a normalization 1
        {"passin on en0", Firewall::Unknown, "Unknown"},        // the word must end at a blank
        {" pass in on en0", Firewall::Unknown, "Unknown"},      // a leading blank: empty word
        {"PASS in on en0", Firewall::Unknown, "Unknown"},       // case matters
        {"", Firewall::Unknown, "Unknown"},
    };
    for (const auto& c : cases) {
        // The rule text is streamed into the failure message, since all rows share this one line.
        EXPECT_EQ(Firewall::GetPFRuleType(c.rule), c.type) << c.rule;
        EXPECT_EQ(Firewall::GetPFRuleTypeStr(Firewall::GetPFRuleType(c.rule)), c.name) << c.rule;
    }
    // No row above yields these three kinds, so their names are checked directly from the
    // enumerators.
    EXPECT_EQ(Firewall::GetPFRuleTypeStr(Firewall::Options), "Options");
    EXPECT_EQ(Firewall::GetPFRuleTypeStr(Firewall::Normalization), "Normalization");
    EXPECT_EQ(Firewall::GetPFRuleTypeStr(Firewall::Queueing), "Queueing");
    // A value made by a cast must still get a name, here the same one as for an unrecognised rule.
    EXPECT_EQ(Firewall::GetPFRuleTypeStr(static_cast<Firewall::PFRuleType>(9)), "Unknown");
}

TEST(Firewall, OpenPortRuleTexts) {
    struct Case {
        const char* name;
        const char* source;
        // Each pair is the first and last port of a range. Equal ends print as one number, so {22,
        // 22} gives 22 while {80, 90} gives 80:90.
        PortPairList ports;
        Firewall::Protocol protocol;
        // An empty text means that no rule is made.
        const char* expected;
    } cases[] = {
        {"single port bare, valid source", "198.18.6.9", {{22, 22}}, Firewall::TCP,
         "pass in on en0 proto tcp from 198.18.6.9 to any port { 22 } keep state"},
        {"range with colon, items without blanks", "198.18.6.9", {{22, 22}, {80, 90}}, Firewall::UDP,
         "pass in on en0 proto udp from 198.18.6.9 to any port { 22,80:90 } keep state"},
        {"invalid source gives any", "0.0.0.0", {{443, 443}}, Firewall::TCP,
         "pass in on en0 proto tcp from any to any port { 443 } keep state"},
        {"both protocols are not an open-ports protocol", "198.18.6.9", {{22, 22}}, Firewall::Both, ""},
        {"empty list", "198.18.6.9", {}, Firewall::TCP, ""},
    };
    // The capture has to exist before the loop, because the row with Both logs while its rule is
    // being built.
    LogCapture log;
    for (const auto& c : cases) {
        tav::IPAddr source;
        source.Put(c.source);
        EXPECT_EQ(Firewall::GetOpenPortRule("en0", source, c.ports, c.protocol), c.expected) << c.name;
    }
    // The count of one also shows that the empty port list stays silent here: it gives no rule
    // either, but its protocol is supported.
    EXPECT_EQ(log.Count(Log::INFO, "Firewall::AddOpenPort: Protocol 2 not supported\\."), 1);
}

TEST(Firewall, RulesFilePathIsInTheHomeStateDirectory) {
    // The temporary home must be in place before the path is asked for, as the expected path
    // starts with it.
    testsupport::TempHome home;
    EXPECT_EQ(Firewall::GetPacketFilterFile(), home.Path() + "/.tavoria/port-filter-conf");
}

TEST(Firewall, SaveWritesKindByKindRootOnly) {
    testsupport::TempDir dir;
    const std::string path = dir.Path() + "/port-filter-conf";
    Firewall::RuleMap rules;
    // Inserted filtering first: the file still has translation before filtering.
    rules[Firewall::Filtering] = {"pass in on en0 proto icmp to any", "block in on en0 proto udp "};
    // Within a kind the given order must survive. Sorting by text would put nat before rdr and
    // fail the comparison below.
    rules[Firewall::Translation] = {"rdr on utun3 proto tcp from utun3:network to utun3 port 1:1 -> 198.18.6.2 port 2:2",
                                    "nat on en0 from utun3:network to any -> (en0)"};
    ::umask(0);  // the mode must not depend on the creation mask
    Firewall::SavePacketFilterRules(path, rules);
    ::umask(022);
    EXPECT_EQ(ReadFile(path),
              "rdr on utun3 proto tcp from utun3:network to utun3 port 1:1 -> 198.18.6.2 port 2:2\n"
              "nat on en0 from utun3:network to any -> (en0)\n"
              "pass in on en0 proto icmp to any\n"
              "block in on en0 proto udp \n");  // the trailing blank is kept
    struct stat st {};
    // lstat describes the entry at the path itself, so a link there would not pass with its
    // target's mode and owner.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so none of those may
    // be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The owner is compared with the effective user, so the check does not depend on the test
    // running as root.
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_FALSE(testsupport::Shell("test -e " + path + ".tmp").status == 0);

    // An empty map is still written: the four rules saved above must be gone afterwards.
    Firewall::SavePacketFilterRules(path, {});
    EXPECT_EQ(ReadFile(path), "");
}

TEST(Firewall, SaveReplacesALinkInsteadOfFollowingIt) {
    testsupport::TempDir dir;
    const std::string path = dir.Path() + "/port-filter-conf";
    const std::string victim = dir.Path() + "/victim";
    WriteFile(victim, "precious\n");
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    // The temporary name is a link too. Writing through either link would overwrite the victim, so
    // both names have to be replaced rather than opened as they are.
    ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    Firewall::SavePacketFilterRules(path, {{Firewall::Filtering, {"pass in on en0 proto icmp to any"}}});
    EXPECT_EQ(ReadFile(victim), "precious\n");
    // The unchanged victim is not enough: the path itself must now be a regular file holding the
    // new rule.
    EXPECT_EQ(OsUtils::GetFType(path), OsUtils::FT_FILE);
    EXPECT_EQ(ReadFile(path), "pass in on en0 proto icmp to any\n");
}

TEST(Firewall, SaveToAMissingDirectoryLogsAndWritesNothing) {
    testsupport::TempDir dir;
    LogCapture log;
    // The parent directory is never created, so the save cannot create its file there.
    const std::string path = dir.Path() + "/missing/port-filter-conf";
    Firewall::SavePacketFilterRules(path, {{Firewall::Filtering, {"pass in on en0 proto icmp to any"}}});
    EXPECT_FALSE(OsUtils::FileExists(path));
    EXPECT_EQ(log.Count(Log::ERR, "Firewall::SavePacketFilterRules: Failed to open rule file " + path), 1);
}

TEST(Firewall, LoadAppendsKnownRulesAndDropsTheRest) {
    testsupport::TempDir dir;
    const std::string path = dir.Path() + "/port-filter-conf";
    // A long open-ports rule (well over 255 characters) is read whole, and reading ends.
    std::string longList = "1";
    // The numbers 1 to 80 take 151 digits and 79 commas, 230 characters. With 48 before and 13
    // after them the rule is 291 long.
    for (int p = 2; p <= 80; ++p) longList += "," + std::to_string(p);
    const std::string longRule = "pass in on en0 proto tcp from any to any port { " + longList + " } keep state";
    // Guards the test's own premise: a shortened list would stop here instead of passing without
    // testing a long line.
    ASSERT_GT(longRule.size(), 255u);
    // The kinds are interleaved on purpose. Loading sorts the lines by kind and keeps the file's
    // order within each.
    WriteFile(path,
              "set skip on lo0\n"                                   // option: dropped
              "pass in on en0 proto icmp to any\n"
              "nat on en0 from utun3:network to any -> (en0)\n"
              "\n"                                                  // empty: dropped
              + longRule + "\n"
              "block in on en0 proto udp ");                        // no final line feed
    Firewall::RuleMap rules;
    rules[Firewall::Translation] = {"rdr on utun3 proto tcp from utun3:network to utun3 port 1:1 -> 198.18.6.2 port 2:2"};
    Firewall::LoadPacketFilterRules(path, rules);  // appends: the map is not cleared
    // Dropped lines must not leave an entry under another kind. The size is checked before the
    // lookups below, since indexing adds a missing kind.
    EXPECT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[Firewall::Translation],
              (std::vector<std::string>{"rdr on utun3 proto tcp from utun3:network to utun3 port 1:1 -> 198.18.6.2 port 2:2",
                                        "nat on en0 from utun3:network to any -> (en0)"}));
    EXPECT_EQ(rules[Firewall::Filtering],
              (std::vector<std::string>{"pass in on en0 proto icmp to any", longRule, "block in on en0 proto udp "}));

    Firewall::RuleMap none;
    // An absent file adds nothing, and an exception thrown here would fail the test.
    Firewall::LoadPacketFilterRules(dir.Path() + "/absent", none);
    EXPECT_TRUE(none.empty());
}
