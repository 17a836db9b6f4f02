// The TLS output of a secure link written through the record writer, read back by a plain
// OpenSSL peer: records gathered and sent together are the records that separate writes make
// (the same sizes, in the same order, each opening to its own plaintext), a write from outside
// the gathering goes behind what waits, and a descriptor that takes only part of what waits
// loses and reorders nothing.
//
//   client SSL + writer --> socketpair --(the test reads the bytes)--> memory BIO --> server SSL

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "TlsLinkPair.h"

namespace {

constexpr unsigned char kApplicationData = 23;

// A client whose BIO writes through the writer and a server of this process, their TLS 1.3
// handshake done over a socketpair; from then on the server reads the bytes the test takes off
// the socket and hands to it.
class Pair : public tlspair::TlsLinkPair {
public:
    explicit Pair(const std::string& dir) : TlsLinkPair(dir, "writer.test", true) {
        if (!ok) return;
        // The server now reads what the test hands it.
        mIn = BIO_new(BIO_s_mem());
        SSL_set0_rbio(server.get(), mIn);
    }
    // One SSL_write of the client, as a link writes (gathering or not).
    int Write(const std::string& text, bool gather) {
        writer.SetGathering(gather);
        const int r = SSL_write(client.get(), text.data(), static_cast<int>(text.size()));
        writer.SetGathering(false);
        return r;
    }
    // Takes up to `most` bytes off the server's end of the socket (what the kernel holds now).
    size_t Take(size_t most = SIZE_MAX) {
        size_t took = 0;
        unsigned char buf[4096];
        while (took < most) {
            const ssize_t n = ::recv(fds[1], buf, std::min(sizeof buf, most - took), 0);
            if (n <= 0) break;
            wire.insert(wire.end(), buf, buf + n);
            took += static_cast<size_t>(n);
        }
        return took;
    }
    // The records taken so far from `from` on, opened one at a time by the plain server:
    // (record length on the wire, plaintext).
    std::vector<std::pair<size_t, std::string>> Open(size_t from = 0) {
        std::vector<std::pair<size_t, std::string>> out;
        size_t at = from;
        std::vector<unsigned char> plain(16384);
        while (at + 5 <= wire.size()) {
            const size_t length = 5 + (static_cast<size_t>(wire[at + 3]) << 8 | wire[at + 4]);
            if (at + length > wire.size()) break;
            EXPECT_EQ(wire[at], kApplicationData);
            BIO_write(mIn, wire.data() + at, static_cast<int>(length));
            const int n = SSL_read(server.get(), plain.data(), static_cast<int>(plain.size()));
            EXPECT_GT(n, 0) << "record at " << at << " does not open";
            out.emplace_back(length, n > 0 ? std::string(plain.begin(), plain.begin() + n) : std::string());
            at += length;
        }
        EXPECT_EQ(at, wire.size()) << "a record is cut short";
        ERR_clear_error();
        return out;
    }

    std::vector<unsigned char> wire;

private:
    BIO* mIn = nullptr;
};

// Packets of a read pass: the sizes the interceptor hands on (a full packet, acknowledgements,
// odd sizes), each text distinct.
std::vector<std::string> Texts(std::initializer_list<size_t> sizes) {
    std::vector<std::string> out;
    int n = 0;
    for (size_t s : sizes) {
        std::string t(s, static_cast<char>('a' + n % 26));
        t.replace(0, std::min<size_t>(s, 4), std::to_string(1000 + n).substr(0, std::min<size_t>(s, 4)));
        out.push_back(std::move(t));
        ++n;
    }
    return out;
}

class TlsRecordWriterTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
};

