#include "SslContextCache.h"

#include <openssl/err.h>

#include <atomic>
#include <deque>
#include <mutex>

namespace {

// A device has a handful of identities; a few more than that covers a change of identity while
// links of the old one still come and go.
constexpr size_t kMaxKept = 16;

struct Kept {
    bool server = false;
    X509* cert = nullptr;     // referenced
    EVP_PKEY* key = nullptr;  // referenced
    SSL_CTX* ctx = nullptr;   // referenced
};

std::mutex gMutex;
std::deque<Kept>& KeptContexts() {
    static auto* kept = new std::deque<Kept>();  // used by link threads that outlive static objects
    return *kept;
}
std::atomic<unsigned long> gMade{0};

void Release(Kept& k) {
    X509_free(k.cert);
    EVP_PKEY_free(k.key);
    SSL_CTX_free(k.ctx);
    k = Kept();
}

bool SameCert(const X509* a, const X509* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return a == b || X509_cmp(a, b) == 0;
}

bool SameKey(EVP_PKEY* a, EVP_PKEY* b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a == b) return true;
    const bool same = EVP_PKEY_eq(a, b) == 1;
    ERR_clear_error();
    return same;
}

// Sessions stay with the link that made them: nothing is cached, no ticket is issued (none of
// TLS 1.3's after the handshake, none of TLS 1.2's). Contexts of their own per link could never
// resume a session either; a shared one must not start to.
void NoResumption(SSL_CTX* ctx, bool server) {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (server) {
        SSL_CTX_set_num_tickets(ctx, 0);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    }
}

}  // namespace

SSL_CTX* SslContextCache::Get(bool server, const X509* ownCert, EVP_PKEY* ownKey, const Maker& make) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        for (const Kept& k : KeptContexts()) {
            if (k.server != server || !SameCert(k.cert, ownCert)) continue;
            if (!SameKey(k.key, ownKey)) break;  // the identity's key changed: a new context
            SSL_CTX_up_ref(k.ctx);
            return k.ctx;
        }
    }
    // Made outside the lock: the links of other kinds do not wait for it.
    SSL_CTX* ctx = make(server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) return nullptr;
    ++gMade;
    NoResumption(ctx, server);
    Kept made;
    made.server = server;
    X509* cert = const_cast<X509*>(ownCert);  // only its reference count changes
    if (cert != nullptr && X509_up_ref(cert) == 1) made.cert = cert;
    if (ownKey != nullptr && EVP_PKEY_up_ref(ownKey) == 1) made.key = ownKey;
    if ((ownCert != nullptr) != (made.cert != nullptr) || (ownKey != nullptr) != (made.key != nullptr)) {
        Release(made);  // not kept; the link has its reference
        return ctx;
    }
    SSL_CTX_up_ref(ctx);
    made.ctx = ctx;
    std::lock_guard<std::mutex> lock(gMutex);
    auto& kept = KeptContexts();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->server == server && SameCert(it->cert, ownCert)) {
            Release(*it);
            kept.erase(it);
            break;
        }
    }
    if (kept.size() >= kMaxKept) {
        Release(kept.front());
        kept.pop_front();
    }
    kept.push_back(made);
    return ctx;
}

unsigned long SslContextCache::Made() { return gMade.load(); }

void SslContextCache::Clear() {
    std::lock_guard<std::mutex> lock(gMutex);
    for (Kept& k : KeptContexts()) Release(k);
    KeptContexts().clear();
}
