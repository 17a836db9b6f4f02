#pragma once
// One-time initialisation of the TLS library for the whole process. Every digest operation and
// every certificate record runs it first; CertificateInfo::SslInit forwards here.

#include "RWMutex.h"

class SslInit {
public:
    // Initialises OpenSSL once (all ciphers and digests, the SSL library, its error strings).
    // Safe from any thread; after the first call it only takes a shared lock.
    static void Run();

    static bool sslInited;
    static RWMutex sslInitedMutex;
};
