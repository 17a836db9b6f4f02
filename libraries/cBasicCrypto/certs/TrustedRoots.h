#pragma once
// The platform's trusted roots: each recognised by its name and one expected SHA-256 thumbprint.
//
// They are read from the installation's trust file (TAV_TRUST_FILE), one root a line:
//     <root name> <64 hexadecimal digits of the SHA-256 thumbprint>
// Blank lines and lines starting with "#" are skipped. The file must be a regular file owned by
// root and writable by nobody else (no group or other write bit); any other file, or one with a
// malformed line, is refused as a whole and gives no trusted root. Nothing else adds a root.
//
// Threads: any. The file path and the name table are guarded by one mutex.

#include "ThumbPrint.h"

#include <list>
#include <map>
#include <string>

#include <openssl/x509.h>

class TrustedRoots {
public:
    static constexpr size_t kThumbPrintLength = 32;
    static constexpr size_t kMaxTrustFileSize = 65536;

    // Clears the map and fills it with the roots of the trust file (empty when it is refused).
    static void GetRootThumbPrints(std::map<std::string, std::list<ThumbPrint>>& roots);
    static bool IsRootName(const std::string& name);

    // Reads a trust file; false (roots empty, reason logged) when it is refused.
    static bool ReadTrustFile(const std::string& path, std::map<std::string, std::list<ThumbPrint>>& roots);

    // Points at another trust file and forgets the roots read so far, so that the next check
    // reads it (test beds use their own roots). An empty path goes back to TAV_TRUST_FILE.
    static void SetTrustFile(const std::string& path);
    static std::string GetTrustFile();

    // A new verification store (the caller owns it) that holds only what the daemon trusts: the
    // certificates of the root file whose name and SHA-256 thumbprint the trust file pins, and
    // the registrar certificates that chain to them. Every file is read through the safe path
    // facility as root's own (no link, one name, owner root, writable by root alone); others are
    // refused with a log line. No path is handed to the TLS library. roots, when given, tells how
    // many pinned roots the store holds (-1 when the root file could not be read).
    // The trust file and each PEM file are read and parsed again only when the opened file is
    // not in the state (device, inode, size, modification and change time) it was last parsed
    // in, so that every check sees every change of them and unchanged files cost an open.

    // The registrar certificates' chains to the roots are verified once per state of the files
    // they came from and kept while every certificate involved stays within its validity period.
    //
    // The store itself is built once and shared (the caller gets a reference of its own, which it
    // frees with X509_STORE_free, and must not change the store) for as long as a build would
    // give the same: the trust file, the root folder and the registrar folder are watched
    // (PathWatch) from before they are read, and any change on the way to them or in them, a
    // change of the current home's store folders or of the trust file's path, or the moment any
    // certificate that decided the store's contents leaves its validity period, makes the next
    // call build it again. Where the paths cannot be watched, every call builds its own.
    static X509_STORE* NewAnchorStore(int* roots = nullptr);

    // How many calls of NewAnchorStore were given the kept store, for tests.
    static unsigned long SharedStoreHits();

    // How many times a trust or PEM file was read and parsed, for tests.
    static unsigned long FilesParsed();
    // How many times the registrar certificates were verified against the roots, for tests.
    static unsigned long RegistrarChainChecks();

    // Whether x is within its validity period now, as the chain check judges it.
    static bool InItsTime(X509* x);
};
