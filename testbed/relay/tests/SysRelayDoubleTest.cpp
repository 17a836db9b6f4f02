// The relay double driven with the platform's own relay messages over real sockets: this process
// plays both peers of a relayed link from a device namespace (bob's relay-role side, alice the
// initiator), the double runs as its own process in its relay namespace.
//
//   [device ns: sockets of this process] 198.18.36.2 ---veth--- 198.18.36.1 [relay ns: double
//                                                                TCP 443, UDP 443 and 444]

#include "PkiStores.h"
#include "RegistryDouble.h"
#include "RelayDouble.h"
#include "TestSupport.h"

#include "Binary.h"
#include "EncapsulatedBinary.h"
#include "KeyFileStore.h"
#include "OpenUdpRelay.h"
#include "RelayAt.h"
#include "RequestConnect.h"
#include "RequestRelay.h"
#include "UdpRelayReady.h"
#include "UdpRelayReadyAck.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// World puts this address on the relay's end of the veth pair, RelayEndpoint dials it, and the
// RelayAt test expects it back as relayAddress, because by default the double reports the address
// it was reached at. The three uses must agree.
const std::string kRelayAddress = "198.18.36.1";
const std::string kDevAddress = "198.18.36.2";
// Both names are certificate common names. A message is signed by the name in its ownCommonName,
// so World::Start has to put both certificates into this process's store before either peer packs
// anything.
const std::string kAlice = testbedpki::kAliceLaptopName;
const std::string kBob = testbedpki::kBobLaptopName;
using Bytes = std::vector<unsigned char>;

// Members are built in the order written and destroyed in reverse, and the order matters: pki
// takes its path from dir, and link joins two namespaces that must already exist.
struct World {
    TempDir dir;
    std::string pki = dir.Path() + "/pki";
    TempHome home;
    NetNs relayNs;
    NetNs dev;
    Veth link{relayNs, kRelayAddress, dev, kDevAddress};
    std::unique_ptr<RelayDouble> relay;

    // Separate from construction, so that when a step here throws, gWorld already points to the
    // object and TearDownTestSuite still deletes it. The PKI comes first because the double is
    // started with it.
    void Start() {
        MakePki(pki);
        relay = std::make_unique<RelayDouble>(pki, relayNs);
        // This process signs as both peers.
        const std::string keys = dir.Path() + "/keystore";
        fs::create_directories(keys);
        // Replaces whatever the umask left with access for the owner alone, before the directory
        // is handed to the key store.
        fs::permissions(keys, fs::perms::owner_all);
        // This is process-wide state pointing inside dir. It is set before the stores are
        // installed, and the destructor sets it again before dir is destroyed.
        platform::KeyFileStore::SetDirectory(keys);
        std::string error;
        // The second call runs only if the first succeeded, so error holds the reason of the one
        // that failed. The exception ends up in gSetUpError.
        if (!testbedpki::InstallStores(pki, "id-alice-laptop", kAlice, 0, error) ||
            !testbedpki::AddOwnCertificate(pki, "id-bob-laptop", kBob, 0, error))
            throw std::runtime_error(error);
    }
    // The body runs before any member is destroyed, so the double is let go while its namespace
    // and the PKI directory still exist.
    ~World() {
        relay.reset();
        platform::KeyFileStore::SetDirectory("");
    }
};
// One world serves the whole suite, so the double's records pile up across tests. A test therefore
// matches on its own cookies or counts from a number taken beforehand. Null makes SetUp skip; a
// text in gSetUpError makes it fail.
World* gWorld = nullptr;
std::string gSetUpError;

// A closed descriptor at the end of a scope.
struct Fd {
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    // Two copies would both close the same descriptor number, the second time perhaps after it had
    // been given to something else.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

// The bytes are copied out because the Binary ends with this call. They include the block header,
// which Decode later steps over.
Bytes Packed(const BaseMessage& m) {
    Binary b;
    m.Pack(b);
    return Bytes(b.GetData(), b.GetData() + b.GetTotalSize());
}

// A datagram as the socket layer sends one: the block, then the sync mark.
Bytes Framed(Bytes block) {
    block.insert(block.end(), EncapsulatedBinary::syncPattern.begin(), EncapsulatedBinary::syncPattern.end());
    return block;
}

sockaddr_in RelayEndpoint(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kRelayAddress.c_str(), &a.sin_addr);
    return a;
}