TEST_F(TlsRecordWriterTest, GatheredRecordsAreTheRecordsOfSeparateWritesInOneSend) {
    Pair pair(dir.Path());
    ASSERT_TRUE(pair.ok);
    const auto texts = Texts({1216, 1216, 60, 1216, 1, 900, 16384, 1216});

    // Ungathered: one send a record.
    size_t sends = pair.writer.Sends();
    for (const auto& t : texts) ASSERT_EQ(pair.Write(t, false), static_cast<int>(t.size()));
    EXPECT_EQ(pair.writer.Sends() - sends, texts.size());
    EXPECT_EQ(pair.writer.Waiting(), 0u);
    pair.Take();
    const auto separate = pair.Open();
    const size_t separateBytes = pair.wire.size();

    // Gathered: nothing reaches the socket until the one send at the end.
    sends = pair.writer.Sends();
    for (const auto& t : texts) ASSERT_EQ(pair.Write(t, true), static_cast<int>(t.size()));
    EXPECT_EQ(pair.writer.Sends(), sends);
    EXPECT_EQ(pair.Take(), 0u);
    EXPECT_EQ(pair.writer.Waiting(), separateBytes);
    EXPECT_EQ(pair.writer.Send(pair.fds[0]), TlsRecordWriter::SendResult::kDone);
    EXPECT_EQ(pair.writer.Sends() - sends, 1u);
    EXPECT_EQ(pair.writer.Waiting(), 0u);
    pair.Take();
    const auto gathered = pair.Open(separateBytes);

    // The same records: sizes, order and plaintexts.
    ASSERT_EQ(separate.size(), texts.size());
    ASSERT_EQ(gathered.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(separate[i].second, texts[i]) << i;
        EXPECT_EQ(gathered[i].second, texts[i]) << i;
        EXPECT_EQ(gathered[i].first, separate[i].first) << i;
    }
    EXPECT_EQ(pair.wire.size(), 2 * separateBytes);
}

TEST_F(TlsRecordWriterTest, AWriteFromOutsideTheGatheringGoesBehindWhatWaits) {
    Pair pair(dir.Path());
    ASSERT_TRUE(pair.ok);
    ASSERT_EQ(pair.Write("first", true), 5);
    ASSERT_EQ(pair.Write("second", true), 6);
    const size_t sends = pair.writer.Sends();
    // Not gathering, but records wait: this one joins them instead of overtaking them.
    ASSERT_EQ(pair.Write("control", false), 7);
    EXPECT_EQ(pair.writer.Sends(), sends);
    EXPECT_EQ(pair.Take(), 0u);
    EXPECT_EQ(pair.writer.Send(pair.fds[0]), TlsRecordWriter::SendResult::kDone);
    // Once nothing waits, a write goes straight out again.
    ASSERT_EQ(pair.Write("later", false), 5);
    EXPECT_EQ(pair.writer.Sends() - sends, 2u);
    pair.Take();
    std::vector<std::string> got;
    for (const auto& r : pair.Open()) got.push_back(r.second);
    EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "control", "later"}));
}

// The socket takes a few kilobytes at a time; a gathered pass larger than the writer's buffer
// and the socket together is written as the link writes it (retrying once the descriptor takes
// more), the reader taking a little whenever the writer is held up.
TEST_F(TlsRecordWriterTest, ShortSendsLoseAndReorderNothing) {
    Pair pair(dir.Path());
    ASSERT_TRUE(pair.ok);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(pair.fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i) {
        const auto t = Texts({static_cast<size_t>(1216 + (i * 37) % 300)});
        texts.push_back(std::to_string(i) + ":" + t[0]);
    }
    int blocked = 0;
    for (const auto& t : texts) {
        for (;;) {
            const int r = pair.Write(t, true);
            if (r == static_cast<int>(t.size())) break;
            ASSERT_LE(r, 0);
            ASSERT_EQ(SSL_get_error(pair.client.get(), r), SSL_ERROR_WANT_WRITE);
            ERR_clear_error();
            ++blocked;
            ASSERT_GT(pair.Take(3000), 0u) << "the writer is held up but nothing was sent";
        }
    }
    // The rest, sent as the socket takes it.
    for (;;) {
        const auto result = pair.writer.Send(pair.fds[0]);
        ASSERT_NE(result, TlsRecordWriter::SendResult::kFailed);
        if (result == TlsRecordWriter::SendResult::kDone) break;
        pair.Take(3000);
    }
    pair.Take();
    EXPECT_GT(blocked, 0) << "the socket never filled: the test did not test short sends";
    std::vector<std::string> got;
    for (const auto& r : pair.Open()) got.push_back(r.second);
    EXPECT_EQ(got, texts);
}

TEST_F(TlsRecordWriterTest, AFailedConnectionDropsWhatWaits) {
    Pair pair(dir.Path());
    ASSERT_TRUE(pair.ok);
    ASSERT_EQ(pair.Write("lost", true), 4);
    ::close(pair.fds[1]);
    pair.fds[1] = -1;
    EXPECT_EQ(pair.writer.Send(pair.fds[0]), TlsRecordWriter::SendResult::kFailed);
    EXPECT_EQ(pair.writer.Waiting(), 0u);
    // The next write fails at once, without SIGPIPE.
    EXPECT_LE(pair.Write("after", false), 0);
    ERR_clear_error();
}

}  // namespace
