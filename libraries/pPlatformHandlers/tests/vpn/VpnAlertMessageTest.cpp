// Refusals aggregated per (destination, service, source), and the bounds of both collections.

#include <string>

#include <gtest/gtest.h>

#include "GatewayService.h"
#include "MutexLocker.h"
#include "VpnAlertMessage.h"

namespace {

// The collections under test are static members of VpnAlertMessage and outlive a single test, so
// the fixture empties them before and after each one. Tests fill them through AccessBlocked and
// AddAlert on their own thread, then read the collections directly without taking the mutexes.
class VpnAlertMessageTest : public ::testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override {
        Clear();
        // A service left registered would name ports in later tests: with "web" still mapping
        // 8080, the test that expects an empty service name would fail.
        GatewayService::gGatewayServices.clear();
    }
    // The inner block releases the first mutex before the second is taken, so the two are not held
    // together here. The dropped counters are reset too, because the flood test compares one with
    // an exact number.
    static void Clear() {
        {
            MutexLocker lock(&VpnAlertMessage::gBlockedAccessMutex);
            VpnAlertMessage::gBlockedAccess.clear();
            VpnAlertMessage::gBlockedAccessDropped = 0;
        }
        MutexLocker lock(&VpnAlertMessage::gAlertMessagesMutex);
        VpnAlertMessage::gAlertMessages.clear();
        VpnAlertMessage::gAlertMessagesDropped = 0;
    }
};

const SecureName kDesk("desk.alice.acme.tav");
const SecureName kLaptop("laptop.bob.acme.tav");
const SecureName kPhone("phone.bob.acme.tav");

// The four ports differ yet share one entry, since the port only serves to look up a service; the
// last argument selects the UDP count.
TEST_F(VpnAlertMessageTest, ThreeTcpAndOneUdpRefusalMakeOneEntry) {
    VpnAlertMessage::AccessBlocked(kDesk, kLaptop, 8080, false);
    VpnAlertMessage::AccessBlocked(kDesk, kLaptop, 8081, false);
    VpnAlertMessage::AccessBlocked(kDesk, kLaptop, 8082, false);
    VpnAlertMessage::AccessBlocked(kDesk, kLaptop, 5353, true);
    ASSERT_EQ(VpnAlertMessage::gBlockedAccess.size(), 1u);
    const auto& entry = *VpnAlertMessage::gBlockedAccess.begin();
    EXPECT_EQ(entry.tcpCount, 3u);
    EXPECT_EQ(entry.udpCount, 1u);
    EXPECT_EQ(entry.service, "");  // no published service maps those ports
    EXPECT_EQ(std::string(entry.source), "desk.alice.acme.tav");
    EXPECT_EQ(std::string(entry.destination), "laptop.bob.acme.tav");
}

TEST_F(VpnAlertMessageTest, SourcesAndServicesMakeEntriesOfTheirOwn) {
    GatewayService web;
    web.mServiceName = "web";
    web.mMappedTcpPorts = {{8080, 8090}};
    GatewayService::gGatewayServices["web"] = web;
    VpnAlertMessage::AccessBlocked(kDesk, kLaptop, 8080, false);
    VpnAlertMessage::AccessBlocked(kPhone, kLaptop, 8080, false);
    VpnAlertMessage::AccessBlocked(kDesk, kLaptop, 22, false);
    // The keys differ by source for the first two calls (desk, phone) and by service for the
    // third: 8080 lies in 8080-8090 and gives "web", while 22 lies outside it.
    ASSERT_EQ(VpnAlertMessage::gBlockedAccess.size(), 3u);
    int web_entries = 0;
    for (const auto& e : VpnAlertMessage::gBlockedAccess) web_entries += e.service == "web";
    EXPECT_EQ(web_entries, 2);
}

TEST_F(VpnAlertMessageTest, FloodOfSourcesKeepsTheBound) {
    const std::size_t extra = 50;
    // Every pass uses a new source name and so a new key, which puts exactly 50 calls beyond the
    // bound.
    for (std::size_t i = 0; i < VpnAlertMessage::kMaxBlockedAccess + extra; ++i)
        VpnAlertMessage::AccessBlocked(SecureName("d" + std::to_string(i) + ".u.acme.tav"), kLaptop,
                                       80, false);
    EXPECT_EQ(VpnAlertMessage::gBlockedAccess.size(), VpnAlertMessage::kMaxBlockedAccess);
    EXPECT_EQ(VpnAlertMessage::gBlockedAccessDropped, extra);
    // A known key still counts in place.
    VpnAlertMessage::AccessBlocked(SecureName("d2000.u.acme.tav"), kLaptop, 80, false);
    VpnAlertMessage::AccessBlocked(SecureName("d2000.u.acme.tav"), kLaptop, 80, false);
    EXPECT_EQ(VpnAlertMessage::gBlockedAccess.size(), VpnAlertMessage::kMaxBlockedAccess);

    for (std::size_t i = 0; i < VpnAlertMessage::kMaxAlertMessages + extra; ++i)
        VpnAlertMessage::AddAlert(kDesk, kLaptop, "VPN Socket Lost");
    // Only the upper limit is checked, because these calls repeat the same names and text, and the
    // test does not rely on equal alerts getting separate entries.
    EXPECT_LE(VpnAlertMessage::gAlertMessages.size(), VpnAlertMessage::kMaxAlertMessages);
}

TEST_F(VpnAlertMessageTest, AlertRecordIsOfCategoryVpnAlert) {
    VpnAlertMessage::AddAlert(kDesk, kLaptop, "VPN Socket Lost");
    ASSERT_EQ(VpnAlertMessage::gAlertMessages.size(), 1u);
    std::ostringstream line;
    line << VpnAlertMessage::gAlertMessages.begin()->second;
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    EXPECT_EQ(line.str().rfind("VpnAlert", 0), 0u) << line.str();
    EXPECT_NE(line.str().find("VPN Socket Lost"), std::string::npos);
    EXPECT_NE(line.str().find("desk.alice.acme.tav -> laptop.bob.acme.tav"), std::string::npos);
}

}  // namespace
