#pragma once
// The output side of a secure link's TLS connection. Left alone, every record the TLS library
// makes goes to the descriptor at once, one send a record, and the kernel runs its whole TCP
// send path (copy, segment, push) for each. While a writer gathers (a read pass of the packet
// interceptor with several packets for the link), the records wait in this buffer instead, in
// the order the library made them, and leave together in one send when the gathering ends or the
// buffer is full. The records are the library's own bytes, untouched: the same records, in the
// same order, of the same sizes; only the sends that carry them are fewer.
//
// Order: once anything waits here, every later record joins the queue behind it, whoever makes
// it (another thread's message, a record the library writes while it reads), so nothing reaches
// the descriptor ahead of what waits. A send that the descriptor takes only in part keeps the
// rest at the head of the queue.
//
// Threads: used under the link's TLS mutex only, like the TLS session itself.

#include <openssl/bio.h>

#include <cstddef>
#include <memory>

class TlsRecordWriter {
public:
    // The most that waits; a full buffer is sent before more is taken.
    static constexpr std::size_t kCapacity = 65536;

    enum class SendResult {
        kDone,     // nothing waits any more
        kBlocked,  // the descriptor took only part (or nothing): wait until it is writable
        kFailed,   // the connection failed; what waited is dropped
    };

    // While on, the records written through the BIO wait here.
    void SetGathering(bool on) { mGathering = on; }
    bool Gathering() const { return mGathering; }
    // Bytes waiting to be sent.
    std::size_t Waiting() const { return mEnd - mStart; }
    // Sends what waits with one send on the non-blocking descriptor fd.
    SendResult Send(int fd);
    // Sends made on the descriptor so far (direct writes and sends of what waited).
    std::size_t Sends() const { return mSends; }
    // Drops what waits and stops gathering (a new connection, or the session is gone).
    void Reset();

    // The BIO's write: straight to the descriptor while nothing waits and the writer does not
    // gather, else into the queue (as much as fits after one send of what waits; a retry when
    // nothing fits). The result and retry flags are those of a socket BIO.
    int Write(BIO* bio, int fd, const char* data, int len);

private:
    // Moves what waits to the front of the buffer.
    void Compact();

    std::unique_ptr<unsigned char[]> mBuffer;  // made on the first record that waits, then kept
    std::size_t mStart = 0;
    std::size_t mEnd = 0;
    std::size_t mSends = 0;
    bool mGathering = false;
};
