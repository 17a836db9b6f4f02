// Address and MTU changes of adapters against the real interfaces of namespaces of the test's
// own. Each check runs in a child forked into the namespace, so the adapter tables of this
// process are not touched.
//
//   namespace A  198.18.0.2/24 [veth] 198.18.0.1/24  namespace B     (the MTU test)
//   A: utunN, the VPN adapter's TUN device; utun7, another program's (`ip tuntap add`)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "AddressBlock.h"
#include "AddressInfo.h"
#include "LogCapture.h"
#include "NetworkAdapter.h"
#include "TestSupport.h"
#include "TunDevice.h"
#include "tav_config.h"

namespace {

using tav::IPAddr;

IPAddr A(const char* text) {
    IPAddr a;
    a.Put(text);
    return a;
}

AddressInfo Block(const char* address, const char* netmask) {
    return AddressInfo(AddressBlock(A(address), A(netmask)));
}

// What iproute2's JSON says, in the caller's namespace: IPv4 addresses of a device
// ("address/prefix ..."), destinations of its routes, its MTU.
std::string Ip(const std::string& what, const char* script) {
    std::string out = testsupport::Shell("ip -j " + what + " | python3 -c \"" + script + "\"").output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}
std::string Addresses(const std::string& dev) {
    return Ip("addr show dev " + dev,
              "import json,sys; print(' '.join(a['local']+'/'+str(a['prefixlen']) for l in "
              "json.load(sys.stdin) for a in l['addr_info'] if a['family']=='inet'))");
}
std::string Routes(const std::string& dev) {
    return Ip("route show dev " + dev,
              "import json,sys; print(' '.join(r['dst'] for r in json.load(sys.stdin)))");
}
std::string Mtu(const std::string& dev) {
    return Ip("link show dev " + dev, "import json,sys; print(json.load(sys.stdin)[0]['mtu'])");
}

// The check gives the listing's first line 100 ms; on a loaded machine one run may miss it, so
// a check that must find the address gets several runs (as the add gives it).
bool Shown(const std::string& name, const std::string& address) {
    for (int run = 0; run < 20; ++run)
        if (NetworkAdapter::CheckIP(name, 0, address)) return true;
    return false;
}

int Registered(const NetworkAdapter& adapter, const AddressInfo& info) {
    auto it = NetworkAdapter::gIpAddressMap.find(adapter.GetBaseName());
    if (it == NetworkAdapter::gIpAddressMap.end()) return -1;
    auto found = it->second.find(AddressBlock(info.mAddress, info.mNetmask));
    return found == it->second.end() ? -1 : found->second;
}

// Sends one UDP datagram to 198.18.5.9 and reads what comes out of the tunnel descriptor: true
// when it is utun's IPv4 word followed by that datagram's IPv4 packet.
bool DatagramArrivesOnTheTunnel(int fd) {
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "198.18.5.9", &to.sin_addr);
    const char payload[] = "tunnel";
    const bool sent = ::sendto(sock, payload, sizeof payload, 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0;
    ::close(sock);
    if (!sent) return false;
    std::array<unsigned char, 2048> buf{};
    for (int packets = 0; packets < 20; ++packets) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 5000) <= 0) return false;
        const ssize_t n = platform::TunRead(fd, buf.data(), buf.size());
        if (n < 4 + 28) continue;  // something shorter than IPv4 + UDP (router solicitations...)
        const unsigned char* ip = buf.data() + 4;
        const unsigned char dst[] = {198, 18, 5, 9};
        if (ip[9] != 17 || std::memcmp(ip + 16, dst, 4) != 0) continue;
        return buf[0] == 0x00 && buf[1] == 0x00 && buf[2] == 0x00 && buf[3] == 0x02  // AF_INET
               && ip[0] == 0x45;  // IPv4, 20-byte header
    }
    return false;
}

