#include "OsSslSocket.h"
#include "TrustedRoots.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "BaseOsUtils.h"
#include "CertStore.h"
#include "CertificateInfo.h"
#include "DomainName.h"
#include "IPAddr.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OwnChainCache.h"
#include "PeerChainVerdicts.h"
#include "RegistryCalls.h"
#include "SslContextCache.h"
#include "TimeClass.h"
#include "TlsRecordReader.h"

namespace {

// TLS 1.2 suites of every secure link: forward-secret (ECDHE) AEAD only, for ECDSA and RSA
// identities. No static-RSA key exchange, no CBC, no SHA-1 MAC, whatever the library's defaults.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";

// The link whose records this thread gathers (OsSslSocket::BeginGatheredWrites).
thread_local const OsSslSocket* tGathering = nullptr;

// Waits for the descriptor (readable or writable) without holding any lock; true when ready.
bool WaitReady(int fd, bool read, unsigned int ms) {
    const int r = read ? BaseOsUtils::OkToRead(fd, ms) : BaseOsUtils::OkToWrite(fd, ms);
    return r > 0;
}

std::atomic<unsigned long> gHellosSentAhead{0};

}  // namespace

OsSslSocket::OsSslSocket(bool isServer, int usageFlags)
    : Socket(isServer), mUsageFlags(usageFlags), mIsServer((usageFlags & kFlagServer) != 0 ? 1 : 0) {}

OsSslSocket::~OsSslSocket() {
    mPeerCert.reset();
    mOwnCert.reset();
    MutexLocker lock(&mSslMutex);
    FreeSession();
    if (mCtx != nullptr) {
        SSL_CTX_free(mCtx);
        mCtx = nullptr;
    }
}

std::string OsSslSocket::GetMyClassName() const { return "OsSslSocket"; }

std::string OsSslSocket::GetSslError(int code) {
    switch (code) {
        case SSL_ERROR_NONE: return "Error none";
        case SSL_ERROR_SSL: return "SSL library error.";
        case SSL_ERROR_WANT_READ: return "Want read, read more data needed.";
        case SSL_ERROR_WANT_WRITE: return "Want write, write more data needed.";
        case SSL_ERROR_WANT_X509_LOOKUP: return "Operation did not complete, call function again.";
        case SSL_ERROR_SYSCALL: return "I/O error occurred.";
        case SSL_ERROR_ZERO_RETURN: return "Connection closed.";
        case SSL_ERROR_WANT_CONNECT: return "Connect did not complete, call connect again.";
        case SSL_ERROR_WANT_ACCEPT: return "Accept did not complete, call accept again.";
        default: return "Unknown error.";
    }
}

void OsSslSocket::DropSession() {
    MutexLocker lock(&mSslMutex);
    FreeSession();
}

bool OsSslSocket::HasSession() const {
    MutexLocker lock(&mSslMutex);
    return mSsl != nullptr;
}

int OsSslSocket::SslPending() const {
    MutexLocker lock(&mSslMutex);
    return mSsl == nullptr ? 0 : SSL_pending(mSsl);
}

std::string OsSslSocket::GetProtocolVersion() {
    MutexLocker lock(&mSslMutex);
    if (mSsl == nullptr) return "NOT-CONNECTED";
    return SSL_get_version(mSsl);
}

bool OsSslSocket::SaveCert(CertificateInfo* c) {
    if (c == nullptr) return false;
    logger.Write(Log::DEBUG2, "Saving cert to peer cert store: %s\n", c->GetCommonName().c_str());
    return c->SaveToStore(false);
}

bool OsSslSocket::IsValidCert(CertificateInfo* c) {
    if (c == nullptr || c->GetX509() == nullptr) return false;
    int err = 0;
    return c->IsValidTavoriaCert(err, true);
}

bool OsSslSocket::IsValidCert(CertificateInfo* c, const std::string& name) {
    if (!IsValidCert(c)) return false;
    return DomainName(c->GetCommonName()) == DomainName(name);
}

bool OsSslSocket::GetRemoteCertificate(CertificateInfo& out) const {
    MutexLocker lock(&mSslMutex);
    if (!mPeerCert) return false;
    out = *mPeerCert;
    return true;
}

bool OsSslSocket::VerifiesPeer() const {
    // A TLS server always presents a certificate, so a client always checks it.
    if ((mUsageFlags & kFlagServer) == 0) return true;
    return (mUsageFlags & kFlagClientNoCert) == 0;
}

bool OsSslSocket::RequiresPeerCert() const {
    return (mUsageFlags & (kFlagServer | kFlagClientNoCert)) == kFlagServer || (mUsageFlags & kFlagServer) == 0;
}

