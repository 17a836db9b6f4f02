#pragma once
// A python3 DNS responder on 127.0.0.1:53 inside a network namespace of the test's own, for the
// stub resolver and the service lookup. What it answers depends on the name asked for:
//
//   _tcs._tcp.mixed.test  SRV  MX, SRV srv-a.mixed.test:5001, A (other owner), SRV
//                              198.18.30.12:5002, SRV of another owner, TXT
//   _tcs._tcp.a.b.c       SRV  SRV srv-a.a.b.c:5001, SRV 198.18.30.12:5002
//   _trl._tcp.signer.x.y.z SRV (nothing: no such name)
//   _tcs._tcp.spoof.test  SRV  first three forged replies (other id; other question; response
//                              flag clear) carrying 198.18.66.x, then the true reply
//                              198.18.30.21:6001
//   _tcs._tcp.silent.test SRV  one reply with another id, then nothing
//   _tcs._tcp.fail.test   SRV  SERVFAIL carrying an SRV answer
//   _tcs._tcp.late.test   SRV  no records for the first query, then 198.18.30.31:7001
//   connect.a.b.c, connect.x.y.z, srv-a.a.b.c, srv-a.mixed.test  A  198.18.30.10 / .14 / .11 / .11
//   anything else: no such name (AAAA of the names above: no records)
//
// Every query it gets is logged, one "TYPE name" line each, to the file Log() names.

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "TestSupport.h"

namespace dnstest {

inline const char* kResponderScript = R"PY(
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
log = open(sys.argv[2], "a")
open(sys.argv[1], "w").write("ready")

def name(n):
    return b"".join(bytes([len(l)]) + l.encode() for l in n.split(".") if l) + b"\0"

def rr(owner, rtype, rdata, ttl=60):
    return owner + struct.pack("!HHIH", rtype, 1, ttl, len(rdata)) + rdata

def srv(owner, prio, port, target):
    return rr(owner, 33, struct.pack("!HHH", prio, 5, port) + name(target))

def a(owner, addr):
    return rr(owner, 1, bytes(int(x) for x in addr.split(".")))

Q = b"\xc0\x0c"  # pointer to the question's name
addresses = {"connect.a.b.c": "198.18.30.10", "connect.x.y.z": "198.18.30.14",
             "srv-a.a.b.c": "198.18.30.11", "srv-a.mixed.test": "198.18.30.11"}
seen = {}
while True:
    q, peer = s.recvfrom(1500)
    if len(q) < 12:
        continue
    qid = q[:2]
    i, labels = 12, []
    while i < len(q) and q[i] != 0:
        labels.append(q[i + 1:i + 1 + q[i]].decode("ascii", "replace"))
        i += 1 + q[i]
    question = q[12:i + 5]
    qtype = struct.unpack("!H", q[i + 1:i + 3])[0]
    qname = ".".join(labels)
    key = qname.lower()
    seen[key] = seen.get(key, 0) + 1
    log.write("%d %s\n" % (qtype, qname)); log.flush()

    def send(answers, rcode=0, rid=qid, flags=0x8180, quest=question):
        body = b"".join(answers)
        hdr = rid + struct.pack("!HHHHH", flags | rcode, 1, len(answers), 0, 0)
        s.sendto(hdr + quest + body, peer)

    forged = srv(Q, 1, 443, "198.18.66.1")
    if qtype == 33 and key == "_tcs._tcp.mixed.test":
        send([rr(Q, 15, struct.pack("!H", 10) + name("mx.mixed.test")),
              srv(Q, 10, 5001, "srv-a.mixed.test"),
              a(name("srv-a.mixed.test"), "198.18.30.11"),
              srv(Q, 20, 5002, "198.18.30.12"),
              srv(name("_trl._tcp.mixed.test"), 5, 5003, "198.18.30.13"),
              rr(Q, 16, b"\x05hello")])
    elif qtype == 33 and key == "_tcs._tcp.a.b.c":
        send([srv(Q, 10, 5001, "srv-a.a.b.c"), srv(Q, 20, 5002, "198.18.30.12")])
    elif qtype == 33 and key == "_tcs._tcp.spoof.test":
        other = bytes([qid[0] ^ 0x55, qid[1]])
        send([forged], rid=other)
        send([srv(Q, 1, 443, "198.18.66.2")], quest=name("_tcs._tcp.spoof.tesx") + struct.pack("!HH", 33, 1))
        send([srv(Q, 1, 443, "198.18.66.3")], flags=0x0180)
        send([srv(Q, 1, 6001, "198.18.30.21")])
    elif qtype == 33 and key == "_tcs._tcp.silent.test":
        send([forged], rid=bytes([qid[0] ^ 0x55, qid[1]]))
    elif qtype == 33 and key == "_tcs._tcp.fail.test":
        send([srv(Q, 1, 443, "198.18.66.4")], rcode=2)
    elif qtype == 33 and key == "_tcs._tcp.late.test":
        send([] if seen[key] == 1 else [srv(Q, 1, 7001, "198.18.30.31")])
    elif qtype == 1 and key in addresses:
        send([a(Q, addresses[key])])
    elif qtype == 28 and key in addresses:
        send([])
    else:
        send([], rcode=3)
)PY";

// Runs the responder in ns until destroyed.
class Responder {
public:
    explicit Responder(const testsupport::NetNs& ns) {
        std::ofstream(mDir.Path() + "/dns.py") << kResponderScript;
        ns.MustExec("python3 " + mDir.Path() + "/dns.py " + mDir.Path() + "/ready " + Log() +
                    " >/dev/null 2>&1 & echo $! > " + mDir.Path() + "/pid");
        for (int i = 0; i < 100 && !Ready(); ++i)
            usleep(50 * 1000);
    }
    ~Responder() { testsupport::Shell("kill $(cat " + mDir.Path() + "/pid) 2>/dev/null"); }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    bool Ready() const { return access((mDir.Path() + "/ready").c_str(), F_OK) == 0; }
    std::string Log() const { return mDir.Path() + "/queries.log"; }
    std::string Queries() const {
        std::ifstream in(Log());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    const std::string& Dir() const { return mDir.Path(); }

private:
    testsupport::TempDir mDir;
};

}  // namespace dnstest
