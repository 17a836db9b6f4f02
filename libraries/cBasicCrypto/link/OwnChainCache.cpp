#include "OwnChainCache.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

namespace {

// A device presents a handful of identities; a few more covers a change of identity while links
// of the old one still start.
constexpr size_t kMaxKept = 8;

long long Epoch(const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1)
        return -1;
    return static_cast<long long>(timegm(&tm));
}

struct Kept {
    X509* own = nullptr;             // referenced
    std::vector<X509*> anchors;      // the store's certificates, sorted by address; referenced
    STACK_OF(X509)* chain = nullptr;  // the certificates after own, in the order sent; referenced
    long long stableUntil = 0;        // the first moment a certificate involved enters or leaves its period
};

std::mutex gMutex;
std::deque<Kept>& KeptChains() {
    static auto* kept = new std::deque<Kept>();  // used by link threads that outlive static objects
    return *kept;
}
std::atomic<unsigned long> gBuilt{0};

void Release(Kept& k) {
    X509_free(k.own);
    for (X509* x : k.anchors)
        X509_free(x);
    sk_X509_pop_free(k.chain, X509_free);
    k = Kept();
}

// The certificates of the store, sorted by address: the identity of the parses it was filled from.
std::vector<X509*> StoreCerts(X509_STORE* store) {
    std::vector<X509*> out;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
            out.push_back(x);
    std::sort(out.begin(), out.end());
    return out;
}

// The first moment after now at which one of the certificates enters or leaves its validity
// period; now or earlier when a date cannot be read.
long long StableUntil(X509* own, const std::vector<X509*>& anchors, long long now) {
    long long until = std::numeric_limits<long long>::max();
    auto take = [&](X509* x) {
        const long long from = Epoch(X509_get0_notBefore(x));
        const long long to = Epoch(X509_get0_notAfter(x));
        if (from < 0 || to < 0) {
            until = now;
            return;
        }
        if (from > now)
            until = std::min(until, from);
        if (to > now)
            until = std::min(until, to);
    };
    take(own);
    for (X509* x : anchors)
        take(x);
    return until;
}

}  // namespace

bool OwnChainCache::SetChain(SSL* ssl, X509* own, X509_STORE* store) {
    if (ssl == nullptr || own == nullptr || store == nullptr)
        return false;
    const std::vector<X509*> anchors = StoreCerts(store);
    const long long now = static_cast<long long>(std::time(nullptr));
    {
        std::lock_guard<std::mutex> lock(gMutex);
        auto& kept = KeptChains();
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (X509_cmp(it->own, own) != 0)
                continue;
            if (it->anchors == anchors && now < it->stableUntil) {
                const bool set = SSL_set1_chain(ssl, it->chain) == 1;
                ERR_clear_error();
                return set;
            }
            Release(*it);  // made from other files or at another time: built again below
            kept.erase(it);
            break;
        }
    }
    // The library's own way: verification against the store, whose chain is sent whole.
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (ctx == nullptr) {
        ERR_clear_error();
        return false;
    }
    bool verified = false;
    if (X509_STORE_CTX_init(ctx, store, own, nullptr) == 1) {
        ++gBuilt;
        verified = X509_verify_cert(ctx) == 1;
    }
    STACK_OF(X509)* found = verified ? X509_STORE_CTX_get1_chain(ctx) : nullptr;
    X509_STORE_CTX_free(ctx);
    ERR_clear_error();
    if (found == nullptr || sk_X509_num(found) < 1 || X509_cmp(sk_X509_value(found, 0), own) != 0) {
        sk_X509_pop_free(found, X509_free);
        return false;
    }
    X509_free(sk_X509_shift(found));  // the own certificate goes first anyway
    const bool set = SSL_set1_chain(ssl, found) == 1;
    ERR_clear_error();
    const long long until = StableUntil(own, anchors, now);
    if (!set || until <= now) {
        sk_X509_pop_free(found, X509_free);
        return set;
    }
    Kept made;
    made.chain = found;
    made.stableUntil = until;
    X509_up_ref(own);
    made.own = own;
    for (X509* x : anchors) {
        X509_up_ref(x);
        made.anchors.push_back(x);
    }
    std::lock_guard<std::mutex> lock(gMutex);
    auto& kept = KeptChains();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (X509_cmp(it->own, own) == 0) {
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
    return true;
}

unsigned long OwnChainCache::Built() { return gBuilt.load(); }

void OwnChainCache::Clear() {
    std::lock_guard<std::mutex> lock(gMutex);
    for (Kept& k : KeptChains())
        Release(k);
    KeptChains().clear();
}