void OsSslSocket::FreeSession() {
    mPreparedHello.clear();
    if (mSsl != nullptr) {
        SSL_free(mSsl);
        mSsl = nullptr;
    }
    // Nothing more goes to the descriptor, whose number may soon belong to another socket.
    mRecordWriter.Reset();
}

void OsSslSocket::LogQueuedErrors() {
    unsigned long e = 0;
    char text[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, text, sizeof text);
        logger.Write(Log::ERR, "SSL error: %s", text);
    }
}

bool OsSslSocket::NewSession(bool loadAnchors) {
    FreeSession();
    mSsl = SSL_new(mCtx);
    if (mSsl == nullptr) {
        SSL_CTX_free(mCtx);
        mCtx = nullptr;
        ERR_clear_error();
        return false;
    }
    if (loadAnchors) {
        // The anchors come from bytes read as root's own files and checked against the pinned
        // roots, never from a path the TLS library would open (and follow links in) itself.
        // They are set on the session: the context is shared by many links (SslContextCache)
        // and its own store stays empty. The store is the one every link shares while its files
        // stay as they were (TrustedRoots::NewAnchorStore); nothing here changes it. The same
        // store both verifies the peer and completes the chain this end presents.
        if (X509_STORE* store = TrustedRoots::NewAnchorStore()) {
            SSL_set1_verify_cert_store(mSsl, store);
            SSL_set1_chain_cert_store(mSsl, store);
            // The chain sent with the own certificate, as the library would build it from this
            // store in the handshake, without building it again for every link.
            if (X509* own = SSL_get_certificate(mSsl)) OwnChainCache::SetChain(mSsl, own, store);
            X509_STORE_free(store);
        } else {
            logger.Write(Log::ERR, "OsSslSocket: trust anchors could not be loaded from %s",
                         CertStore::GetRootCertsPath().c_str());
        }
        ERR_clear_error();
    }
    SSL_set_mode(mSsl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (VerifiesPeer()) {
        const int mode = SSL_VERIFY_PEER | (RequiresPeerCert() ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
        SSL_set_verify(mSsl, mode, &CertificateInfo::VerifyCertCallback);
    }
    return true;
}

bool OsSslSocket::SslInitContext() {
    CertificateInfo::SslInit();
    MutexLocker lock(&mSslMutex);
    FreeSession();
    if (mCtx != nullptr) {
        SSL_CTX_free(mCtx);
        mCtx = nullptr;
    }
    mUsageFlags |= (mUsageFlags & kFlagClient) != 0 ? kFlagClientNoCert : kFlagServerNoCert;
    mCtx = SslContextCache::Get(mIsServer != 0, nullptr, nullptr, [](const SSL_METHOD* method) -> SSL_CTX* {
        SSL_CTX* ctx = SSL_CTX_new(method);
        if (ctx == nullptr) {
            ERR_clear_error();
            return nullptr;
        }
        SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_COMPRESSION);
        // The peer's chain, as the library checks it, answered again for the same chain.
        SSL_CTX_set_cert_verify_callback(ctx, &PeerChainVerdicts::Verify, nullptr);
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx, kTls12Ciphers);
        SSL_CTX_set_ciphersuites(ctx, kTls13Suites);
        return ctx;
    });
    if (mCtx == nullptr) return false;
    return NewSession(true);
}

