// Host names inside IP address texts and the NAT64 prefix discovery, against a small DNS64-like
// responder (python3) inside a network namespace of the test's own. Nothing here asks the host's
// own resolver.
//
//   namespace tavtN:  lo 127.0.0.1   python3 responder on 127.0.0.1:53
//                     /etc/resolv.conf -> nameserver 127.0.0.1
//
// The responder answers AAAA queries for ipv4only.arpa with an address inside 64:ff9b::/96, as a
// DNS64 resolver does on an IPv6-only network, and every other query with no records.

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "IPAddr.h"
#include "TestSupport.h"
#include "w_in_addr.h"

using tav::IPAddr;

namespace {

const char* kResponder = R"PY(
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
open(sys.argv[1], "w").write("ready")
s.settimeout(1.0)
end = time.time() + 30
while time.time() < end:
    try:
        q, peer = s.recvfrom(512)
    except socket.timeout:
        continue
    if len(q) < 12:
        continue
    qid = q[:2]
    i = 12
    labels = []
    while i < len(q) and q[i] != 0:
        labels.append(q[i + 1:i + 1 + q[i]].decode("ascii", "replace"))
        i += 1 + q[i]
    question = q[12:i + 5]
    qtype = struct.unpack("!H", q[i + 1:i + 3])[0]
    name = ".".join(labels).lower()
    answers = b""
    count = 0
    if name == "ipv4only.arpa" and qtype == 28:
        rdata = bytes.fromhex("0064ff9b0000000000000000c00000aa")
        answers = struct.pack("!HHHIH", 0xc00c, 28, 1, 60, 16) + rdata
        count = 1
    header = qid + struct.pack("!HHHHH", 0x8180, 1, count, 0, 0)
    s.sendto(header + question + answers, peer)
)PY";

class Responder {
public:
    explicit Responder(const testsupport::NetNs& ns) : mNs(ns)
    {
        std::ofstream(mDir.Path() + "/dns.py") << kResponder;
        mNs.MustExec("python3 " + mDir.Path() + "/dns.py " + mDir.Path() +
                     "/ready >/dev/null 2>&1 & echo $! > " + mDir.Path() + "/pid");
        for (int i = 0; i < 100 && access((mDir.Path() + "/ready").c_str(), F_OK) != 0; ++i) {
            usleep(50 * 1000);
        }
    }
    ~Responder() { testsupport::Shell("kill $(cat " + mDir.Path() + "/pid) 2>/dev/null"); }
    bool Ready() const { return access((mDir.Path() + "/ready").c_str(), F_OK) == 0; }

private:
    const testsupport::NetNs& mNs;
    testsupport::TempDir mDir;
};

}  // namespace

TEST(SysIPAddrLookup, Nat64PrefixDiscovery)
{
    if (!testsupport::CanUseNamespaces()) {
        GTEST_SKIP() << "needs root and network namespaces";
    }
    testsupport::TempHome home;
    testsupport::NetNs ns;
    Responder responder(ns);
    ASSERT_TRUE(responder.Ready());
    const int r = ns.ForkIn([] {
        IPAddr::mUseIPv6 = false;
        IPAddr::DiscoverIPv4Prefix(nullptr);
        if (!IPAddr::mUseIPv6) {
            return 2;
        }
        const unsigned char want[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
        if (std::memcmp(IPAddr::mIPv4Prefix, want, 12) != 0) {
            return 3;
        }
        IPAddr v4;
        v4.Put("192.0.2.1");
        // IPv4 hosts are now reached through the prefix.
        return v4.BestVersion().GetStr() == "64:ff9b::c000:201" ? 0 : 4;
    });
    EXPECT_EQ(r, 0);
}

TEST(SysIPAddrLookup, HostNames)
{
    if (!testsupport::CanUseNamespaces()) {
        GTEST_SKIP() << "needs root and network namespaces";
    }
    testsupport::TempHome home;
    testsupport::NetNs ns;
    Responder responder(ns);
    ASSERT_TRUE(responder.Ready());
    const int r = ns.ForkIn([] {
        // A name with no records reads as no address, also over an address held before.
        IPAddr a;
        a.Put("10.0.0.1");
        if (a.Put("nothing.example") || a.GetStr() != "0.0.0.0") {
            return 2;
        }
        // "localhost" comes from the hosts file.
        IPAddr local;
        if (!local.Put("localhost") || !local.IsLocalHost()) {
            return 3;
        }
        w_in_addr w;
        w << std::string("localhost");
        if (AddrToString(w) != "127.0.0.1") {
            return 4;
        }
        w << std::string("nothing.example");
        return AddrToString(w) == "0.0.0.0" ? 0 : 5;
    });
    EXPECT_EQ(r, 0);
}
