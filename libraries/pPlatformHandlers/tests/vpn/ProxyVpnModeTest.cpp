// Proxy-VPN mode of the set-up handshake: the proxy servers and the mode in the settings, the
// start of the proxy VPN with its waits and the dropping of a failing local server, and the
// monitor's schedule, which the test drives through the handler's own sleeps and waits (they
// return at once and are recorded), so that no check waits for real.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BaseOsUtils.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "VpnHandshakeHandler.h"

namespace {

using Handler = VpnHandshakeHandler;

const std::string kLocal = "gw.alice.acme.tcom";
const std::string kLocal2 = "box.alice.acme.tcom";
const std::string kRemote = "proxy.ops.acme.tcom";
const std::string kCName = "exit.acme.tcom";
const std::string kCNameTarget = "exit1.ops.acme.tcom";
const std::string kMe = "laptop.bob.acme.tcom";

// A handler whose neighbours are the test's: every wait and sleep returns at once and is
// recorded, in one list of events in the order they happened.
class ProxyHandler : public VpnHandshakeHandler {
public:
    std::map<std::string, std::string> cnames;
    // Peer users (full user names) that one of our identities reaches over a live link.
    std::set<std::string> reachable;
    bool connectAnswer = false;
    bool defaultActive = false;
    std::string proxyAddress = "0.0.0.0";
    std::string resolved;
    int monitorsStarted = 0;
    // Called with the number of the monitor's sleep (1, 2, ...) before it returns.
    std::function<void(int)> onSleep;

    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> g(mMutex);
        return mEvents;
    }
    std::vector<std::string> EventsStartingWith(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& e : Events())
            if (e.rfind(prefix, 0) == 0) out.push_back(e.substr(prefix.size()));
        return out;
    }
    void ClearEvents() {
        std::lock_guard<std::mutex> g(mMutex);
        mEvents.clear();
    }
    std::string State() {
        std::string state, def;
        std::vector<std::string> l, r;
        _GetProxyStatus(state, l, r, def);
        return state;
    }

protected:
    bool ProxyHasCName(const DomainName& name, DomainName& target) override {
        auto it = cnames.find(name);
        if (it == cnames.end()) return false;
        target = it->second;
        return true;
    }
    bool FindProxyIdentity(const DomainName& peerUser, SecureName& identity) override {
        if (reachable.count(peerUser) == 0) return false;
        identity = SecureName(kMe);
        return true;
    }
    void QueueProxyConnection(const SecureName& identity, const SecureName& target) override {
        Note("queue " + std::string(identity) + " " + std::string(target));
    }
    bool WaitForProxyConnect(int ms) override {
        Note("wait " + std::to_string(ms));
        return connectAnswer;
    }
    tav::IPAddr ProxyVpnAddress() override {
        tav::IPAddr a;
        a.Put(proxyAddress);
        return a;
    }
    bool DefaultVpnIsActive() override { return defaultActive; }
    tav::IPAddr ResolveProxyCheckHost() override {
        tav::IPAddr a;
        if (!resolved.empty()) a.Put(resolved);
        return a;
    }
    void DeleteProxyVpn(const std::string& name) override { Note("delete " + name); }
    void ProxySleep(int ms) override {
        int n;
        {
            std::lock_guard<std::mutex> g(mMutex);
            mEvents.push_back("sleep " + std::to_string(ms));
            n = ++mSleeps;
        }
        if (onSleep) onSleep(n);
    }
    void StartProxyMonitor() override { ++monitorsStarted; }

private:
    void Note(const std::string& e) {
        std::lock_guard<std::mutex> g(mMutex);
        mEvents.push_back(e);
    }
    std::mutex mMutex;
    std::vector<std::string> mEvents;
    int mSleeps = 0;
};

std::string Setting(const char* value) {
    std::string out;
    BaseOsUtils::GetRegistryString(BaseOsUtils::GetDefaultHKey(), Handler::kConnectionKey, value, out, "<none>");
    return out;
}
std::vector<std::string> Servers(const char* value) {
    std::vector<std::string> out;
    BaseOsUtils::GetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), Handler::kConnectionKey, value, out, {"<none>"});
    return out;
}
bool Exists(const char* value) {
    return BaseOsUtils::CheckRegistryValExists(BaseOsUtils::GetDefaultHKey(), Handler::kConnectionKey, value);
}

// The settings of each test live in a folder of its own.
class ProxyMode : public ::testing::Test {
protected:
    void SetUp() override {
        BaseOsUtils::SetDefaultHKey(mHome.Path() + "/settings.ini");
        Handler::restart = false;
    }
    void TearDown() override { BaseOsUtils::SetDefaultHKey(""); }
    testsupport::TempHome mHome;
};

