// The device's usage-metrics host: a period's report goes out as PlatformMetrics on the first
// identity's connect-server link, as JSON with the period's figures, and only while reporting is
// enabled; the identity's pin is given back.

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <memory>
#include <string>

#include "DeviceMetricsHost.h"
#include "MetricsData.h"
#include "MutexLocker.h"
#include "PlatformMetrics.h"
#include "ServicesTestSupport.h"
#include "mtype.h"
#include "pClientServices.h"
#include "pIdentityInfo.h"

namespace {

constexpr const char* kLaptop = "laptop.alice.acme.tcom";

class DeviceMetricsHostTest : public servicestest::IdentityTest {
protected:
    void SetUp() override {
        IdentityTest::SetUp();
        IdentityConnectHost::Set(&mLink);
        pClientServices* services = pClientServices::GetSingleton();
        services->mIdentitiesLock.WriteLock();
        services->mIdentities[SecureName(kLaptop)] = new pIdentityInfo(kLaptop);
        services->mIdentitiesLock.WriteUnlock();
        DeviceMetricsHost::Install();
    }
    void TearDown() override {
        MetricsData::SetHost(nullptr);
        MetricsData::gMetricsReportingEnabled = false;
        pClientServices* services = pClientServices::GetSingleton();
        services->mIdentitiesLock.WriteLock();
        pIdentityInfo* identity = services->mIdentities[SecureName(kLaptop)];
        services->mIdentities.erase(SecureName(kLaptop));
        services->mIdentitiesLock.WriteUnlock();
        EXPECT_EQ(pIdentityInfo::DeleteLockCount(identity), 0u);
        delete identity;
        IdentityTest::TearDown();
    }
    // The DNS server's pass: the period sent under the metrics lock.
    static void EndPeriod() {
        MutexLocker lock(&MetricsData::gMetricsMutex);
        MetricsData::gCurrentMetrics.SendMetrics();
    }

    servicestest::TokenSocketHost<PlatformMetrics> mLink;
};

TEST_F(DeviceMetricsHostTest, APeriodGoesOutAsJsonOnTheIdentitysLinkOnlyWhileReportingIsEnabled) {
    struct Case {
        const char* name;
        bool enabled;
        size_t sent;
    } cases[] = {{"reporting off", false, 0}, {"reporting on", true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mLink.mSent.clear();
        MetricsData::gMetricsReportingEnabled = c.enabled;
        {
            MutexLocker lock(&MetricsData::gMetricsMutex);
            // A link that closed after 7 s in this period.
            MetricsData::IncrementMap(MetricsData::gCurrentMetrics.mVpnData.ClosedSockets, 7);
        }
        EndPeriod();
        ASSERT_EQ(mLink.mSent.size(), c.sent);
        EXPECT_EQ(mLink.mReferences, 0);
        if (c.sent == 0) continue;
        const PlatformMetrics& report = *mLink.mSent.front();
        EXPECT_EQ(report.senderCommonName, kLaptop);
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(report.mMetrics.c_str()), cJSON_Delete);
        ASSERT_NE(json, nullptr) << report.mMetrics;
        const cJSON* vpn = cJSON_GetObjectItemCaseSensitive(json.get(), "VpnData");
        ASSERT_NE(vpn, nullptr) << report.mMetrics;
        const cJSON* closed = cJSON_GetObjectItemCaseSensitive(
            cJSON_GetObjectItemCaseSensitive(vpn, "ClosedSockets"), "Values");
        ASSERT_NE(closed, nullptr) << report.mMetrics;
        // Both closed links are counted: the period without reporting was never sent, so it
        // went on into this one.
        double count = 0;
        for (const cJSON* bucket = closed->child; bucket != nullptr; bucket = bucket->next)
            if (cJSON_IsNumber(bucket)) count += bucket->valuedouble;
        EXPECT_EQ(count, 2) << report.mMetrics;
    }
}

}  // namespace