TEST(SysAdapterAddress, AddIpPutsAddressAndRouteOnTheTunnelAndDeleteTakesThemOff) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    EXPECT_EQ(ns.ForkIn([]() -> int {
        NetworkAdapter* vpn = NetworkAdapter::FindVpnAdapter();
        const std::string name = vpn->GetIFName();
        const AddressInfo first = Block("198.18.5.1", "255.255.255.0");
        if (vpn->AddIP(first)) return 10;  // false: added
        if (Addresses(name) != "198.18.5.1/24") return 11;
        if (Routes(name) != "198.18.5.0/24") return 12;
        if (Mtu(name) != "1280") return 13;
        // Registered under the base name, so the VPN adapter itself sees it too.
        std::list<AddressInfo> listed;
        NetworkAdapter::GetVpnIPAddresses(listed);
        if (listed.size() != 1 || listed.front().mAddress != first.mAddress) return 14;
        if (Registered(*vpn, first) != 0) return 15;
        // Traffic to the block goes into the device, behind utun's family word.
        if (!DatagramArrivesOnTheTunnel(vpn->mFd)) return 16;

        // Adding it again keeps its number and succeeds.
        if (vpn->AddIP(first) || Registered(*vpn, first) != 0) return 17;
        const AddressInfo second = Block("198.18.6.1", "255.255.255.0");
        if (vpn->AddIP(second) || Registered(*vpn, second) != 1) return 18;
        if (Addresses(name) != "198.18.5.1/24 198.18.6.1/24") return 19;

        if (vpn->DeleteIP(A("198.18.5.1"))) return 20;  // false: deleted
        if (Addresses(name) != "198.18.6.1/24" || Routes(name) != "198.18.6.0/24") return 21;
        if (vpn->HasIp(A("198.18.5.1")) || Registered(*vpn, first) != -1) return 22;
        // Not registered any more: true, and nothing is run.
        if (!vpn->DeleteIP(A("198.18.5.1"))) return 23;
        if (!vpn->DeleteIP(A("198.18.77.1"))) return 24;

        // The next add takes the freed number 0.
        if (vpn->AddIP(first) || Registered(*vpn, first) != 0) return 25;
        // The close takes every address off, while this copy keeps the interface.
        NetworkAdapter::CloseTunDevice();
        if (Addresses(name) != "" || Routes(name) != "") return 26;
        if (vpn->HasIp(A("198.18.6.1"))) return 27;
        if (vpn->DeleteAllIPAddresses() != 0) return 28;  // nothing left: nothing run
        delete vpn;
        return 0;
    }), 0);
}

TEST(SysAdapterAddress, CheckIpMatchesWholeAddressesOnly) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    ns.MustExec("ip tuntap add utun7 mode tun && ip addr add 198.18.5.15/24 dev utun7");
    EXPECT_EQ(ns.ForkIn([]() -> int {
        if (!Shown("utun7", "198.18.5.15")) return 10;
        if (NetworkAdapter::CheckIP("utun7", 0, "198.18.5.1")) return 11;   // a prefix of it
        if (NetworkAdapter::CheckIP("utun7", 0, "98.18.5.15")) return 12;   // a suffix of it
        if (NetworkAdapter::CheckIP("utun7", 0, "198.18.5")) return 13;
        if (!NetworkAdapter::CheckIP("utun7", 0, "")) return 14;            // nothing to find
        if (NetworkAdapter::CheckIP("lo", 0, "198.18.5.15")) return 15;     // another interface
        if (NetworkAdapter::CheckIP("utun9", 0, "198.18.5.15")) return 16;  // no such interface
        return 0;
    }), 0);
}

// Puts a wrapper over the ifconfig stand-in (in this child's own mount namespace only) that
// lets an address add through only from its Nth run on; the add runs are counted in a file.
// A listing of the interface comes from the wrapper itself, with shell built-ins only, and shows
// the address once an add went through: the check then sees it well within its wait however
// loaded the machine is, so what is tested is only how the add treats each check.
struct SlowIfconfig {
    testsupport::TempDir dir;
    std::string count = dir.Path() + "/adds";
    bool Install(int passFrom) {
        const std::string tool = std::string(TAV_TOOLS_DIR) + "/ifconfig";
        const std::string real = dir.Path() + "/ifconfig.real";
        const std::string wrapper = dir.Path() + "/ifconfig";
        const std::string pass = std::to_string(passFrom);
        if (std::system(("cp " + tool + " " + real).c_str()) != 0) return false;
        std::ofstream(wrapper) << "#!/bin/sh\n"
                                  "n=0\n"
                                  "[ -f " + count + " ] && read n < " + count + "\n"
                                  "case \" $* \" in *\" add \"*)\n"
                                  "  n=$((n + 1))\n"
                                  "  echo $n > " + count + "\n"
                                  "  [ $n -ge " + pass + " ] || exit 0 ;;\n"
                                  "esac\n"
                                  "if [ $# -eq 1 ]; then\n"
                                  "  printf '%s: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1280\\n' \"$1\"\n"
                                  "  [ $n -lt " + pass + " ] || printf '\\tinet 198.18.5.1 --> 198.18.5.1 netmask 0xffffff00 \\n'\n"
                                  "  exit 0\n"
                                  "fi\n"
                                  "exec " + real + " \"$@\"\n";
        if (::chmod(wrapper.c_str(), 0755) != 0) return false;
        return ::mount(wrapper.c_str(), tool.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    int Adds() const {
        std::ifstream in(count);
        int n = 0;
        in >> n;
        return n;
    }
};

TEST(SysAdapterAddress, AddressThatShowsAfterTheLastRunIsAdded) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    EXPECT_EQ(ns.ForkIn([]() -> int {
        SlowIfconfig slow;
        // The first run and ten re-runs: the eleventh is the last the add makes.
        if (!slow.Install(11)) return 9;
        LogCapture log;
        NetworkAdapter* vpn = NetworkAdapter::FindVpnAdapter();
        const std::string name = vpn->GetIFName();
        if (vpn->AddIP(Block("198.18.5.1", "255.255.255.0"))) return 10;
        if (slow.Adds() != 11) return 11;
        if (log.Count(Log::ERR, "NetworkAdapter::AddIP Added address 198.18.5.1 to device " +
                                    name + " in 10 attempts") != 1)
            return 12;
        if (Routes(name) != "198.18.5.0/24") return 13;
        delete vpn;
        return 0;
    }), 0);
}

TEST(SysAdapterAddress, AddressThatNeverShowsIsReportedAndStaysRegistered) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    EXPECT_EQ(ns.ForkIn([]() -> int {
        SlowIfconfig slow;
        if (!slow.Install(1000)) return 9;
        LogCapture log;
        NetworkAdapter* vpn = NetworkAdapter::FindVpnAdapter();
        const std::string name = vpn->GetIFName();
        if (!vpn->AddIP(Block("198.18.5.1", "255.255.255.0"))) return 10;  // true: not added
        if (slow.Adds() != 11) return 11;  // the first run and ten re-runs, no more
        if (log.Count(Log::ERR, "NetworkAdapter::AddIP Failed to add address 198.18.5.1 to "
                                "device " + name) != 1)
            return 12;
        if (!vpn->HasIp(A("198.18.5.1"))) return 13;  // the registration stays
        if (Addresses(name) != "" || Routes(name) != "") return 14;
        delete vpn;
        return 0;
    }), 0);
}

