// The TLS input of a secure link read through the record reader: records cut anywhere, many
// records in one receive, and rooms of every size, with a plain OpenSSL peer whose records
// reach the reader's descriptor in the pieces the test chooses. After each piece the reader
// must have handed out the plaintext of every whole record that arrived: nothing that the
// descriptor's readiness could not show may stay behind.
//
//   server SSL --(memory BIO; the test cuts its bytes)--> socketpair --> client SSL + reader

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "TlsLinkPair.h"

namespace {

// A client with the reader and a server of this process, their TLS 1.3 handshake done over a
// socketpair; from then on the server's records go to `wire` instead, for the test to deliver.
class Pair : public tlspair::TlsLinkPair {
public:
    explicit Pair(const std::string& dir) : TlsLinkPair(dir, "reader.test", false) {
        if (!ok) return;
        // The server's records now go to the test.
        wire = BIO_new(BIO_s_mem());
        SSL_set0_wbio(server.get(), wire);
    }
    // The server's records of these plaintexts, as bytes on the wire.
    std::vector<unsigned char> Records(const std::vector<std::string>& texts) {
        for (const std::string& t : texts) SSL_write(server.get(), t.data(), static_cast<int>(t.size()));
        std::vector<unsigned char> out(static_cast<size_t>(BIO_ctrl_pending(wire)));
        BIO_read(wire, out.data(), static_cast<int>(out.size()));
        return out;
    }
    void Deliver(const unsigned char* p, size_t n) const {
        ASSERT_EQ(::send(fds[1], p, n, 0), static_cast<ssize_t>(n));
    }
    // Everything the reader hands out now, read as the link reads it: with the given room,
    // again only while the descriptor shows bytes (what the reader or the library kept back
    // would wake nobody).
    std::string ReadAvailable(int room) {
        std::string got;
        std::vector<unsigned char> buf(static_cast<size_t>(room));
        for (int turn = 0; turn < 10000; ++turn) {
            int last = 0;
            const int n = reader.ReadAll(buf.data(), room, [&](unsigned char* p, int len) {
                return reader.Read(client.get(), p, len);
            }, last);
            got.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
            if (Waiting() == 0) break;
        }
        ERR_clear_error();
        return got;
    }
    size_t Waiting() const {
        int n = 0;
        ::ioctl(fds[0], FIONREAD, &n);
        return static_cast<size_t>(n);
    }

    BIO* wire = nullptr;
};

std::vector<std::string> Texts(std::initializer_list<size_t> sizes) {
    std::vector<std::string> out;
    char c = 'a';
    for (size_t s : sizes) out.emplace_back(s, c++);
    return out;
}

std::string Joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const auto& t : texts) all += t;
    return all;
}

// Where each record ends on the wire: its header's length field read back.
std::vector<size_t> RecordEnds(const std::vector<unsigned char>& wire) {
    std::vector<size_t> ends;
    size_t at = 0;
    while (at + 5 <= wire.size()) {
        at += 5 + (static_cast<size_t>(wire[at + 3]) << 8 | wire[at + 4]);
        ends.push_back(at);
    }
    return ends;
}

class TlsRecordReaderTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
};

TEST_F(TlsRecordReaderTest, ARecordCutAtEveryByteIsHandedOutWhenItsLastByteArrives) {
    Pair pair(dir.Path());
    ASSERT_TRUE(pair.ok);
    const auto texts = Texts({1200, 1, 16384});
    const std::vector<unsigned char> wire = pair.Records(texts);
    const std::vector<size_t> ends = RecordEnds(wire);
    ASSERT_EQ(ends.size(), texts.size());
    std::string got;
    size_t whole = 0;  // records whose last byte has been delivered
    for (size_t i = 0; i < wire.size(); ++i) {
        pair.Deliver(&wire[i], 1);
        got += pair.ReadAvailable(65536);
        while (whole < ends.size() && ends[whole] <= i + 1) ++whole;
        size_t expected = 0;
        for (size_t k = 0; k < whole; ++k) expected += texts[k].size();
        ASSERT_EQ(got.size(), expected) << "after byte " << i;
        ASSERT_EQ(pair.Waiting(), 0u);
    }
    EXPECT_EQ(got, Joined(texts));
}

TEST_F(TlsRecordReaderTest, ManyRecordsInOneReceiveAndEveryRoomLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
        int room;
        size_t cut;  // delivered in pieces of this many bytes (0: all at once)
    };
    const Case cases[] = {
        {"small records, large room", std::vector<size_t>(200, 1200), 131072, 0},
        {"small records, the smallest room", std::vector<size_t>(200, 1200), 16384, 0},
        {"small records, a room just over one record", std::vector<size_t>(100, 1200), 16385 + 1200, 0},
        {"full records, large room", std::vector<size_t>(12, 16384), 131072, 0},
        {"full records, the smallest room", std::vector<size_t>(6, 16384), 16384, 0},
        {"mixed, cut in odd pieces", {1, 16384, 7, 1500, 9000, 16384, 64, 1200, 1200}, 20000, 1000},
        {"small records split across pieces", std::vector<size_t>(100, 1200), 65536, 4097},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair(dir.Path());
        ASSERT_TRUE(pair.ok);
        std::vector<std::string> texts;
        char ch = 'a';
        for (size_t s : c.sizes) texts.emplace_back(s, ch == 'z' ? (ch = 'a') : ++ch);
        const std::vector<unsigned char> wire = pair.Records(texts);
        const std::vector<size_t> ends = RecordEnds(wire);
        std::string got;
        size_t sent = 0;
        while (sent < wire.size()) {
            const size_t n = c.cut == 0 ? wire.size() - sent : std::min(c.cut, wire.size() - sent);
            // A piece larger than the socket buffer would block: large inputs go all at once in
            // parts the pair's buffer takes, each read out before the next.
            const size_t part = std::min<size_t>(n, 100000);
            pair.Deliver(wire.data() + sent, part);
            sent += part;
            got += pair.ReadAvailable(c.room);
            size_t expected = 0;
            for (size_t k = 0; k < ends.size() && ends[k] <= sent; ++k) expected += texts[k].size();
            ASSERT_EQ(got.size(), expected) << "after " << sent << " bytes";
            ASSERT_EQ(pair.Waiting(), 0u);
            ASSERT_EQ(pair.reader.Buffered(), 0u);
        }
        EXPECT_EQ(got, Joined(texts));
    }
}

TEST_F(TlsRecordReaderTest, OneReceiveTakesManyRecordsThatTheLibraryWouldReadTwiceEach) {
    Pair pair(dir.Path());
    ASSERT_TRUE(pair.ok);
    const auto texts = std::vector<std::string>(40, std::string(1200, 'x'));
    const std::vector<unsigned char> wire = pair.Records(texts);
    pair.Deliver(wire.data(), wire.size());
    const size_t before = pair.reader.Receives();
    EXPECT_EQ(pair.ReadAvailable(131072), Joined(texts));
    // 40 records of 1222 bytes in one receive of up to 64 KiB; it came back short of what it
    // asked for, so no second receive is made only to find the descriptor empty.
    EXPECT_EQ(pair.reader.Receives() - before, 1u);
}

}  // namespace