TEST_F(ProxyMode, TheSameStateAndDefaultTwiceChangeNothingTheSecondTime) {
    ProxyHandler h;
    h.connectAnswer = true;
    h._AddProxyServers({kLocal});
    h._SetProxyState("enabled", kLocal);
    EXPECT_EQ(Setting("ProxyState"), "enabled");
    EXPECT_EQ(Setting("DefaultProxyServer"), kLocal);
    EXPECT_EQ(h.monitorsStarted, 1);
    // A second call with the same values must not write: a value changed behind its back stays.
    BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), Handler::kConnectionKey, "ProxyState", "marker");
    h.ClearEvents();
    h._SetProxyState("enabled", kLocal);
    EXPECT_EQ(Setting("ProxyState"), "marker");
    EXPECT_TRUE(h.Events().empty());
    EXPECT_EQ(h.monitorsStarted, 1);
}

TEST_F(ProxyMode, EnablingWithANewDefaultFirstDeletesTheVpnsToEveryProxyServer) {
    ProxyHandler h;
    h.cnames[kCName] = kCNameTarget;
    h.reachable = {SecureName(kLocal2).GetFullUserName()};
    h._AddProxyServers({kLocal, kCName});
    h._AddRemoteProxyServer(kRemote);
    h._AddProxyServers({kRemote});
    h._SetProxyState("enabled", kLocal);
    h.ClearEvents();
    h._AddProxyServers({kLocal2});
    h.ClearEvents();
    h._SetProxyState("enabled", kLocal2);
    const std::vector<std::string> events = h.Events();
    ASSERT_GE(events.size(), 5u);
    // Every proxy server (a CNAME through its target), in the list's order, then the new start.
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 4),
              (std::vector<std::string>{"delete " + kLocal2, "delete " + kCNameTarget, "delete " + kLocal,
                                        "delete " + kRemote}));
    EXPECT_EQ(events[4], "queue " + kMe + " " + kLocal2);
    EXPECT_EQ(Setting("DefaultProxyServer"), kLocal2);

    // The same default with the mode off stops the VPNs after storing the state.
    h.ClearEvents();
    h._SetProxyState("disabled", kLocal2);
    EXPECT_EQ(h.EventsStartingWith("delete ").size(), 4u);
    EXPECT_EQ(Setting("ProxyState"), "disabled");
}

TEST_F(ProxyMode, ListsKeepRemoteServersAndTheLastServerGoneDisablesTheMode) {
    ProxyHandler h;
    h._ClearRemoteProxyServers();
    h._AddRemoteProxyServer(kRemote);
    h._AddProxyServers({kRemote});
    h._AddProxyServers({kLocal, "", kLocal2});
    std::string state, def;
    std::vector<std::string> local, remote;
    h._GetProxyStatus(state, local, remote, def);
    EXPECT_EQ(local, (std::vector<std::string>{kLocal2, kLocal}));
    EXPECT_EQ(remote, std::vector<std::string>{kRemote});
    EXPECT_EQ(Servers("ProxyServers"), (std::vector<std::string>{kLocal2, kLocal}));
    EXPECT_EQ(Servers("ProxyServersRemote"), std::vector<std::string>{kRemote});

    // A remote server survives deletion by name; local ones go.
    h._DeleteProxyServers({kRemote, kLocal2});
    h._GetProxyStatus(state, local, remote, def);
    EXPECT_EQ(local, std::vector<std::string>{kLocal});
    EXPECT_EQ(remote, std::vector<std::string>{kRemote});
    // Client services' reload drops it; with no server left the mode is off and all four values go.
    h._SetProxyState("enabled", kLocal);
    h._ClearRemoteProxyServers();
    EXPECT_TRUE(Exists("ProxyServersRemote"));  // the reload saves with the servers it adds
    h.ClearEvents();
    h._DeleteProxyServers({kLocal});
    h._GetProxyStatus(state, local, remote, def);
    EXPECT_EQ(state, "disabled");
    EXPECT_EQ(def, "");
    for (const char* value : {"ProxyState", "DefaultProxyServer", "ProxyServers", "ProxyServersRemote"})
        EXPECT_FALSE(Exists(value)) << value;
    // The VPN to the server that carried the traffic does not outlive the mode.
    EXPECT_EQ(h.EventsStartingWith("delete "), std::vector<std::string>{kLocal});
}

