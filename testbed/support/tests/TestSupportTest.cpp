#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "TestSupport.h"

using namespace testsupport;

TEST(TempHomeTest, SetsAndRestoresHome) {
    std::string before = getenv("HOME") ? getenv("HOME") : "";
    std::string path;
    {
        TempHome h;
        path = h.Path();
        EXPECT_EQ(path, getenv("HOME"));
        EXPECT_TRUE(std::filesystem::is_directory(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(before, getenv("HOME") ? getenv("HOME") : "");
}

// Threads asking at once all get the one folder, with the whole PKI in it. Prints the folder for
// the next test.
TEST(TestPkiTest, OneFolderForTheProcessMadeOnceForAllThreads) {
    std::vector<std::string> paths(4);
    std::vector<std::thread> threads;
    for (auto& p : paths) threads.emplace_back([&p] { p = TestPki(); });
    for (auto& t : threads) t.join();
    for (const auto& p : paths) EXPECT_EQ(p, paths[0]);
    EXPECT_EQ(&TestPki(), &TestPki());
    for (const char* file : {"root.pem", "signer.pem", "id-alice-laptop.pem", "id-alice-laptop.key"})
        EXPECT_TRUE(std::filesystem::is_regular_file(paths[0] + "/" + file)) << file;
    std::printf("pki=%s\n", paths[0].c_str());
}

// The folder goes when the process ends normally: the test above runs in a process of its own
// (this one may have made its PKI already).
TEST(TestPkiTest, TheFolderIsRemovedAtExit) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string out =
        MustShell("'" + self + "' --gtest_filter=TestPkiTest.OneFolderForTheProcessMadeOnceForAllThreads");
    const auto at = out.find("pki=");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string path = out.substr(at + 4, out.find('\n', at) - at - 4);
    ASSERT_FALSE(path.empty()) << out;
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

TEST(SysNetNsTest, VethPingAndCleanup) {
    if (!CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    std::string na, nb, va;
    {
        NetNs a, b("nameserver 192.0.2.53\n");
        na = a.Name();
        nb = b.Name();
        Veth v(a, "198.18.0.1", b, "198.18.0.2");
        va = v.NameA();
        EXPECT_EQ(0, a.Exec("ping -c1 -W2 198.18.0.2").status);
        // ForkIn binds the namespace's resolv.conf and can give a fresh IPC namespace.
        EXPECT_EQ(7, b.ForkIn([] {
            FILE* f = fopen("/etc/resolv.conf", "r");
            char buf[64] = {};
            if (!f || !fgets(buf, sizeof buf, f))
                return 1;
            fclose(f);
            return std::string(buf) == "nameserver 192.0.2.53\n" ? 7 : 2;
        }, true));
    }
    EXPECT_EQ(1, Shell("ip netns list | grep -qw " + na).status);
    EXPECT_EQ(1, Shell("ip netns list | grep -qw " + nb).status);
    EXPECT_FALSE(std::filesystem::exists("/etc/netns/" + na));
}

TEST(SysNetNsTest, RunOnThreadSeesOnlyTheNamespacesInterfaces) {
    if (!CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    NetNs a, b;
    Veth v(a, "198.18.0.1", b, "198.18.0.2");
    bool sawLink = false;
    a.RunOnThread([&] {
        // Interface names resolve in the calling thread's network namespace.
        sawLink = if_nametoindex(v.NameA().c_str()) != 0;
    });
    EXPECT_TRUE(sawLink);
    EXPECT_EQ(0u, if_nametoindex(v.NameA().c_str()));
}

TEST(SysNetNsTest, ForkInBindsTheNamespacesHostsFileWhenThereIsOne) {
    if (!CanUseNamespaces())
        GTEST_SKIP() << "needs root and ip netns";
    NetNs plain, mapped;
    const std::string hosts =
        std::filesystem::path(mapped.ResolvConfPath()).parent_path().string() + "/hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n198.18.7.1 registry.tavoria.test\n";
    auto lookup = [] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        if (getaddrinfo("registry.tavoria.test", nullptr, &hints, &res) != 0)
            return 1;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
        freeaddrinfo(res);
        return std::string(text) == "198.18.7.1" ? 0 : 2;
    };
    EXPECT_EQ(0, mapped.ForkIn(lookup));
    // Without a hosts file of its own the namespace sees the host's, which knows no such name.
    EXPECT_NE(0, plain.ForkIn(lookup));
}
