// The table of host routes a link's set-up has promised: a link that waits for its pair's route
// goes on only once the route is made, marks are counted, and a wait for a route nobody makes
// ends at its bound.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IPAddr.h"
#include "PendingRoutes.h"

namespace {

tav::IPAddr Ip(const char* text) {
    tav::IPAddr a;
    a.Put(text);
    return a;
}

}  // namespace

TEST(PendingRoutes, AWaiterGoesOnOnlyAfterTheRouteIsMade) {
    PendingRoutes routes;
    const tav::IPAddr peer = Ip("100.72.0.7");
    routes.Mark(peer);
    std::mutex m;
    std::vector<std::string> order;
    std::thread link([&] {
        const bool made = routes.WaitDone(peer, 60000);
        std::lock_guard<std::mutex> g(m);
        order.push_back(made ? "link goes on" : "link gave up");
    });
    {
        std::lock_guard<std::mutex> g(m);
        order.push_back("route made");
    }
    routes.Done(peer);
    link.join();
    EXPECT_EQ(order, (std::vector<std::string>{"route made", "link goes on"}));
    EXPECT_FALSE(routes.IsPending(peer));
}

TEST(PendingRoutes, MarksAreCountedAndOtherAddressesDoNotWait) {
    PendingRoutes routes;
    const tav::IPAddr peer = Ip("100.72.0.7");
    routes.Mark(peer);
    routes.Mark(peer);
    routes.Done(peer);
    EXPECT_TRUE(routes.IsPending(peer));
    EXPECT_TRUE(routes.WaitDone(Ip("100.72.0.8"), 0));
    routes.Done(peer);
    EXPECT_FALSE(routes.IsPending(peer));
    EXPECT_TRUE(routes.WaitDone(peer, 0));
    // A route made that was never promised changes nothing.
    routes.Done(peer);
    EXPECT_FALSE(routes.IsPending(peer));
}

TEST(PendingRoutes, AWaitForARouteNobodyMakesEndsAtItsBound) {
    PendingRoutes routes;
    routes.Mark(Ip("100.72.0.7"));
    EXPECT_FALSE(routes.WaitDone(Ip("100.72.0.7"), 1));
}