TEST(SysAdapterAddress, SetMtusLowersTheInterfacesAndGivesEachItsOwnMtuBack) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs a;
    testsupport::NetNs b;
    testsupport::Veth link(a, "198.18.0.2", b, "198.18.0.1");
    a.MustExec("ip link set " + link.NameA() + " mtu 9000");
    const std::string veth = link.NameA();
    EXPECT_EQ(a.ForkIn([&]() -> int {
        NetworkAdapter* vpn = NetworkAdapter::FindVpnAdapter();
        const std::string tun = vpn->GetIFName();
        if (vpn->AddIP(Block("198.18.5.1", "255.255.255.0"))) return 9;
        // The tunnel's MTU is its own business: set apart to see that it is left alone.
        testsupport::MustShell("ip link set " + tun + " mtu 1400");
        NetworkAdapter::CheckAdaptersCurrent(true);
        // The list is rebuilt all the while: the changes work on their own copy of it.
        std::atomic<bool> done{false};
        std::thread refresher([&] {
            while (!done) NetworkAdapter::CheckAdaptersCurrent(true);
        });
        struct Join {
            std::atomic<bool>& done;
            std::thread& t;
            ~Join() {
                done = true;
                t.join();
            }
        } join{done, refresher};

        NetworkAdapter::_SetMTUs(1280);
        if (Mtu(veth) != "1280" || Mtu("lo") != "1280") return 10;
        if (Mtu(tun) != "1400") return 11;
        // Lowered twice: the MTU from before the first time is the one kept.
        NetworkAdapter::_SetMTUs(1280);
        NetworkAdapter::_SetMTUs(NetworkAdapter::kRestoreMtu);
        if (Mtu(veth) != "9000" || Mtu("lo") != "65536") return 12;
        if (Mtu(tun) != "1400") return 13;
        // Nothing lowered: a restore changes nothing.
        testsupport::MustShell("ip link set " + veth + " mtu 8000");
        NetworkAdapter::_SetMTUs(NetworkAdapter::kRestoreMtu);
        if (Mtu(veth) != "8000") return 14;
        delete vpn;
        return 0;
    }), 0);
}

TEST(SysAdapterAddress, AnotherProgramsTunnelIsLeftAlone) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
    testsupport::NetNs ns;
    // Another program's tunnel with the MTU our own device gets, an address and a route.
    ns.MustExec("ip tuntap add utun7 mode tun && ip link set utun7 mtu 1280 up && "
                "ip addr add 198.18.7.1/24 dev utun7 && ip route add 198.18.8.0/24 dev utun7");
    EXPECT_EQ(ns.ForkIn([]() -> int {
        NetworkAdapter* vpn = NetworkAdapter::FindVpnAdapter();
        if (vpn->GetIFName() == "utun7") return 10;
        if (vpn->AddIP(Block("198.18.5.1", "255.255.255.0"))) return 11;
        NetworkAdapter::CheckAdaptersCurrent(true);
        NetworkAdapter::_SetMTUs(1280);
        NetworkAdapter::_SetMTUs(NetworkAdapter::kRestoreMtu);
        delete vpn;
        NetworkAdapter::CloseTunDevice();
        if (Mtu("utun7") != "1280") return 12;
        if (Addresses("utun7") != "198.18.7.1/24") return 13;
        if (Routes("utun7") != "198.18.7.0/24 198.18.8.0/24") return 14;
        return 0;
    }), 0);
}

}  // namespace