bool OsSslSocket::SslInitContext(const std::string& name, unsigned certId) {
    CertificateInfo::SslInit();
    auto own = std::make_unique<CertificateInfo>(name, certId, CertStore::kMyStore, false, true);
    if (!IsValidCert(own.get())) {
        logger.Write(Log::ERR, " SslInitContext %s not a valid Cert", name.c_str());
        return false;
    }
    std::error_code ec;
    if (!std::filesystem::exists(CertStore::GetRootCertsPath(), ec)) {
        // The registry's roots; the context is built whatever the fetch gives.
        const std::string registry = RegistryCalls::Current().GetRegistrarRegistry(own->GetRegistrar());
        RegistryCalls::Current().GetRegistrarCerts(registry, CertificateInfo::kRootRegistrarName);
    }
    // The identity's key as it is now: a kept context serves only the same certificate and key.
    EVP_PKEY* key = own->GetPrivateKey();
    MutexLocker lock(&mSslMutex);
    mOwnCert = std::move(own);
    FreeSession();
    if (mCtx != nullptr) {
        SSL_CTX_free(mCtx);
        mCtx = nullptr;
    }
    CertificateInfo* cert = mOwnCert.get();
    if (key == nullptr) {  // asked once: a missing key is handled (and logged) by the store
        logger.Write(Log::ERR, "CertificateInfo::InitializeSslCtx: Private key not found for cert %s\n",
                     cert->GetCommonName().c_str());
        return false;
    }
    mCtx = SslContextCache::Get(mIsServer != 0, cert->GetX509(), key, [cert](const SSL_METHOD* method) -> SSL_CTX* {
        SSL_CTX* ctx = SSL_CTX_new(method);
        if (ctx == nullptr) {
            ERR_clear_error();
            return nullptr;
        }
        if (!cert->InitializeSslCtx(ctx)) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
        SSL_CTX_set_options(ctx, SSL_OP_ALL);
        // The peer's chain, as the library checks it, answered again for the same chain.
        SSL_CTX_set_cert_verify_callback(ctx, &PeerChainVerdicts::Verify, nullptr);
        // TLS 1.3 as the library gives it; TLS 1.2 at least, with the forward-secret AEAD suites only.
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
            logger.Write(Log::ERR, "OsSslSocket: the TLS 1.2 suites could not be set");
            SSL_CTX_free(ctx);
            ERR_clear_error();
            return nullptr;
        }
        return ctx;
    });
    EVP_PKEY_free(key);
    if (mCtx == nullptr) return false;
    return NewSession(true);
}

bool OsSslSocket::AttachDescriptor() {
    const int fd = tcpSockfd.load();
    if (fd < 0) return false;
    const int fl = ::fcntl(fd, F_GETFL, 0);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    BIO* bio = TlsRecordReader::NewSocketBio(fd, &mRecordReader, &mRecordWriter);
    if (bio == nullptr) {
        logger.Write(Log::ERR, "BIO_new_socket failed.");
        ERR_clear_error();
        return false;
    }
    SSL_set_bio(mSsl, bio, bio);
    return true;
}

bool OsSslSocket::PrepareClientHello() {
    MutexLocker lock(&mSslMutex);
    mPreparedHello.clear();
    // Only a client session whose handshake has not begun.
    if (mSsl == nullptr || (mUsageFlags & kFlagServer) != 0 || SSL_in_before(mSsl) != 1) return false;
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (in == nullptr || out == nullptr) {
        BIO_free(in);
        BIO_free(out);
        ERR_clear_error();
        return false;
    }
    SSL_set_bio(mSsl, in, out);  // the session owns both from here
    SSL_set_connect_state(mSsl);
    ERR_clear_error();
    const int result = SSL_connect(mSsl);
    const int error = SSL_get_error(mSsl, result);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    if (result != 1 && error == SSL_ERROR_WANT_READ && length > 0 && data != nullptr) {
        mPreparedHello.assign(data, static_cast<size_t>(length));
        return true;
    }
    // A session that went further, or failed, cannot be handed on: a fresh one of the same
    // context takes its place, and SslConnect makes its ClientHello itself.
    ERR_clear_error();
    NewSession(true);
    return false;
}

unsigned long OsSslSocket::HellosSentAhead() { return gHellosSentAhead.load(); }

