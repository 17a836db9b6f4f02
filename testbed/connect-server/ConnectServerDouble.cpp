#include "ConnectServerDouble.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace {

std::string JsonText(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Hex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string PeerName(SSL* ssl) {
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (peer == nullptr)
        return "";
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    X509_free(peer);
    return cn;
}

}  // namespace

ConnectServerDouble::ConnectServerDouble(const std::string& pkiDir, const std::string& stateDir, int port)
    : mPki(pkiDir), mState(stateDir), mPort(port) {}

ConnectServerDouble::~ConnectServerDouble() {
    if (mListen >= 0)
        close(mListen);
    SSL_CTX_free(mCtx);
}

bool ConnectServerDouble::Listen() {
    mCtx = SSL_CTX_new(TLS_server_method());
    if (mCtx == nullptr || SSL_CTX_set_min_proto_version(mCtx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_file(mCtx, (mPki + "/connect.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(mCtx, (mPki + "/connect.key").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(mCtx, (mPki + "/platform-ca.pem").c_str(), nullptr) != 1) {
        ERR_print_errors_fp(stderr);
        return false;
    }
    // The chain the server sends: its signer and the registrar root.
    for (const char* n : {"/signer.pem", "/regroot.pem"}) {
        FILE* f = std::fopen((mPki + n).c_str(), "r");
        X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
        if (f)
            std::fclose(f);
        if (x == nullptr || SSL_CTX_add_extra_chain_cert(mCtx, x) != 1) {
            X509_free(x);
            ERR_print_errors_fp(stderr);
            return false;
        }
    }
    // A client without a certificate of the platform chain is refused in the handshake.
    SSL_CTX_set_verify(mCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

    mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(mPort));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (mListen < 0 || bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(mListen, 64) != 0) {
        std::perror("connect-server double: listen");
        return false;
    }
    std::ofstream(mState + "/ready") << getpid() << "\n";
    return true;
}

void ConnectServerDouble::Run() {
    for (;;) {
        const int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::thread([this, fd] { Serve(fd); }).detach();
    }
}

void ConnectServerDouble::Serve(int fd) {
    SSL* ssl = SSL_new(mCtx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        const unsigned long err = ERR_peek_last_error();
        char text[256] = {0};
        ERR_error_string_n(err, text, sizeof text);
        ERR_clear_error();
        Record("{\"time\": " + std::to_string(NowMs()) + ", \"event\": \"refused\", \"reason\": " + JsonText(text) + "}");
    } else {
        const std::string peer = PeerName(ssl);
        Record("{\"time\": " + std::to_string(NowMs()) + ", \"event\": \"connected\", \"peer\": " + JsonText(peer) +
               ", \"version\": " + JsonText(SSL_get_version(ssl)) + "}");
        unsigned char buf[16384];
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
            Record("{\"time\": " + std::to_string(NowMs()) + ", \"event\": \"bytes\", \"peer\": " + JsonText(peer) +
                   ", \"length\": " + std::to_string(n) + ", \"hex\": \"" + Hex(buf, static_cast<size_t>(n)) + "\"}");
        Record("{\"time\": " + std::to_string(NowMs()) + ", \"event\": \"closed\", \"peer\": " + JsonText(peer) + "}");
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
}

void ConnectServerDouble::Record(const std::string& jsonLine) {
    std::lock_guard<std::mutex> lock(mRecordMutex);
    std::ofstream(mState + "/connections.jsonl", std::ios::app) << jsonLine << "\n";
}
