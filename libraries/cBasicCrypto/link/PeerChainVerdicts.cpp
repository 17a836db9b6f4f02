#include "PeerChainVerdicts.h"

#include "TrustedRoots.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxKept = 64;

// What decides a check besides the time.
struct Input {
    X509_STORE* store = nullptr;
    bool server = false;
    int securityLevel = 0;
    int depth = 0;
    int mode = 0;
    unsigned long flags = 0;
    SSL_verify_cb callback = nullptr;
};

struct Kept {
    Input in;
    std::vector<X509*> sent;       // leaf first, then what the peer sent after it
    std::vector<std::string> der;  // their encodings, in the same order
    std::vector<X509*> verified;   // the chain the check built
};

std::mutex gMutex;
std::deque<Kept> gKept;
std::atomic<unsigned long> gChecked{0};
std::atomic<unsigned long> gReused{0};

void Free(Kept& k) {
    if (k.in.store != nullptr)
        X509_STORE_free(k.in.store);
    for (X509* x : k.sent)
        X509_free(x);
    for (X509* x : k.verified)
        X509_free(x);
    k.in.store = nullptr;
    k.sent.clear();
    k.der.clear();
    k.verified.clear();
}

bool SameInput(const Input& a, const Input& b) {
    return a.store == b.store && a.server == b.server && a.securityLevel == b.securityLevel && a.depth == b.depth &&
           a.mode == b.mode && a.flags == b.flags && a.callback == b.callback;
}

// The leaf and what the peer sent with it (the library gives the leaf first in that list too).
std::vector<X509*> Sent(X509_STORE_CTX* ctx) {
    std::vector<X509*> out;
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (leaf == nullptr)
        return out;
    out.push_back(leaf);
    STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(ctx);
    for (int i = 0; untrusted != nullptr && i < sk_X509_num(untrusted); ++i)
        out.push_back(sk_X509_value(untrusted, i));
    return out;
}

// The certificates' encodings. Compared as bytes: a certificate just decoded from the wire has
// none of its derived facts (digest, extensions) made yet, and comparing them as certificates
// would make them all, for each one the peer sent.
std::vector<std::string> Encodings(const std::vector<X509*>& certs) {
    std::vector<std::string> out;
    for (X509* x : certs) {
        unsigned char* der = nullptr;
        const int n = i2d_X509(x, &der);
        if (n <= 0) {
            out.clear();
            return out;
        }
        out.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
    }
    return out;
}

bool AllInTime(const std::vector<X509*>& certs) {
    for (X509* x : certs)
        if (!TrustedRoots::InItsTime(x))
            return false;
    return true;
}

}  // namespace

int PeerChainVerdicts::Verify(X509_STORE_CTX* ctx, void* /*arg*/) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
    const std::vector<X509*> sent = Sent(ctx);
    Input in;
    if (ssl != nullptr) {
        in.store = store;
        in.server = SSL_is_server(ssl) == 1;
        in.securityLevel = SSL_get_security_level(ssl);
        in.depth = SSL_get_verify_depth(ssl);
        in.mode = SSL_get_verify_mode(ssl);
        in.callback = SSL_get_verify_callback(ssl);
    }
    // A session that checks the peer's name, address or mail in the chain check is checked by
    // the library every time: those are not part of what a kept check is found by.
    X509_VERIFY_PARAM* param = ssl != nullptr ? SSL_get0_param(ssl) : nullptr;
    bool plain = param != nullptr && X509_VERIFY_PARAM_get0_host(param, 0) == nullptr &&
                 X509_VERIFY_PARAM_get0_email(param) == nullptr;
    if (plain) {
        char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
        plain = ip == nullptr;
        OPENSSL_free(ip);
        in.flags = X509_VERIFY_PARAM_get_flags(param);
    }
    const std::vector<std::string> der = Encodings(sent);
    const bool keepable =
        ssl != nullptr && plain && store != nullptr && !sent.empty() && der.size() == sent.size();
    if (keepable && AllInTime(sent)) {
        std::lock_guard<std::mutex> lock(gMutex);
        for (const Kept& k : gKept) {
            if (!SameInput(k.in, in) || k.der != der || !AllInTime(k.verified))
                continue;
            STACK_OF(X509)* chain = sk_X509_new_null();
            bool ok = chain != nullptr;
            for (X509* x : k.verified) {
                if (!ok || X509_up_ref(x) != 1) {
                    ok = false;
                    break;
                }
                if (sk_X509_push(chain, x) <= 0) {
                    X509_free(x);
                    ok = false;
                }
            }
            if (!ok) {
                sk_X509_pop_free(chain, X509_free);
                break;  // checked by the library below
            }
            X509_STORE_CTX_set0_verified_chain(ctx, chain);
            X509_STORE_CTX_set_error(ctx, X509_V_OK);
            ++gReused;
            return 1;
        }
    }
    ++gChecked;
    const int result = X509_verify_cert(ctx);
    if (result != 1 || !keepable || !AllInTime(sent))
        return result;
    Kept k;
    STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(ctx);
    if (chain == nullptr)
        return result;
    for (int i = 0; i < sk_X509_num(chain); ++i)
        k.verified.push_back(sk_X509_value(chain, i));  // the stack's references become ours
    sk_X509_free(chain);
    if (!AllInTime(k.verified) || X509_STORE_up_ref(store) != 1) {
        Free(k);
        return result;
    }
    k.in = in;
    for (X509* x : sent) {
        X509_up_ref(x);
        k.sent.push_back(x);
    }
    k.der = der;
    std::lock_guard<std::mutex> lock(gMutex);
    for (auto it = gKept.begin(); it != gKept.end(); ++it) {
        if (SameInput(it->in, k.in) && it->der == k.der) {
            Free(*it);
            gKept.erase(it);
            break;
        }
    }
    // Checks against a store that is no longer the shared one are of no further use; the
    // oldest goes when the table is full.
    for (auto it = gKept.begin(); it != gKept.end();) {
        if (it->in.store != k.in.store) {
            Free(*it);
            it = gKept.erase(it);
        } else {
            ++it;
        }
    }
    if (gKept.size() >= kMaxKept) {
        Free(gKept.front());
        gKept.pop_front();
    }
    gKept.push_back(std::move(k));
    return result;
}

unsigned long PeerChainVerdicts::Checked() { return gChecked.load(); }

unsigned long PeerChainVerdicts::Reused() { return gReused.load(); }

void PeerChainVerdicts::Clear() {
    std::lock_guard<std::mutex> lock(gMutex);
    for (Kept& k : gKept)
        Free(k);
    gKept.clear();
}