bool OsSslSocket::SslConnect(const std::string& peerName) {
    std::string hello;
    {
        MutexLocker lock(&mSslMutex);
        if (mSsl == nullptr) {
            logger.Write(Log::INFO, "Error: SslConnect attempted to read with ssl == NULL\n");
            return false;
        }
        mExpectedPeerName = peerName;
        // The descriptor's BIO takes the place of the memory BIOs a ClientHello made ahead was
        // written to; the handshake goes on from where that left it.
        hello.swap(mPreparedHello);
        if (!AttachDescriptor()) return false;
        if (hello.empty()) SSL_set_connect_state(mSsl);
    }
    if (!hello.empty()) {
        // The socket's own raw send: all of it, waiting while the descriptor is full.
        if (!SendTcpRaw(hello.data(), hello.size())) {
            logger.Write(Log::ERR, "SslConnect: the ClientHello could not be sent");
            MutexLocker lock(&mSslMutex);
            FreeSession();
            return false;
        }
        ++gHellosSentAhead;
    }
    const int fd = tcpSockfd.load();
    int result = 0;
    int error = SSL_ERROR_NONE;
    for (;;) {
        {
            MutexLocker lock(&mSslMutex);
            if (mSsl == nullptr) {  // the link was closed meanwhile
                result = -1;
                error = SSL_ERROR_SSL;
                break;
            }
            ERR_clear_error();
            result = SSL_connect(mSsl);
            error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(mSsl, result);
        }
        if (result == 1) break;
        const TimeClass waitStart(0);
        if (error == SSL_ERROR_WANT_READ) {
            if (!WaitReady(fd, true, kSslWaitMs)) {
                logger.Write(Log::ERR, "OsSslSocket::SslConnect wanting more data, waiting %d msec: [Wait timed out]",
                             static_cast<int>(kSslWaitMs));
                break;
            }
            logger.Write(Log::DEBUG1, "OsSslSocket::SslConnect wanting more data, waited %d msec: [Trying to read again]",
                         static_cast<int>(waitStart.GetElapsedMSecs()));
        } else if (error == SSL_ERROR_WANT_WRITE) {
            if (!WaitReady(fd, false, kSslWaitMs)) break;
        } else {
            break;
        }
    }
    MutexLocker lock(&mSslMutex);
    if (result != 1 || mSsl == nullptr) {
        if (result >= 0)
            logger.Write(Log::ERR, "OsSslSocket::SslConnect wanting more data, waited %d msecs",
                         static_cast<int>(kSslWaitMs));
        else if (error == SSL_ERROR_WANT_READ)
            logger.Write(Log::ERR, "OsSslSocket::SslConnect wanting more data, TIMED OUT after %d msecs",
                         static_cast<int>(kSslWaitMs));
        logger.Write(Log::ERR, "SslConnect: SSL_connect failed, error: %s", GetSslError(error).c_str());
        LogQueuedErrors();
        FreeSession();
        return false;
    }
    logger.Write(Log::STATUS, "OsSslSocket::SslConnect(%p): %s doing RemoteAuthentication - %d ms",
                 static_cast<void*>(this), GetLocalName().c_str(), static_cast<int>(mConnectTime.GetElapsedMSecs()));
    if (VerifiesPeer()) {
        X509* x509 = SSL_get1_peer_certificate(mSsl);
        if (x509 == nullptr) {
            FreeSession();
            return false;
        }
        mPeerCert = std::make_unique<CertificateInfo>(x509, CertStore::kPeersStore);
        X509_free(x509);
        if (!IsValidCert(mPeerCert.get(), mExpectedPeerName)) {
            logger.Write(Log::ERR, "OsSslSocket::SslConnect: certificate of %s refused, expected %s",
                         mPeerCert->GetCommonName().c_str(), mExpectedPeerName.c_str());
            mPeerCert.reset();
            FreeSession();
            return false;
        }
        SaveCert(mPeerCert.get());
    }
    mTcpBytesWritten = 0;
    mTcpBytesRead = 0;
    return true;
}

bool OsSslSocket::SslAccept() {
    {
        sockaddr* peer = nullptr;
        if (!GetPeer(peer) || peer == nullptr) {
            std::free(peer);
            logger.Write(Log::ERR, "OsSslSocket::SslAccept could not GetPeer for the socket - rejecting");
            return false;
        }
        logger.Write(Log::STATUS, "SslAccept from %s\n", tav::IPAddr(peer).GetStr().c_str());
        std::free(peer);
    }
    {
        MutexLocker lock(&mSslMutex);
        if (mSsl == nullptr || !AttachDescriptor()) return false;
        SSL_set_accept_state(mSsl);
    }
    const int fd = tcpSockfd.load();
    int result = 0;
    int error = SSL_ERROR_NONE;
    for (;;) {
        {
            MutexLocker lock(&mSslMutex);
            if (mSsl == nullptr) {  // the link was closed meanwhile
                result = -1;
                error = SSL_ERROR_SSL;
                break;
            }
            ERR_clear_error();
            result = SSL_accept(mSsl);
            error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(mSsl, result);
        }
        if (result == 1) break;
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!WaitReady(fd, error == SSL_ERROR_WANT_READ, kSslWaitMs)) break;
            continue;
        }
        break;
    }
    MutexLocker lock(&mSslMutex);
    if (result != 1 || mSsl == nullptr) {
        logger.Write(Log::ERR, "SSL accept failed, error: %s\n", GetSslError(error).c_str());
        LogQueuedErrors();
        FreeSession();
        return false;
    }
    if (VerifiesPeer()) {
        X509* x509 = SSL_get1_peer_certificate(mSsl);
        if (x509 == nullptr) {
            if (RequiresPeerCert()) {
                FreeSession();
                return false;
            }
        } else {
            mPeerCert = std::make_unique<CertificateInfo>(x509, true);
            X509_free(x509);
            if (!IsValidCert(mPeerCert.get())) {
                logger.Write(Log::ERR, "OsSslSocket::SslAccept: certificate of %s refused",
                             mPeerCert->GetCommonName().c_str());
                mPeerCert.reset();
                FreeSession();
                return false;
            }
            SaveCert(mPeerCert.get());
        }
    }
    mTcpBytesWritten = 0;
    mTcpBytesRead = 0;
    return true;
}