// Without a receive timeout, an answer that does not come would hang the test run. With it recv
// fails, and the read helpers return short or empty results that the tests can report.
void SetTimeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Sockets of the device namespace (they stay in it whichever thread uses them).
int DevTcp(int port = 443) {
    int fd = -1;
    // A socket belongs to the network namespace of the thread that creates it, so it has to be
    // created inside the lambda. The lambda writes to a local by reference, so RunOnThread must
    // not return before it has finished.
    gWorld->dev.RunOnThread([&] {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = RelayEndpoint(port);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    });
    if (fd >= 0) SetTimeout(fd, 60);
    return fd;
}

int DevUdp() {
    int fd = -1;
    gWorld->dev.RunOnThread([&] {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Address and port are left zero, so the kernel picks a free port. Each socket thus gets a
        // source endpoint of its own, which is how the double tells the two sides of a link apart.
        bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    });
    SetTimeout(fd, 60);
    return fd;
}

// The socket blocks, so one send normally takes the whole buffer, and a short count is reported as
// failure. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
// that would end the test process.
bool SendAll(int fd, const Bytes& b) { return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }

bool SendTo(int fd, const Bytes& b, int port) {
    const sockaddr_in a = RelayEndpoint(port);
    return sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(b.size());
}

// Exactly n bytes, or fewer when the connection ends or nothing comes for a minute.
Bytes ReadExactly(int fd, size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
        // TCP keeps no message boundaries, so one recv may return any part of what was asked for
        // and the loop goes on from there. End of stream, timeout and error all stop it with what
        // has arrived.
        const ssize_t r = recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

// One framed block from a TCP stream; empty when none comes.
Bytes ReadBlock(int fd) {
    Bytes head = ReadExactly(fd, 4);
    if (head.size() != 4) return {};
    // The length is little-endian and counts its own four bytes: 40, 0, 0, 0 means 40 in all, so
    // 36 more are read. The top byte is cast before the shift because 128 or more shifted by 24
    // does not fit a signed int.
    const uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
    // A length below 4 would make n - 4 wrap round to about four billion, and the cap of 1 MiB
    // keeps a wrong length from causing a huge allocation.
    if (n < 4 || n > (1u << 20)) return {};
    Bytes rest = ReadExactly(fd, n - 4);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
}

// The message of a block (a datagram's sync mark cut off), decoded by its class.
template <typename M>
std::unique_ptr<M> Decode(Bytes block, bool datagram) {
    // The block is taken by value, so cutting off the eight bytes of the mark leaves the caller's
    // copy whole.
    if (datagram) {
        if (block.size() < 8) return nullptr;
        block.resize(block.size() - 8);
    }
    // A block with nothing after its header is refused here, which also keeps the subtraction on
    // the next line from wrapping.
    if (block.size() <= Binary::kHeaderSize) return nullptr;
    Binary b(block.data() + Binary::kHeaderSize, static_cast<unsigned int>(block.size() - Binary::kHeaderSize));
    // The caller must name the class it expects, as nothing here looks at the kind of message
    // before M unpacks it. The unique_ptr takes ownership of the result, and a null result stays
    // null.
    return std::unique_ptr<M>(static_cast<M*>(M::CreateAndUnPack(b)));
}

Bytes Datagram(int fd) {
    // Larger than any UDP payload over IPv4, so recv does not truncate. A timeout or error gives
    // an empty vector, which Decode turns into null.
    Bytes b(65536);
    const ssize_t n = recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

// Nothing waits on the socket (a datagram that was forwarded would be here by now).
bool NothingWaiting(int fd) {
    unsigned char c;
    // MSG_DONTWAIT overrides the socket's 60-second timeout. A TCP connection the other side has
    // closed makes recv return 0, so the result is false then, and true also means that the
    // connection is still open. A byte that is waiting is consumed.
    return recv(fd, &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}


// The fields of one link, seen from bob (the called side, whose relay-role socket asks the relay).
struct LinkNames {
    uint32_t bobCookie;
    uint32_t aliceCookie;
    VpnLinkFields Bob() const {
        VpnLinkFields f;
        f.ownCommonName = kBob;
        f.ownCookie = bobCookie;
        f.remoteCommonName = kAlice;
        f.remoteCookie = aliceCookie;
        f.usingRelay = true;
        return f;
    }
    VpnLinkFields Alice() const {
        VpnLinkFields f;
        f.ownCommonName = kAlice;
        f.ownCookie = aliceCookie;
        f.remoteCommonName = kBob;
        f.remoteCookie = bobCookie;
        f.usingRelay = true;
        return f;
    }
};

LinkNames FreshNames() {
    static std::mt19937 random{std::random_device{}()};
    // Setting the lowest bit makes the cookie odd and so never zero: 6 becomes 7, and 7 stays 7.
    // Fresh values keep links and records left by earlier tests from matching.
    return LinkNames{static_cast<uint32_t>(random()) | 1u, static_cast<uint32_t>(random()) | 1u};
}

class SysRelayDouble : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (!CanUseNamespaces()) return;
        // An exception is kept as text instead of leaving the suite set-up, so that SetUp can fail
        // each test with the reason.
        try {
            gWorld = new World;
            gWorld->Start();
        } catch (const std::exception& e) {
            gSetUpError = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete gWorld;
        gWorld = nullptr;
    }

protected:
    void SetUp() override {
        // A machine without root or namespaces skips the tests, while a set-up that broke on a
        // capable machine fails them.
        if (gWorld == nullptr) GTEST_SKIP() << "needs root and network namespaces";
        ASSERT_TRUE(gSetUpError.empty()) << gSetUpError;
        // The double outlives the test and reads its script at every message, so a setting such as
        // dropUdp left by the previous test would otherwise still apply.
        Relay().SetControl("{}");
    }
    static RelayDouble& Relay() { return *gWorld->relay; }

    // Bob's relay-role leg: RequestRelay, and the RelayAt it gets.
    static std::unique_ptr<RelayAt> AskForRelay(int fd, const LinkNames& names) {
        // EXPECT and not ASSERT, because ASSERT needs a function returning void. After a failed
        // send the caller sees a null result. A non-null one means that the double has set up the
        // link, since it allocates the relay cookie before answering.
        EXPECT_TRUE(SendAll(fd, Packed(RequestRelay(names.Bob()))));
        return Decode<RelayAt>(ReadBlock(fd), false);
    }
    // One side's OpenUdpRelay probing size, and the UdpRelayReady it gets.
    static std::unique_ptr<UdpRelayReady> OpenUdp(int fd, const VpnLinkFields& side, uint32_t size) {
        OpenUdpRelay open(side);
        // The size has to be set before InitPadBytes and both before packing. The double reports
        // this size back in its UdpRelayReady.
        open.mMaxUdpSendSize = size;
        open.InitPadBytes();
        EXPECT_TRUE(SendTo(fd, Framed(Packed(open)), Relay().NewUdpPort()));
        return Decode<UdpRelayReady>(Datagram(fd), true);
    }
    static void ExpectSignedByRelay(const UdpRelayReady& r) {
        EXPECT_TRUE(r.isValidSignature);
        // A valid signature alone would also fit a message signed by one of the peers, so the
        // signer's name and certificate id are checked too.
        EXPECT_EQ(r.myCommonName, testbedpki::kRelayName);
        EXPECT_EQ(r.myCertId, testbedpki::kRelayCertId);
    }
};

TEST_F(SysRelayDouble, RequestRelayIsAnsweredWithRelayAtNamingTheLinkAndTheRelaysEndpoints) {
    struct Case {
        const char* name;
        std::string control;
        std::string address;
        unsigned short newUdpRelayPort;
    } cases[] = {
        {"a newer relay", "{}", kRelayAddress, 444},
        {"an older relay", R"({"offerNewUdpRelayPort": false})", kRelayAddress, 0},
        {"a relay naming another address", R"({"relayAddress": "198.18.99.7"})", "198.18.99.7", 444},
    };
    // Starting from zero does no harm, as the relay cookie is separately required to be nonzero.
    // Each link is compared with the one before it.
    uint32_t lastCookie = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script must be in place before RequestRelay is sent, because that message is what
        // makes the double read it for this answer.
        Relay().SetControl(c.control);
        const LinkNames names = FreshNames();
        Fd bob(DevTcp());
        ASSERT_GE(bob.fd, 0);
        const auto at = AskForRelay(bob.fd, names);
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(at->requesterCommonName, kBob);
        EXPECT_EQ(at->requesterCookie, names.bobCookie);
        EXPECT_EQ(at->remoteCommonName, kAlice);
        EXPECT_EQ(at->remoteCookie, names.aliceCookie);
        EXPECT_EQ(at->relayAddress.GetStr(), c.address);
        EXPECT_EQ(at->relayTcpPort, 443);
        EXPECT_EQ(at->relayUdpPort, 443);
        EXPECT_EQ(at->newUdpRelayPort, c.newUdpRelayPort);
        EXPECT_NE(at->relayCookie, 0u);
        EXPECT_NE(at->relayCookie, lastCookie) << "each link has a relay cookie of its own";
        lastCookie = at->relayCookie;
        // The patterns below put a comma after each number, which keeps cookie 123 from matching
        // 1234 and type 10 from matching 100.
        const std::string cookie = std::to_string(names.bobCookie);
        // The double records what it sent once the bytes are out.
        EXPECT_TRUE(Relay().WaitForEvents("sent", {"\"type\": 10,", "\"requesterCookie\": " + cookie + ","}, 1, 30000))
            << Relay().Records();
        // Counted without waiting: the record of the answer has already been seen, and the request
        // came before it.
        EXPECT_EQ(Relay().Events("received", {"\"type\": 12,", "\"myCookie\": " + cookie + ","}).size(), 1u)
            << Relay().Records();
    }
}

TEST_F(SysRelayDouble, TheInitiatorsLegIsSplicedToTheRelayRoleLegByteForByte) {
    const LinkNames names = FreshNames();
    Fd bob(DevTcp());
    ASSERT_GE(bob.fd, 0);
    ASSERT_NE(AskForRelay(bob.fd, names), nullptr);
    // What bob's side sends before alice comes waits for her.
    const std::string early = "sent before the initiator came";
    ASSERT_TRUE(SendAll(bob.fd, Bytes(early.begin(), early.end())));
    // Waiting for the record makes sure that the bytes were held before alice connects. Otherwise
    // they could arrive after the splice, and the holding would go untested.
    ASSERT_TRUE(Relay().WaitForEvents("held", {"\"size\": " + std::to_string(early.size())}, 1, 30000))
        << Relay().Records();
    // Alice dials the same port; her RequestConnect and what follows it in the same write reach
    // bob as they were sent.
    Fd alice(DevTcp());
    ASSERT_GE(alice.fd, 0);
    const Bytes request = Packed(RequestConnect(names.Alice()));
    Bytes first = request;
    const std::string hello = "client hello, as TLS would";
    first.insert(first.end(), hello.begin(), hello.end());
    ASSERT_TRUE(SendAll(alice.fd, first));
    // The double has to read the RequestConnect to find the link, yet bob must receive that block
    // and the hello behind it unchanged.
    EXPECT_EQ(ReadExactly(bob.fd, first.size()), first);
    EXPECT_EQ(ReadExactly(alice.fd, early.size()), Bytes(early.begin(), early.end()));
    const auto seen = Decode<RequestConnect>(request, false);
    ASSERT_NE(seen, nullptr);
    // Validate gets bob's view of the link, so alice's own and remote fields have to mirror it.
    EXPECT_TRUE(seen->Validate(names.Bob())) << "bob's socket takes it as its link's";
    // Then bytes both ways, larger than any one read.
    std::mt19937 random(7);
    Bytes toAlice(300000), toBob(200000);
    for (auto& b : toAlice) b = static_cast<unsigned char>(random());
    for (auto& b : toBob) b = static_cast<unsigned char>(random());
    // A blocking send of 300000 bytes may wait until alice's end is read, and this thread does
    // that reading further down. Sending from here would risk waiting on itself, and so would
    // joining before the read.
    std::thread writer([&] { EXPECT_TRUE(SendAll(bob.fd, toAlice)); });
    EXPECT_TRUE(SendAll(alice.fd, toBob));
    EXPECT_EQ(ReadExactly(bob.fd, toBob.size()), toBob);
    EXPECT_EQ(ReadExactly(alice.fd, toAlice.size()), toAlice);
    writer.join();
    // The closing brace in the pattern ties the number to the end of the record, so a longer
    // number with the same first digits does not match.
    EXPECT_EQ(Relay().Events("spliced", {"\"size\": " + std::to_string(first.size()) + "}"}).size(), 1u)
        << Relay().Records();
    // When one side leaves, the other is let go.
    close(alice.fd);
    // Keeps ~Fd from closing the number a second time, when it may already belong to another
    // descriptor.
    alice.fd = -1;
    EXPECT_TRUE(ReadExactly(bob.fd, 1).empty());
}

TEST_F(SysRelayDouble, ARequestConnectOfNoWaitingLinkIsRecordedAndClosed) {
    const LinkNames names = FreshNames();
    Fd bob(DevTcp());
    ASSERT_NE(AskForRelay(bob.fd, names), nullptr);
    // Each case changes one cookie by one. Cookies from FreshNames are odd, so the changed one is
    // even and cannot equal that of another link made here.
    struct Case {
        const char* name;
        LinkNames alice;
    } cases[] = {
        {"another cookie of bob", LinkNames{names.bobCookie + 1, names.aliceCookie}},
        {"another cookie of alice", LinkNames{names.bobCookie, names.aliceCookie + 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases leave their records behind, so the wait is for one more than there were
        // before.
        const size_t before = Relay().Events("unmatched").size();
        Fd alice(DevTcp());
        ASSERT_TRUE(SendAll(alice.fd, Packed(RequestConnect(c.alice.Alice()))));
        EXPECT_TRUE(ReadExactly(alice.fd, 1).empty()) << "closed";
        EXPECT_TRUE(Relay().WaitForEvents("unmatched", {}, before + 1, 30000)) << Relay().Records();
    }
    EXPECT_TRUE(NothingWaiting(bob.fd)) << "bob's leg got nothing of them";
}

TEST_F(SysRelayDouble, TheUdpPathOpensWithSignedReadyAndAckAndThenCarriesDatagramsBothWays) {
    const LinkNames names = FreshNames();
    Fd bobTcp(DevTcp());
    ASSERT_NE(AskForRelay(bobTcp.fd, names), nullptr);
    Fd bob(DevUdp()), alice(DevUdp());
    // The two sides probe different sizes, 1250 and 1450, so an answer meant for one cannot pass
    // for the other's.
    struct Side {
        const char* name;
        int fd;
        VpnLinkFields fields;
        uint32_t probe;
    } sides[] = {{"bob", bob.fd, names.Bob(), 1250}, {"alice", alice.fd, names.Alice(), 1450}};
    for (const auto& s : sides) {
        SCOPED_TRACE(s.name);
        const auto ready = OpenUdp(s.fd, s.fields, s.probe);
        ASSERT_NE(ready, nullptr) << Relay().Records();
        ExpectSignedByRelay(*ready);
        EXPECT_TRUE(ready->mRequestAck);
        EXPECT_EQ(ready->mMaxUdpSendSize, static_cast<int32_t>(s.probe));
        // The acknowledgement comes from the same socket that sent OpenUdpRelay, because the
        // double accepts it only from the endpoint it knows under that name.
        ASSERT_TRUE(SendTo(s.fd, Framed(Packed(UdpRelayReadyAck(s.fields.ownCommonName, ready->mMaxUdpSendSize))),
                           Relay().NewUdpPort()));
        const auto done = Decode<UdpRelayReady>(Datagram(s.fd), true);
        ASSERT_NE(done, nullptr) << Relay().Records();
        ExpectSignedByRelay(*done);
        EXPECT_FALSE(done->mRequestAck) << "the path is ready";
        EXPECT_EQ(done->mMaxUdpSendSize, static_cast<int32_t>(s.probe));
    }
    // Data: records the relay cannot read (a cipher-flagged frame), and any other bytes, as they are.
    Bytes block(40, 0xab);  // length 40, flags: cipher data, format 11, then the sealed bytes
    const unsigned char head[] = {40, 0, 0, 0, 2, 0, 11, 0};
    // Overwrites the first 8 of the 40 bytes and leaves 32 of 0xab. Framed then adds the 8-byte
    // mark, so 48 bytes travel.
    std::copy(std::begin(head), std::end(head), block.begin());
    const Bytes record = Framed(block);
    const Bytes other = {'n', 'o', 't', ' ', 'a', ' ', 'f', 'r', 'a', 'm', 'e'};
    for (const Bytes& d : {record, other}) {
        ASSERT_TRUE(SendTo(bob.fd, d, Relay().NewUdpPort()));
        EXPECT_EQ(Datagram(alice.fd), d);
        ASSERT_TRUE(SendTo(alice.fd, d, Relay().NewUdpPort()));
        EXPECT_EQ(Datagram(bob.fd), d);
    }
    // Two datagrams, each sent both ways, make four forwarded records.
    EXPECT_TRUE(Relay().WaitForEvents("forwarded", {"\"transport\": \"udp\"", "\"ok\": true"}, 4, 30000))
        << Relay().Records();
}

TEST_F(SysRelayDouble, DatagramsOfUnknownEndpointsAndLinksAreDropped) {
    const LinkNames names = FreshNames();
    Fd bobTcp(DevTcp());
    ASSERT_NE(AskForRelay(bobTcp.fd, names), nullptr);
    Fd bob(DevUdp()), alice(DevUdp()), stranger(DevUdp());
    // Both sides of the link are opened first, so that there are endpoints to which a stranger's
    // datagram could wrongly be forwarded.
    ASSERT_NE(OpenUdp(bob.fd, names.Bob(), 1450), nullptr);
    ASSERT_NE(OpenUdp(alice.fd, names.Alice(), 1450), nullptr);
    // The last case is properly signed in bob's name and fails because of the socket it comes
    // from: the endpoint known for bob is another one.
    struct Case {
        const char* name;
        Bytes datagram;
        std::string reason;
    } cases[] = {
        {"data from an endpoint that opened nothing", Framed(Bytes{12, 0, 0, 0, 2, 0, 11, 0, 1, 2, 3, 4}),
         "unknown endpoint"},
        {"an OpenUdpRelay of no link", Framed(Packed(OpenUdpRelay(FreshNames().Bob()))), "no link of these names"},
        {"an acknowledgement from an endpoint that opened nothing", Framed(Packed(UdpRelayReadyAck(kBob, 1450))),
         "not from the endpoint of that name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Relay().Events("dropped").size();
        ASSERT_TRUE(SendTo(stranger.fd, c.datagram, Relay().NewUdpPort()));
        // The wait has to come before the checks below: back() is then this case's record, and an
        // empty socket means dropped, not merely not yet handled.
        ASSERT_TRUE(Relay().WaitForEvents("dropped", {}, before + 1, 30000)) << Relay().Records();
        EXPECT_NE(Relay().Events("dropped").back().find(c.reason), std::string::npos) << Relay().Events("dropped").back();
        EXPECT_TRUE(NothingWaiting(stranger.fd));
        EXPECT_TRUE(NothingWaiting(bob.fd));
        EXPECT_TRUE(NothingWaiting(alice.fd));
    }
}

TEST_F(SysRelayDouble, ScriptedToDropUdpItAnswersNothing) {
    const LinkNames names = FreshNames();
    Fd bobTcp(DevTcp());
    ASSERT_NE(AskForRelay(bobTcp.fd, names), nullptr);
    // Set after RelayAt has arrived, so the link exists and the script is the reason for the
    // silence, not an unknown link.
    Relay().SetControl(R"({"dropUdp": true})");
    Fd bob(DevUdp());
    OpenUdpRelay open(names.Bob());
    ASSERT_TRUE(SendTo(bob.fd, Framed(Packed(open)), Relay().NewUdpPort()));
    ASSERT_TRUE(Relay().WaitForEvents("dropped", {"the script drops UDP"}, 1, 30000)) << Relay().Records();
    EXPECT_TRUE(NothingWaiting(bob.fd));
}

TEST_F(SysRelayDouble, HostileBytesAreRecordedAsUndecodableAndTheDoubleCarriesOn) {
    const LinkNames names = FreshNames();
    Bytes tampered = Packed(RequestRelay(names.Bob()));
    tampered.back() ^= 1;  // the signed fields no longer match their signature
    Bytes foreign = Packed(UdpRelayReadyAck(kBob, 1450));  // a message that opens no link
    const std::string text = "GET / HTTP/1.1\r\nHost: relay\r\n\r\n";
    // The first four bytes are taken as a little-endian length. The text's "GET " reads as
    // 542393671, ff ff ff 7f as 2147483647, and 3 is less than the length field itself. The block
    // cut short announces 64 bytes and brings 10.
    struct TcpCase {
        const char* name;
        Bytes bytes;
    } tcpCases[] = {
        {"text", Bytes(text.begin(), text.end())},
        {"a block length too large", Bytes{0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0, 1, 2}},
        {"a block length too small", Bytes{3, 0, 0, 0, 1, 2, 3, 4, 5, 6}},
        {"a block cut short", Bytes{64, 0, 0, 0, 0, 0, 11, 0, 12, 0}},
        {"a RequestRelay whose signature fails", tampered},
        {"a message of another kind", foreign},
    };
    for (const auto& c : tcpCases) {
        SCOPED_TRACE(c.name);
        const size_t before = Relay().Events("undecodable", {"\"transport\": \"tcp\""}).size();
        Fd fd(DevTcp());
        ASSERT_GE(fd.fd, 0);
        ASSERT_TRUE(SendAll(fd.fd, c.bytes));
        // Ends the sending direction only. The double, still waiting for the rest of a short
        // block, sees the end of the stream, while this side can still read whatever would come
        // back.
        shutdown(fd.fd, SHUT_WR);
        // If the double closes with bytes unread, this side may see a reset instead of an orderly
        // end. ReadExactly returns empty for both.
        EXPECT_TRUE(ReadExactly(fd.fd, 1).empty()) << "closed, nothing answered";
        EXPECT_TRUE(Relay().WaitForEvents("undecodable", {"\"transport\": \"tcp\""}, before + 1, 30000))
            << Relay().Records();
    }
    Bytes tamperedOpen = Framed(Packed(OpenUdpRelay(names.Bob())));
    // The last eight bytes are the sync mark, so index size - 9 is the last byte of the signed
    // block: in a datagram of 100 bytes the mark fills 92 to 99 and byte 91 is changed. Changing
    // the mark would test the framing instead of the signature.
    tamperedOpen[tamperedOpen.size() - 9] ^= 1;
    struct UdpCase {
        const char* name;
        Bytes bytes;
    } udpCases[] = {
        {"one byte", Bytes{7}},
        {"text", Bytes(text.begin(), text.end())},
        {"a frame whose length lies", Framed(Bytes{200, 0, 0, 0, 0, 0, 11, 0, 9, 0})},
        {"an OpenUdpRelay whose signature fails", tamperedOpen},
    };
    Fd udp(DevUdp());
    for (const auto& c : udpCases) {
        SCOPED_TRACE(c.name);
        const size_t before = Relay().Events("undecodable", {"\"transport\": \"udp\""}).size();
        ASSERT_TRUE(SendTo(udp.fd, c.bytes, Relay().NewUdpPort()));
        EXPECT_TRUE(Relay().WaitForEvents("undecodable", {"\"transport\": \"udp\""}, before + 1, 30000))
            << Relay().Records();
        EXPECT_TRUE(NothingWaiting(udp.fd));
    }
    // Still serving.
    Fd bob(DevTcp());
    // These are the names whose tampered RequestRelay was refused above, so the refusal must not
    // have blocked the genuine one.
    EXPECT_NE(AskForRelay(bob.fd, names), nullptr);
    // Signal 0 delivers nothing and just checks that the process exists.
    EXPECT_EQ(kill(Relay().Pid(), 0), 0);
}

TEST_F(SysRelayDouble, ItEndsOnSigtermAndTakesItsStateWithIt) {
    std::string state;
    pid_t pid = -1;
    {
        // A second double on a port of its own, so ending it leaves the shared one running for the
        // other tests. The end of this block destroys it.
        RelayDouble second(gWorld->pki, gWorld->relayNs, 8443);
        // The path and the process id are copied because they are checked after the object is
        // gone.
        state = second.StateDir();
        pid = second.Pid();
        EXPECT_TRUE(fs::exists(state + "/ready"));
        Fd fd(DevTcp(8443));
        EXPECT_GE(fd.fd, 0) << "it listens on its own port";
    }
    EXPECT_FALSE(fs::exists(state));
    // kill also succeeds on a process that has ended but has not been waited for, so this holds
    // only once the double has been reaped.
    EXPECT_NE(kill(pid, 0), 0);
}

}  // namespace
