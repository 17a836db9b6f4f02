// The DNS server's answers for secure names, asked with dig as a program on the device would:
// own names, a peer with a VPN up (and its ".down" name), reverse lookups, refusals and parked
// queries. Each test runs in a child with network, IPC and mount namespaces of its own (its own
// resolv.conf and heartbeat segment), the server bound to 127.0.0.1:53 there and a python3
// upstream server on 127.0.0.2:53 for what is forwarded.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "BasePacketIntercept.h"
#include "DnsCap.h"
#include "DnsInfo.h"
#include "InterceptTestSupport.h"
#include "Log.h"
#include "MutexLocker.h"
#include "SecureName.h"
#include "TestSupport.h"
#include "VpnHandshakeHandler.h"
#include "pClientServices.h"

using namespace intercepttest;

namespace {

using testsupport::Shell;

int gFailures = 0;
#define CHILD_CHECK(cond, ...)                                                            \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                            \
            std::fprintf(stderr, "\n");                                                   \
            ++gFailures;                                                                  \
        }                                                                                 \
    } while (0)

long long gNow = 5000000;
long long FakeNow() { return gNow; }

constexpr const char* kOwn = "laptop.alice.acme.tav";

std::string Dig(const std::string& args) {
    return Shell("dig +time=5 +tries=1 @127.0.0.1 " + args + " 2>&1").output;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The upstream server on 127.0.0.2 (a process of this child, ended at the end).
class Upstream {
public:
    Upstream() {
        const std::string log = "/tmp/tav-upstream-" + std::to_string(::getpid());
        mPid = ::fork();
        if (mPid == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execlp("python3", "python3", TAV_DNSCAP_UPSTREAM, "127.0.0.2", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        testsupport::WaitFor(
            [&] {
                std::ifstream in(log);
                std::stringstream s;
                s << in.rdbuf();
                return Has(s.str(), "ready");
            },
            10000);
        ::unlink(log.c_str());
    }
    ~Upstream() {
        if (mPid > 0) {
            ::kill(mPid, SIGTERM);
            ::waitpid(mPid, nullptr, 0);
        }
    }

private:
    pid_t mPid = -1;
};

// Runs fn in a child: "tav" a secure top-level name, the fake clock, the upstream, the server
// bound, one own identity and client services started (so that a peer's VPN is asked for at
// once and, without a connect server, fails at once).
void InChild(const std::function<void(DnsCap&)>& fn) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    testsupport::NetNs ns;
    testsupport::TempHome home;
    const int r = ns.ForkIn(
        [&] {
            logger.SetLogLevel(Log::NONE, false);
            {
                MutexLocker lock(&SecureName::mTopLevelNamesMutex);
                SecureName::mTopLevelNames = {DomainName("tav")};
                SecureName::mTopLevelCacheTime = TimeClass(0);
            }
            DnsCap::SetClock(&FakeNow);
            Upstream upstream;
            tav::IPAddr server;
            server.Put("127.0.0.2");
            DnsInfo::GetSingleton()->_WriteMemSegment({server});
            pClientServices* services = pClientServices::GetSingleton();
            {
                MutexLocker lock(&services->mIdentityNamesMutex);
                services->mIdentityNames.insert(SecureName(kOwn));
            }
            services->mLoadingStatus = pClientServices::kStartupCompleted;
            DnsCap* cap = DnsCap::GetSingleton();
            cap->BindDnsSocket();
            fn(*cap);
            cap->_Close();
            return gFailures == 0 ? 0 : 1;
        },
        true);
    EXPECT_EQ(r, 0);
}

unsigned int LegacyAnswers(DnsCap& cap) {
    unsigned int n = 0;
    for (const auto& [bound, count] : cap.GetStats().mLegacyLatency) n += count;
    return n;
}

}  // namespace

TEST(SysDnsCapAnswers, OwnNamesPeersDownNamesAndReverseLookups)
{
    InChild([](DnsCap& cap) {
        // Own name: TTL 1, 127.0.0.1 while the tunnel device has no address.
        std::string out = Dig("+noall +answer laptop.alice.acme.tav A");
        CHILD_CHECK(Has(out, "laptop.alice.acme.tav.\t1\tIN\tA\t127.0.0.1"), "%s", out.c_str());
        out = Dig("laptop.alice.acme.tav AAAA");
        CHILD_CHECK(Has(out, "status: NOERROR") && Has(out, "ANSWER: 0") && Has(out, "AUTHORITY: 1") && Has(out, "SOA"),
                    "%s", out.c_str());
        out = Dig("+short laptop.alice.acme.tav MX");
        CHILD_CHECK(Has(out, "mail.www.acme.tav."), "%s", out.c_str());

        // A local CNAME file as another program writes it: the CNAME is answered with its
        // target's data, under the name asked for; so is a SIP service under it.
        Shell("mkdir -p $HOME/.tavoria/config && python3 -c \"import struct,os;"
              "b=struct.pack('<H',1)+b'web.example.ext\\0'+struct.pack('<H',1)+b'laptop.alice.acme.tav\\0';"
              "open(os.environ['HOME']+'/.tavoria/config/LocalCNames','wb').write(struct.pack('<IHH',8+len(b),0,11)+b)\"");
        cap._LoadLocalCNames();
        out = Dig("+noall +answer web.example.ext A");
        CHILD_CHECK(Has(out, "web.example.ext.\t3600\tIN\tCNAME\tlaptop.alice.acme.tav.") &&
                        Has(out, "laptop.alice.acme.tav.\t1\tIN\tA\t127.0.0.1"),
                    "%s", out.c_str());
        out = Dig("+noall +answer _sip._tcp.web.example.ext SRV");
        CHILD_CHECK(Has(out, "_sip._tcp.web.example.ext.") && Has(out, "3600\tIN\tSRV\t5 10 5060 laptop.alice.acme.tav."),
                    "%s", out.c_str());
        out = Dig("+noall +answer +time=1 _foo._tcp.web.example.ext SRV");
        CHILD_CHECK(!Has(out, "SRV"), "%s", out.c_str());

        // A name that is no secure name goes upstream.
        out = Dig("+short www.example.org A");
        CHILD_CHECK(Has(out, "198.18.77.7"), "%s", out.c_str());

        // A peer with a VPN up.
        Links links;
        TableScope scope;
        FakeLink* link = links.Make(kOwn, "pc.bob.acme.tav", "100.72.0.1", "100.72.9.9");
        CHILD_CHECK(BasePacketIntercept::AddTunnel(link) == 0, "tunnel not added");
        out = Dig("+short pc.bob.acme.tav A");
        CHILD_CHECK(Has(out, "100.72.9.9"), "%s", out.c_str());
        // Of two CNAME targets, the one with a VPN up is always chosen.
        cap._AddCNamesToMap({{DomainName("pick.example.ext"),
                              {SecureName("nas.bob.acme.tav"), SecureName("pc.bob.acme.tav")}}});
        for (int i = 0; i < 4; ++i) {
            DomainName target;
            CHILD_CHECK(cap._HasCName(DomainName("pick.example.ext"), target) && target == DomainName("pc.bob.acme.tav"),
                        "chose %s", target.c_str());
        }
        out = Dig("+short pick.example.ext A");
        CHILD_CHECK(Has(out, "100.72.9.9"), "%s", out.c_str());
        out = Dig("+short -x 100.72.9.9");
        CHILD_CHECK(Has(out, "pc.bob.acme.tav."), "%s", out.c_str());

        // An unknown private address goes upstream (which knows no name for it).
        const unsigned int before = LegacyAnswers(cap);
        out = Dig("-x 100.96.5.5");
        CHILD_CHECK(Has(out, "status: NOERROR") && Has(out, "ANSWER: 0"), "%s", out.c_str());
        CHILD_CHECK(LegacyAnswers(cap) == before + 1, "not answered upstream");

        // "<peer>.down": an empty answer, the link taken down, no reconnect entry.
        out = Dig("pc.bob.acme.tav.down A");
        CHILD_CHECK(Has(out, "status: NOERROR") && Has(out, "ANSWER: 0"), "%s", out.c_str());
        CHILD_CHECK(link->disconnects.load() == 1, "%d disconnects", link->disconnects.load());
        CHILD_CHECK(BasePacketIntercept::reconnectVpnList.empty(), "a reconnect entry was kept");
    });
}

TEST(SysDnsCapAnswers, RefusalsHoldTwentySecondsAndOnlyRefusingCodesRefuse)
{
    InChild([](DnsCap& cap) {
        // A peer without a VPN: its query waits for the VPN, answered empty at once as the
        // connect server cannot be reached.
        const std::string peer = "pc.secure.acme.tav";  // passes the peer check on its user label
        std::string out = Dig(peer + " A");
        CHILD_CHECK(Has(out, "status: NOERROR") && Has(out, "ANSWER: 0"), "%s", out.c_str());
        CHILD_CHECK(cap.NumParked(peer) == 1, "%zu parked", cap.NumParked(peer));

        // The set-up request to the peer, as the handshake keeps it while the VPN is asked for.
        VpnHandshakeHandler* handshake = VpnHandshakeHandler::GetSingleton();
        const auto pendingRequest = [&] {
            handshake->PutVpnRequestInfo(SecureName(peer), VpnHandshakeHandler::VpnRequestInfo(
                                                               0, -1, SecureName(kOwn), SecureName(peer), nullptr, true));
        };
        const auto requestPending = [&] {
            VpnHandshakeHandler::VpnRequestInfo entry;
            return handshake->PeekVpnRequestInfo(SecureName(peer), entry);
        };
        pendingRequest();
        const tav::IPAddr none;
        cap.CheckCallBack(peer, none, 6);  // TunnelLimit: refuses the name and ends the request
        CHILD_CHECK(cap.NumParked(peer) == 0, "still parked after the failure");
        CHILD_CHECK(!requestPending(), "the refused name's set-up request stayed");
        gNow += 20;
        out = Dig(peer + " A");
        CHILD_CHECK(Has(out, "status: NOERROR") && Has(out, "ANSWER: 0"), "%s", out.c_str());
        CHILD_CHECK(cap.NumParked(peer) == 0, "a refused name was asked for again");
        out = Dig(peer + " AAAA");
        CHILD_CHECK(Has(out, "status: NXDOMAIN"), "%s", out.c_str());
        gNow += 1;
        out = Dig(peer + " A");
        CHILD_CHECK(cap.NumParked(peer) == 1, "not asked for again at 21 s");
        out = Dig(peer + " AAAA");
        CHILD_CHECK(Has(out, "status: NOERROR"), "%s", out.c_str());

        // SystemError answers the waiting queries without refusing the name or ending its request.
        pendingRequest();
        cap.CheckCallBack(peer, none, 4);
        CHILD_CHECK(cap.NumParked(peer) == 0, "still parked after code 4");
        CHILD_CHECK(requestPending(), "code 4 ended the set-up request");
        handshake->DeleteVpnRequestInfo(SecureName(peer));
        out = Dig(peer + " A");
        CHILD_CHECK(cap.NumParked(peer) == 1, "refused after code 4");

        // The VPN comes up: the waiting query gets the peer's address.
        tav::IPAddr address;
        address.Put("100.72.9.10");
        cap.CheckCallBack(peer, address, 0);
        CHILD_CHECK(cap.NumParked(peer) == 0, "still parked when the VPN came up");
        CHILD_CHECK(!cap.CheckRefused(SecureName(peer)), "refused after the VPN came up");

        // A CNAME whose target is offline (code 2): the target is marked, the name is not
        // refused, and the next lookup waits for the other target.
        cap._AddCNamesToMap({{DomainName("svc.example.ext"),
                              {SecureName("pc.secure.north.tav"), SecureName("pc.secure.south.tav")}}});
        Dig("svc.example.ext A");
        const std::string first = cap.NumParked("pc.secure.north.tav") == 1 ? "pc.secure.north.tav" : "pc.secure.south.tav";
        const std::string second = first == "pc.secure.north.tav" ? "pc.secure.south.tav" : "pc.secure.north.tav";
        CHILD_CHECK(cap.NumParked(first) == 1, "the CNAME's query is not parked under a target");
        cap.CheckCallBack(first, none, 2);
        CHILD_CHECK(cap.NumParked(first) == 0 && cap.NumOffline() == 1, "%zu offline", cap.NumOffline());
        CHILD_CHECK(!cap.CheckRefused(SecureName(first)), "code 2 refused the target");
        Dig("svc.example.ext A");
        Dig("svc.example.ext A");
        CHILD_CHECK(cap.NumParked(second) == 2 && cap.NumParked(first) == 0, "%zu / %zu parked", cap.NumParked(second),
                    cap.NumParked(first));

        // Asked again and again while it cannot be reached: only the newest few wait.
        for (int i = 0; i < 12; ++i) Dig("+tries=1 pc.secure.other.tav A");
        CHILD_CHECK(cap.NumParked("pc.secure.other.tav") == DnsCap::kMaxParkedPerPeer, "%zu parked",
                    cap.NumParked("pc.secure.other.tav"));
    });
}