int OsSslSocket::SslRead(unsigned char* buf, unsigned long len) { return SslReadThrough(buf, len, false); }

int OsSslSocket::SslReadRecord(unsigned char* buf, unsigned long len) { return SslReadThrough(buf, len, true); }

int OsSslSocket::SslReadThrough(unsigned char* buf, unsigned long len, bool recordReader) {
    MutexLocker lock(&mSslMutex);
    if (mSsl == nullptr) {
        logger.Write(Log::INFO, "Error: SslRead attempted to read with ssl == NULL\n");
        mLastReadError = SSL_ERROR_SSL;
        return -1;
    }
    ERR_clear_error();
    const int room = static_cast<int>(std::min<unsigned long>(len, 0x7fffffff));
    const int r = recordReader ? mRecordReader.Read(mSsl, buf, room) : SSL_read(mSsl, buf, room);
    mLastReadError = r > 0 ? SSL_ERROR_NONE : SSL_get_error(mSsl, r);
    if (r <= 0) ERR_clear_error();
    return r;
}

bool OsSslSocket::SslWrite(const unsigned char* data, unsigned long len) {
    MutexLocker writer(&mWriteMutex);
    const bool gather = tGathering == this;
    int fd = -1;
    {
        MutexLocker lock(&mSslMutex);
        if (mSsl == nullptr) {
            logger.Write(Log::INFO, "Error: SslWrite attempted to write with ssl == NULL\n");
            return false;
        }
        fd = SSL_get_fd(mSsl);
    }
    unsigned long written = 0;
    bool waiting = false;  // records wait in the buffer after this write
    while (written < len) {
        int r = 0;
        int error = SSL_ERROR_NONE;
        {
            MutexLocker lock(&mSslMutex);
            if (mSsl == nullptr) break;
            ERR_clear_error();
            const unsigned long rest = std::min<unsigned long>(len - written, 0x7fffffff);
            mRecordWriter.SetGathering(gather);
            r = SSL_write(mSsl, data + written, static_cast<int>(rest));
            mRecordWriter.SetGathering(false);
            if (r <= 0) {
                error = SSL_get_error(mSsl, r);
                ERR_clear_error();
            }
            waiting = mRecordWriter.Waiting() != 0;
        }
        if (r > 0) {
            written += static_cast<unsigned long>(r);
            continue;
        }
        // The waits run without the TLS mutex, so the reading side goes on meanwhile.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (WaitReady(fd, error == SSL_ERROR_WANT_READ, kSslWaitMs)) continue;
        }
        break;
    }
    IncrementTcpBytesWritten(written);
    if (written != len) return false;
    // Outside a gathering nothing stays behind: what waited (records of a gathering of another
    // thread, then this write's own) leaves before the write returns.
    return gather || !waiting || SendWaitingRecords();
}

bool OsSslSocket::SendWaitingRecords() {
    for (;;) {
        int fd = -1;
        TlsRecordWriter::SendResult result = TlsRecordWriter::SendResult::kDone;
        {
            MutexLocker lock(&mSslMutex);
            if (mSsl == nullptr) return false;  // closed meanwhile: what waited is gone
            fd = SSL_get_fd(mSsl);
            result = mRecordWriter.Send(fd);
        }
        if (result == TlsRecordWriter::SendResult::kDone) return true;
        if (result == TlsRecordWriter::SendResult::kFailed) return false;
        if (!WaitReady(fd, false, kSslWaitMs)) return false;
    }
}

void OsSslSocket::BeginGatheredWrites() { tGathering = this; }

bool OsSslSocket::EndGatheredWrites() {
    if (tGathering == this) tGathering = nullptr;
    MutexLocker writer(&mWriteMutex);
    std::size_t waiting = 0;
    {
        MutexLocker lock(&mSslMutex);
        waiting = mRecordWriter.Waiting();
    }
    if (waiting == 0 || SendWaitingRecords()) return true;
    logger.Write(Log::WARNING, "SslWrite error on %lu bytes.", static_cast<unsigned long>(waiting));
    return false;
}

std::size_t OsSslSocket::GatheredBytes() const {
    MutexLocker lock(&mSslMutex);
    return mRecordWriter.Waiting();
}

std::size_t OsSslSocket::TcpSends() const {
    MutexLocker lock(&mSslMutex);
    return mRecordWriter.Sends();
}
