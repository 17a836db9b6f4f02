/*
 * Initialises OpenSSL once per process, with later callers passing under a shared lock alone.
 */
#include "Openssl/SslInit.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <mutex>

bool SslInit::sslInited = false;
std::shared_mutex SslInit::sslInitedMutex;

void SslInit::Run()
{
    {
        std::shared_lock reader(sslInitedMutex);
        if (sslInited)
            return;
    }
    std::unique_lock writer(sslInitedMutex);
    // Another thread may have done the work between the release of the shared lock and this one.
    if (sslInited)
        return;
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    sslInited = true;
}
