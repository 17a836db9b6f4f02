#pragma once
// The connect-server double, first form: a TLS server that presents the test PKI's connect-server
// certificate, requires a client certificate of the platform chain, and records every connection
// and every byte it receives as JSON lines. Test code only.
//
// The protocol part (ClientConnect and its acknowledgement, keep-alives, SslCommand, account
// updates, relay lists) comes once the platform's secure-link socket and message classes exist;
// until then the double speaks plain OpenSSL and records raw bytes.
//
// Threads: Run() accepts on the calling thread; each connection has a thread of its own. The
// record file is written under one mutex.

#include <openssl/ssl.h>

#include <mutex>
#include <string>

class ConnectServerDouble {
public:
    // pkiDir: a test PKI (testbed/pki/make-pki); stateDir: where "connections.jsonl" and "ready" go.
    ConnectServerDouble(const std::string& pkiDir, const std::string& stateDir, int port);
    ~ConnectServerDouble();
    ConnectServerDouble(const ConnectServerDouble&) = delete;
    ConnectServerDouble& operator=(const ConnectServerDouble&) = delete;

    // Sets up TLS and listens; false (reason on stderr) when it cannot.
    bool Listen();
    // Accepts connections until the process ends.
    void Run();

private:
    void Serve(int fd);
    void Record(const std::string& jsonLine);

    std::string mPki;
    std::string mState;
    int mPort;
    int mListen = -1;
    SSL_CTX* mCtx = nullptr;
    std::mutex mRecordMutex;
};
