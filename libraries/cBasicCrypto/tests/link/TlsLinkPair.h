#pragma once
// A secure link's client end and a plain OpenSSL server of this process, their TLS 1.3
// handshake done over a non-blocking socketpair. The client's socket BIO goes through the
// link's record reader and, when asked, its record writer; each test then turns one of the
// server's directions to a memory BIO of its own.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "KeyTestUtil.h"
#include "TlsRecordReader.h"
#include "TlsRecordWriter.h"

namespace tlspair {

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

class TlsLinkPair {
public:
    TlsLinkPair(const std::string& dir, const std::string& serverName, bool throughWriter) {
        keytest::Pki pki(dir);
        const std::string cert = pki.Cert("srv", serverName, 1);
        mServerCtx.reset(SSL_CTX_new(TLS_server_method()));
        mClientCtx.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_min_proto_version(mServerCtx.get(), TLS1_3_VERSION);
        SSL_CTX_set_num_tickets(mServerCtx.get(), 0);
        ok = SSL_CTX_use_certificate_file(mServerCtx.get(), cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
             SSL_CTX_use_PrivateKey_file(mServerCtx.get(), pki.Path("srv.key").c_str(), SSL_FILETYPE_PEM) == 1 &&
             ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
        if (!ok) return;
        for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        server.reset(SSL_new(mServerCtx.get()));
        client.reset(SSL_new(mClientCtx.get()));
        SSL_set_fd(server.get(), fds[1]);
        BIO* bio = TlsRecordReader::NewSocketBio(fds[0], &reader, throughWriter ? &writer : nullptr);
        SSL_set_bio(client.get(), bio, bio);
        SSL_set_connect_state(client.get());
        SSL_set_accept_state(server.get());
        bool clientDone = false, serverDone = false;
        for (int i = 0; i < 1000 && !(clientDone && serverDone); ++i) {
            if (!clientDone) clientDone = SSL_do_handshake(client.get()) == 1;
            if (!serverDone) serverDone = SSL_do_handshake(server.get()) == 1;
        }
        ok = clientDone && serverDone;
    }
    ~TlsLinkPair() {
        client.reset();
        server.reset();
        for (int fd : fds)
            if (fd != -1) ::close(fd);
    }
    TlsLinkPair(const TlsLinkPair&) = delete;
    TlsLinkPair& operator=(const TlsLinkPair&) = delete;

    bool ok = false;
    int fds[2] = {-1, -1};
    TlsRecordReader reader;
    TlsRecordWriter writer;
    std::unique_ptr<SSL, SslFree> client, server;

private:
    std::unique_ptr<SSL_CTX, SslFree> mServerCtx, mClientCtx;
};

}  // namespace tlspair
