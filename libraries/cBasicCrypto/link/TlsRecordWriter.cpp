#include "TlsRecordWriter.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// One send that never raises SIGPIPE when the peer has gone (the failure comes back as the
// result).
ssize_t SendNoSignal(int fd, const void* data, std::size_t len) { return ::send(fd, data, len, MSG_NOSIGNAL); }

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

void TlsRecordWriter::Reset() {
    mStart = mEnd = 0;
    mGathering = false;
}

void TlsRecordWriter::Compact() {
    if (mStart == 0) return;
    std::memmove(mBuffer.get(), mBuffer.get() + mStart, mEnd - mStart);
    mEnd -= mStart;
    mStart = 0;
}

TlsRecordWriter::SendResult TlsRecordWriter::Send(int fd) {
    if (mStart == mEnd) return SendResult::kDone;
    ++mSends;
    const ssize_t r = SendNoSignal(fd, mBuffer.get() + mStart, mEnd - mStart);
    if (r < 0) {
        if (WouldBlock(errno)) return SendResult::kBlocked;
        mStart = mEnd = 0;
        return SendResult::kFailed;
    }
    mStart += static_cast<std::size_t>(r);
    if (mStart < mEnd) return SendResult::kBlocked;
    mStart = mEnd = 0;
    return SendResult::kDone;
}

int TlsRecordWriter::Write(BIO* bio, int fd, const char* data, int len) {
    BIO_clear_retry_flags(bio);
    if (data == nullptr || len <= 0) return 0;
    if (!mGathering && mStart == mEnd) {
        ++mSends;
        const int r = static_cast<int>(SendNoSignal(fd, data, static_cast<std::size_t>(len)));
        if (r <= 0 && BIO_sock_should_retry(r)) BIO_set_retry_write(bio);
        return r;
    }
    if (!mBuffer) mBuffer = std::make_unique<unsigned char[]>(kCapacity);
    if (kCapacity - mEnd < static_cast<std::size_t>(len)) {
        // Full: what waits goes first, as much as the descriptor takes now.
        if (Send(fd) == SendResult::kFailed) return -1;
        Compact();
    }
    const std::size_t k = std::min(kCapacity - mEnd, static_cast<std::size_t>(len));
    if (k == 0) {
        // The library keeps the record and writes it again once the descriptor takes more.
        BIO_set_retry_write(bio);
        errno = EAGAIN;
        return -1;
    }
    std::memcpy(mBuffer.get() + mEnd, data, k);
    mEnd += k;
    return static_cast<int>(k);
}
