#include "TlsRecordReader.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "TlsRecordWriter.h"

namespace {

// Where a BIO keeps its writer.
int WriterIndex() {
    static const int index = BIO_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Writes as the socket BIO's, except that they never raise SIGPIPE when the peer has gone (the
// failure comes back as the write's result), through the BIO's writer when it has one.
int NoSignalWrite(BIO* bio, const char* data, int len) {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    if (auto* writer = static_cast<TlsRecordWriter*>(BIO_get_ex_data(bio, WriterIndex())))
        return writer->Write(bio, fd, data, len);
    const int r = static_cast<int>(::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL));
    BIO_clear_retry_flags(bio);
    if (r <= 0 && BIO_sock_should_retry(r)) BIO_set_retry_write(bio);
    return r;
}

int NoSignalPuts(BIO* bio, const char* text) { return NoSignalWrite(bio, text, static_cast<int>(std::strlen(text))); }

// A receive of at most n bytes into out, with the socket BIO's retry flags.
int Receive(BIO* bio, int fd, char* out, std::size_t n) {
    const int r = static_cast<int>(::recv(fd, out, n, 0));
    if (r < 0 && BIO_sock_should_retry(r)) BIO_set_retry_read(bio);
    return r;
}

// Where a BIO keeps its reader (the socket BIO's own data pointer belongs to the library).
int ReaderIndex() {
    static const int index = BIO_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

const BIO_METHOD* SocketMethod() {
    static const BIO_METHOD* method = [] {
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "socket without SIGPIPE, read in bulk");
        if (m == nullptr) return base;
        BIO_meth_set_write(m, NoSignalWrite);
        BIO_meth_set_puts(m, NoSignalPuts);
        BIO_meth_set_read(m, nullptr);
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        return static_cast<const BIO_METHOD*>(m);
    }();
    return method;
}

}  // namespace

BIO* TlsRecordReader::NewSocketBio(int fd, TlsRecordReader* reader, TlsRecordWriter* writer) {
    const BIO_METHOD* method = SocketMethod();
    // The read is set here, where the class's own function can be named.
    static const bool readSet = [method] {
        if (method == BIO_s_socket()) return false;
        BIO_meth_set_read(const_cast<BIO_METHOD*>(method), &TlsRecordReader::BioRead);
        return true;
    }();
    if (!readSet || ReaderIndex() < 0) reader = nullptr;  // the library's own socket BIO reads
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return nullptr;
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    BIO_set_nbio(bio, 1);
    if (reader != nullptr && BIO_set_ex_data(bio, ReaderIndex(), reader) != 1) reader = nullptr;
    if (reader != nullptr) {
        reader->mStart = reader->mEnd = 0;  // a new connection starts with nothing buffered
        reader->mAllowance = 0;
        reader->mDrained = false;
    }
    if (writer != nullptr) {
        writer->Reset();
        // Without its writer the BIO writes straight to the descriptor, as a socket BIO does.
        if (method == BIO_s_socket() || WriterIndex() < 0 || BIO_set_ex_data(bio, WriterIndex(), writer) != 1)
            writer = nullptr;
    }
    return bio;
}

int TlsRecordReader::Read(SSL* ssl, unsigned char* buf, int len) {
    mAllowance = len >= kRecordPlaintext ? len - kRecordPlaintext : -1;
    const int r = SSL_read(ssl, buf, len);
    mAllowance = 0;
    return r;
}

int TlsRecordReader::BioRead(BIO* bio, char* out, int n) {
    BIO_clear_retry_flags(bio);
    if (out == nullptr || n <= 0) return 0;
    int fd = -1;
    BIO_get_fd(bio, &fd);
    auto* reader = static_cast<TlsRecordReader*>(BIO_get_ex_data(bio, ReaderIndex()));
    if (reader == nullptr) return Receive(bio, fd, out, static_cast<std::size_t>(n));
    return reader->Take(bio, fd, out, n);
}

int TlsRecordReader::Take(BIO* bio, int fd, char* out, int n) {
    const auto asked = static_cast<std::size_t>(n);
    if (mStart == mEnd) {
        mStart = mEnd = 0;
        if (mAllowance < 0 || (mAllowance > 0 && mDrained)) {
            // Too little room for another record, or the descriptor was emptied this turn:
            // what is in it (or arrives) stays there for the next turn.
            BIO_set_retry_read(bio);
            errno = EAGAIN;
            return -1;
        }
        const std::size_t want = std::max(asked, std::min(static_cast<std::size_t>(mAllowance), kCapacity));
        ++mReceives;
        if (want == asked || want > kCapacity) return Receive(bio, fd, out, asked);
        if (!mBuffer) mBuffer = std::make_unique<unsigned char[]>(kCapacity);
        const int r = Receive(bio, fd, reinterpret_cast<char*>(mBuffer.get()), want);
        if (r <= 0) return r;
        mEnd = static_cast<std::size_t>(r);
        mDrained = mEnd < want;
    }
    const std::size_t k = std::min(asked, mEnd - mStart);
    std::memcpy(out, mBuffer.get() + mStart, k);
    mStart += k;
    if (mStart == mEnd) mStart = mEnd = 0;
    return static_cast<int>(k);
}
