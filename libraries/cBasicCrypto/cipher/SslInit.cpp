/*
 * Sets up OpenSSL's algorithms and error strings on the first call; later calls return after a
 * check under the shared read lock.
 */
#include "SslInit.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>


bool SslInit::sslInited = false;
RWMutex SslInit::sslInitedMutex;

void SslInit::Run()
{
    sslInitedMutex.ReadLock();
    const bool done = sslInited;
    sslInitedMutex.ReadUnlock();
    if (done)
        return;
    sslInitedMutex.WriteLock();
    // Another thread may have finished the setup between the read unlock and this write lock.
    if (sslInited) {
        sslInitedMutex.WriteUnlock();
        return;
    }
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    sslInited = true;
    sslInitedMutex.WriteUnlock();
}