TEST_F(ProxyMode, ARestartLoadsTheListsBackWithoutStartingTheVpn) {
    {
        ProxyHandler h;
        h._AddRemoteProxyServer(kRemote);
        h._AddProxyServers({kRemote, kLocal});
        h._SetProxyState("enabled", kRemote);
    }
    ProxyHandler again;
    std::string state, def;
    std::vector<std::string> local, remote;
    again._GetProxyStatus(state, local, remote, def);
    EXPECT_EQ(state, "enabled");
    EXPECT_EQ(def, kRemote);
    EXPECT_EQ(local, std::vector<std::string>{kLocal});
    EXPECT_EQ(remote, std::vector<std::string>{kRemote});
    EXPECT_TRUE(again.Events().empty());
    EXPECT_EQ(again.monitorsStarted, 0);

    // Nothing stored: nothing loaded, and loading writes nothing.
    BaseOsUtils::SetDefaultHKey(mHome.Path() + "/other.ini");
    ProxyHandler empty;
    empty._GetProxyStatus(state, local, remote, def);
    EXPECT_EQ(state, "");
    EXPECT_TRUE(local.empty() && remote.empty());
    EXPECT_FALSE(Exists("ProxyServers"));
}

TEST_F(ProxyMode, ALocalServerIsDroppedAfterFiveFailedStartsAndARemoteOneNever) {
    struct Case {
        const char* name;
        bool remote;
        int waitMs;
        std::string expectedWait;
        bool droppedAfterFive;
    };
    const Case cases[] = {
        {"local server waits 4000 ms whatever is asked", false, 15000, "wait 4000", true},
        {"remote server waits as asked", true, 25000, "wait 25000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyHandler h;
        const std::string server = c.remote ? kRemote : "fail.carol.acme.tcom";
        if (c.remote) h._AddRemoteProxyServer(server);
        h._AddProxyServers({server, kLocal2});
        h._SetProxyState("disabled", server);
        h.ClearEvents();
        for (int i = 0; i < 4; ++i) EXPECT_FALSE(h.StartProxyVPN(c.waitMs));
        std::set<DomainName> all, remote;
        h.GetProxyServers(all, remote);
        EXPECT_EQ(all.count(DomainName(server)), 1u);
        EXPECT_FALSE(h.StartProxyVPN(c.waitMs));
        h.GetProxyServers(all, remote);
        EXPECT_EQ(all.count(DomainName(server)) == 0, c.droppedAfterFive);
        std::string state, def;
        std::vector<std::string> l, r;
        h._GetProxyStatus(state, l, r, def);
        EXPECT_EQ(def, c.droppedAfterFive ? "" : server);
        EXPECT_EQ(h.EventsStartingWith("wait "), std::vector<std::string>(5, c.expectedWait.substr(5)));
        // Not reachable through any identity: nothing was queued.
        EXPECT_TRUE(h.EventsStartingWith("queue ").empty());
    }
}

TEST_F(ProxyMode, ASuccessfulStartForgetsTheFailuresAndAsksThroughTheCNameTarget) {
    ProxyHandler h;
    h.cnames[kCName] = kCNameTarget;
    h.reachable = {SecureName(kCNameTarget).GetFullUserName()};
    h._AddProxyServers({kCName, kLocal});
    h._SetProxyState("disabled", kCName);
    for (int i = 0; i < 4; ++i) h.StartProxyVPN(15000);
    h.connectAnswer = true;
    EXPECT_TRUE(h.StartProxyVPN(15000));
    h.connectAnswer = false;
    for (int i = 0; i < 4; ++i) h.StartProxyVPN(15000);
    std::set<DomainName> all, remote;
    h.GetProxyServers(all, remote);
    EXPECT_EQ(all.count(DomainName(kCName)), 1u);
    EXPECT_EQ(h.EventsStartingWith("queue ").size(), 9u);
    EXPECT_EQ(h.EventsStartingWith("queue ").front(), kMe + " " + kCNameTarget);
}

// --- The monitor ---

// A monitor on the test's thread over a remote proxy that is up but gives no answers.
TEST_F(ProxyMode, TheMonitorRestartsFiveTimesWithLongerWaitsThenGivesUpInMemoryOnly) {
    LogCapture log;
    ProxyHandler h;
    h._AddRemoteProxyServer(kRemote);
    h._AddProxyServers({kRemote});
    h._SetProxyState("enabled", kRemote);
    h.defaultActive = true;
    h.proxyAddress = "100.72.9.9";
    h.ClearEvents();
    h._MonitorProxyVPN();

    std::vector<std::string> schedule;
    for (const std::string& e : h.Events())
        if (e.rfind("sleep", 0) == 0 || e.rfind("wait", 0) == 0) schedule.push_back(e);
    EXPECT_EQ(schedule, (std::vector<std::string>{"sleep 5000", "sleep 3000", "wait 15000", "sleep 15000",
                                                  "sleep 3000", "wait 20000", "sleep 20000", "sleep 3000",
                                                  "wait 25000", "sleep 25000", "sleep 3000", "wait 30000",
                                                  "sleep 30000", "sleep 3000", "wait 35000", "sleep 35000"}));
    EXPECT_EQ(log.Count(Log::EVENT, ".*Proxy is broken - restarting"), 5);
    EXPECT_EQ(log.Count(Log::EVENT, ".*Proxy connect has failed 5 times in a row - giving up"), 1);
    EXPECT_EQ(log.Count(Log::EVENT, ".*Proxy is disabled\\."), 0);
    // Five restarts and the give-up each stop the proxy VPN.
    EXPECT_EQ(h.EventsStartingWith("delete ").size(), 6u);
    EXPECT_EQ(h.State(), "disabled");
    EXPECT_EQ(Setting("ProxyState"), "enabled");
    // A new monitor runs again.
    h._SetProxyState("enabled", kRemote);
    h.ClearEvents();
    h._MonitorProxyVPN();
    EXPECT_FALSE(h.Events().empty());
}

TEST_F(ProxyMode, AHealthyProxyIsReportedOnTheFirstCheckAndEverySixthAfter) {
    LogCapture log;
    ProxyHandler h;
    h._AddProxyServers({kLocal});
    h.connectAnswer = true;
    h._SetProxyState("enabled", kLocal);
    h.defaultActive = true;
    h.proxyAddress = "100.72.9.9";
    h.resolved = "198.18.7.7";
    h.onSleep = [&h](int n) {
        if (n == 13) h._SetProxyState("disabled", kLocal);
    };
    h.ClearEvents();
    h._MonitorProxyVPN();
    // Thirteen checks (the last one after the mode went off is still made): lines at 1, 7 and 13.
    EXPECT_EQ(log.Count(Log::EVENT, "VpnHandshakeHandler::MonitorProxyVPN\\(\\) Proxy is up and active\\."), 3);
    EXPECT_EQ(log.Count(Log::EVENT, ".*Proxy is disabled\\."), 1);
    for (const std::string& e : h.EventsStartingWith("sleep ")) EXPECT_EQ(e, "5000");
    EXPECT_TRUE(h.EventsStartingWith("queue ").empty());
}

TEST_F(ProxyMode, TheRestartFlagRestartsAHealthyProxyOnce) {
    LogCapture log;
    ProxyHandler h;
    h.reachable = {SecureName(kLocal).GetFullUserName()};
    h._AddProxyServers({kLocal});
    h.connectAnswer = true;
    h._SetProxyState("enabled", kLocal);
    h.defaultActive = true;
    h.proxyAddress = "100.72.9.9";
    h.resolved = "198.18.7.7";
    h.onSleep = [&h](int n) {
        if (n == 2) Handler::restart = true;
        if (n == 6) h._SetProxyState("disabled", kLocal);
    };
    h.ClearEvents();
    h._MonitorProxyVPN();
    EXPECT_EQ(log.Count(Log::EVENT, ".*Proxy is broken - restarting"), 1);
    EXPECT_FALSE(Handler::restart.load());
    const std::vector<std::string> events = h.Events();
    // After the second check: stop, pause, ask again and wait (4000 ms for a local server).
    const std::vector<std::string> expected = {"delete " + kLocal, "sleep 3000", "queue " + kMe + " " + kLocal,
                                               "wait 4000"};
    EXPECT_NE(std::search(events.begin(), events.end(), expected.begin(), expected.end()), events.end());
}

TEST_F(ProxyMode, WithoutAProxyLinkTheMonitorReconnects) {
    LogCapture log;
    ProxyHandler h;
    h._AddRemoteProxyServer(kRemote);
    h._AddProxyServers({kRemote});
    h._SetProxyState("enabled", kRemote);
    h.onSleep = [&h](int n) {
        if (n == 3) h._SetProxyState("disabled", kRemote);
    };
    h.ClearEvents();
    h._MonitorProxyVPN();
    EXPECT_EQ(log.Count(Log::EVENT, ".*Proxy is not connected, reconnecting \\.\\.\\."), 2);
    EXPECT_EQ(h.EventsStartingWith("sleep "), (std::vector<std::string>{"5000", "15000", "15000"}));
    EXPECT_EQ(h.EventsStartingWith("wait "), (std::vector<std::string>{"15000", "15000"}));
}

TEST_F(ProxyMode, ASecondMonitorOnlySaysThatOneIsRunning) {
    LogCapture log;
    ProxyHandler h;
    h._AddRemoteProxyServer(kRemote);
    h._AddProxyServers({kRemote});
    h._SetProxyState("enabled", kRemote);
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    h.onSleep = [&](int) {
        std::unique_lock<std::mutex> g(m);
        inside = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
    };
    std::thread first([&h] { h._MonitorProxyVPN(); });
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return inside; });
    }
    ProxyHandler second;
    second._MonitorProxyVPN();
    EXPECT_EQ(log.Count(Log::EVENT, "MonitorProxyVPN is already running"), 1);
    EXPECT_TRUE(second.Events().empty());
    h._SetProxyState("disabled", kRemote);
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    first.join();
    EXPECT_EQ(log.Count(Log::EVENT, ".*Proxy is disabled\\."), 1);
}

}  // namespace
