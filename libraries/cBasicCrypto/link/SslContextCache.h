#pragma once
// The TLS contexts of the secure links, one per kind of link end, shared by every link of that
// kind. Making a context (the library's method and provider look-ups, the suites, the own
// certificate and its key with their match check) costs far more than a link's own session, and
// a device dials and accepts its links with the same few identities.
//
// A kind is the end (server or client method) and the own identity: the certificate and the
// private key that were installed in the context, or none. A context is handed out again only
// for a request whose certificate is the same certificate (same bytes) and whose key is the same
// key; any other request makes a new context, which replaces the kept one of that end and
// certificate. So a replaced certificate or key is in the context of the very next link.
//
// What a kept context holds is only what every link of its kind shares: method, options, suites,
// own certificate and key. Everything a link decides with is per link, on its session: the trust
// anchors (read afresh for each session, OsSslSocket::NewSession), the verification mode and
// callback. A context keeps no sessions and issues no session tickets, so no link can take up
// a session of another: every link runs a full handshake with every check, as with contexts of
// its own.
//
// Thread-safe; a context is handed out as a counted reference, which the link frees
// (SSL_CTX_free) when it is done with it, so a context replaced meanwhile lives on for the
// links that use it.

#include <openssl/ssl.h>

#include <functional>

class SslContextCache {
public:
    // Makes a new context: the method is the caller's, the rest of the kind is installed by it.
    // Null when the context cannot be made (the maker has logged why).
    using Maker = std::function<SSL_CTX*(const SSL_METHOD* method)>;

    // A counted reference to the context of this kind: the kept one, or a new one from make
    // (kept for the next link when made). ownCert and ownKey are both null for a context
    // without an own certificate; they are only compared and referenced, never changed.
    static SSL_CTX* Get(bool server, const X509* ownCert, EVP_PKEY* ownKey, const Maker& make);

    // How many contexts Get has made so far, for tests.
    static unsigned long Made();
    // Forgets the kept contexts (links using one keep it until they free it), for tests.
    static void Clear();
};
