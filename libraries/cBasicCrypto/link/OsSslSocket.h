#pragma once
// OsSslSocket: TLS on the TCP side of a message Socket. It builds the link's TLS context (with or
// without the device's own identity certificate), runs the client or server handshake on the
// link's non-blocking TCP descriptor, checks the peer's certificate with the identity rules of
// CertificateInfo and saves it in the peer store, and reads and writes application bytes through
// TLS. SslSocket, the secure link, derives from it and decides when the handshake runs.
//
// Usage flags: 0x1 this end runs the client handshake, 0x2 the server handshake (and the server
// method), 0x4 the TCP side stays raw after the handshake, 0x8 the client presents no
// certificate, 0x10 the server presents no certificate; 0x100 and up belong to subclasses.
//
// Verification: a client always verifies the server's certificate chain (a TLS server always
// presents one) and, after the handshake, the identity rules and the expected name; a server
// requires and verifies a client certificate unless flag 0x8 says the client has none. The
// trust anchors are the root-certificates file and the registrar store in both contexts, read
// for each session: the context itself is shared with the other links of the same end and
// identity (SslContextCache.h) and holds nothing that one link decides with. The chain sent
// with the own certificate is the one the library would build from the session's anchors, built
// once for the same certificate and anchors (OwnChainCache.h).
//
// Locks: mSslMutex serialises every call into the TLS library for this link and is never held
// while waiting for the descriptor to become readable or writable; mWriteMutex keeps one writer
// at a time (a TLS write that has to wait must be retried with the same bytes), so the reading
// thread is never held up by a writer's wait.
//
// Gathered writes: between BeginGatheredWrites and EndGatheredWrites, the records that the
// calling thread's SslWrite calls make on this link wait in the link's record buffer
// (TlsRecordWriter.h) and leave together at the end, in one send (more when they outgrow the
// buffer). A write of any other thread, or of this one outside the gathering, sends what waits
// before it returns, its own records behind it: every record keeps its place on the wire.

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "Mutex.h"
#include "Socket.h"
#include "TlsRecordReader.h"
#include "TlsRecordWriter.h"

class CertificateInfo;

class OsSslSocket : public Socket {
public:
    static constexpr int kFlagClient = 0x1;
    static constexpr int kFlagServer = 0x2;
    static constexpr int kFlagRawAfterHandshake = 0x4;
    static constexpr int kFlagClientNoCert = 0x8;
    static constexpr int kFlagServerNoCert = 0x10;
    // Longest wait for the descriptor during a handshake step or a write.
    static constexpr unsigned int kSslWaitMs = 3000;

    OsSslSocket(bool isServer, int usageFlags);
    ~OsSslSocket() override;

    std::string GetMyClassName() const override;  // "OsSslSocket"

    virtual std::string GetProtocolVersion();
    virtual bool SaveCert(CertificateInfo* c);
    virtual bool IsValidCert(CertificateInfo* c, const std::string& name);
    virtual bool IsValidCert(CertificateInfo* c);
    virtual bool ValidateCommonName(const std::string& name) = 0;
    virtual std::string GetRemoteName() const = 0;
    virtual std::string GetLocalName() const = 0;

    // The context without an own certificate.
    bool SslInitContext();
    // The identity context for the own certificate (name, certId) from "Tavoria-My".
    bool SslInitContext(const std::string& name, unsigned certId);
    bool SslAccept();
    // Makes the client handshake's first message (the ClientHello) on the session that the last
    // SslInitContext made, before the handshake may start: SslConnect then sends these bytes as
    // its first step instead of making them on the link's road. Nothing reaches the descriptor
    // here. False when none could be made; SslConnect then makes it itself, as without this.
    bool PrepareClientHello();
    bool SslConnect(const std::string& peerName);
    // ClientHellos sent that were made ahead by PrepareClientHello, so far, in this process.
    static unsigned long HellosSentAhead();
    // SSL_read under the mutex; the TLS result unchanged (more than 0: bytes read).
    int SslRead(unsigned char* buf, unsigned long len);
    // The same through the record reader: the room len (at least one record's plaintext for
    // the first read of a series) lets one receive take what has arrived (TlsRecordReader.h).
    int SslReadRecord(unsigned char* buf, unsigned long len);
    // Writes all len bytes; true only when all were written (inside a gathering: taken into the
    // record buffer, or sent).
    bool SslWrite(const unsigned char* data, unsigned long len);
    // From now on, the records of this thread's SslWrite calls on this link wait in the link's
    // record buffer until EndGatheredWrites. One link at a time per thread: beginning on another
    // link takes this thread's gathering away from the first, whose records then wait for its
    // own EndGatheredWrites.
    void BeginGatheredWrites();
    // Ends this thread's gathering on the link and sends what waits (waiting while the
    // descriptor is full, as SslWrite does). False when the TCP side failed to take it: the
    // link is then broken as after a failed SslWrite.
    bool EndGatheredWrites();
    // Bytes of records waiting in the link's record buffer.
    std::size_t GatheredBytes() const;
    // Sends of TLS records made on the TCP side so far.
    std::size_t TcpSends() const;
    bool GetRemoteCertificate(CertificateInfo& out) const;
    static std::string GetSslError(int code);

    int GetUsageFlags() const { return mUsageFlags; }
    bool HasSession() const;
    // Frees the session, so that nothing more is read from or written to the descriptor (whose
    // number the system may give to another socket once it is closed).
    void DropSession();
    // The TLS library's error code of the last SslRead that returned 0 or less.
    int GetLastReadError() const { return mLastReadError; }
    // Bytes that TLS has decrypted and not yet handed out.
    int SslPending() const;

protected:
    int mUsageFlags;
    unsigned char mIsServer;
    SSL_CTX* mCtx = nullptr;  // a counted reference to the shared context of this kind of link
    SSL* mSsl = nullptr;
    std::unique_ptr<CertificateInfo> mOwnCert;
    std::unique_ptr<CertificateInfo> mPeerCert;
    std::string mExpectedPeerName;
    mutable Mutex mSslMutex;
    Mutex mWriteMutex;
    int mLastReadError = 0;
    TlsRecordReader mRecordReader;  // under mSslMutex
    TlsRecordWriter mRecordWriter;  // under mSslMutex

private:
    // The ClientHello made ahead for the current session (under mSslMutex; dropped with it).
    std::string mPreparedHello;
    // The read of SslRead and SslReadRecord: through the record reader or straight SSL_read.
    int SslReadThrough(unsigned char* buf, unsigned long len, bool recordReader);
    // Whether this end checks a certificate of its peer, and whether it requires one.
    bool VerifiesPeer() const;
    bool RequiresPeerCert() const;
    // Trust anchors, session and verification mode (mSslMutex held); false frees the context.
    bool NewSession(bool loadAnchors);
    // Non-blocking descriptor and socket BIO attached to the session (mSslMutex held).
    bool AttachDescriptor();
    // Sends what waits in the record buffer, waiting for the descriptor without mSslMutex
    // (mWriteMutex held); true once nothing waits.
    bool SendWaitingRecords();
    void FreeSession();
    void LogQueuedErrors();
};
