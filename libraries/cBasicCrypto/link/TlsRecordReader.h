#pragma once
// The input side of a secure link's TLS connection: the bytes of the TCP descriptor reach the
// TLS library through this reader's buffer. Left to itself the library asks the descriptor for
// each record twice (its 5-byte header, then its body), two system calls a record; here, while
// the link reads records (Read), one receive takes what has arrived, up to what the caller's
// room can take once decrypted, and the records are parsed out of the buffer.
//
// Nothing the descriptor's readiness cannot show is left behind: a receive pulls at most
// (room - kRecordPlaintext) bytes more than the library asked for, and every byte of a record
// gives at most one byte of plaintext, so every whole record pulled fits in the room; ReadAll
// goes on until the library wants more bytes, and with less than kRecordPlaintext of room left
// no new bytes are pulled at all. Whatever stays behind is part of a record whose rest is still
// in the descriptor (or on its way), which wakes the link's thread again. Outside Read (the
// handshake, writes) the library gets exactly the bytes it asks for, as from a plain socket.
//
// Threads: used under the link's TLS mutex only, like the TLS session itself.

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>

class TlsRecordWriter;

class TlsRecordReader {
public:
    // The largest plaintext of one TLS record: a read with this much room takes a whole record.
    static constexpr int kRecordPlaintext = 16384;
    // The most one receive takes.
    static constexpr std::size_t kCapacity = 65536;

    // A BIO over the non-blocking TCP descriptor fd (not closed with the BIO) whose reads go
    // through reader (null: exactly what the library asks for) and whose writes go through
    // writer (null: straight to the descriptor, TlsRecordWriter.h) and never raise SIGPIPE.
    // The reader and the writer must outlive the BIO.
    static BIO* NewSocketBio(int fd, TlsRecordReader* reader, TlsRecordWriter* writer = nullptr);

    // One SSL_read into buf (at most len bytes, one record's plaintext), with the room len
    // deciding how much more may be taken from the descriptor; with less than
    // kRecordPlaintext of room nothing new is taken (only records already here are read), so
    // the first read of a series needs at least that much.
    int Read(SSL* ssl, unsigned char* buf, int len);

    // Records read with readOne(p, n) (an SSL_read of at most n bytes into p, through Read)
    // until the library wants more bytes than have arrived, buf is full, or a read fails.
    // Returns the plaintext bytes read; when none were, the result of the last read (0 or
    // less), in last. One call is one turn of the reading thread: a receive that came back
    // short of what it asked for has emptied the descriptor, and the turn makes no second one
    // only to hear that nothing more is there (what arrives meanwhile makes the descriptor
    // readable for the next turn).
    template <class ReadOne>
    int ReadAll(unsigned char* buf, int len, ReadOne&& readOne, int& last) {
        mDrained = false;
        int total = 0;
        last = 0;
        while (total < len) {
            last = readOne(buf + total, len - total);
            if (last <= 0) break;
            total += last;
        }
        return total;
    }

    // Bytes received and not yet handed to the library.
    std::size_t Buffered() const { return mEnd - mStart; }
    // Receives made on the descriptor so far.
    std::size_t Receives() const { return mReceives; }

private:
    static int BioRead(BIO* bio, char* out, int n);
    int Take(BIO* bio, int fd, char* out, int n);

    // How much more than asked a receive may take: -1 none at all (not even what is asked),
    // 0 exactly what is asked.
    long mAllowance = 0;
    std::unique_ptr<unsigned char[]> mBuffer;
    std::size_t mStart = 0;
    std::size_t mEnd = 0;
    std::size_t mReceives = 0;
    bool mDrained = false;  // this turn's last receive found the descriptor empty
};
