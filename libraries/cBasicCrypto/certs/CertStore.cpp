/*
 * Keeps certificates and private keys in folders under the user's home directory, with the
 * certificates also held in memory by store and common name. InitStores loads the store folders
 * once; lookups then hand out references to the certificates in memory, while saving and removing
 * work on both sides. One mutex guards the stores, is taken again by nested calls, and comes
 * before the key file lock when both are needed. Private keys come from a key cache, then an
 * encrypted file, then a plain PEM file that is converted on reading.
 */
#include "CertStore.h"

#include "BaseOsUtils.h"
#include "CertificateInfo.h"
#include "EncryptedData.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "RegistryCalls.h"
#include "UserFile.h"
#include "UserTree.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Refers to a heap object that is never destroyed. A plain static map would run the store
// destructors at exit, and those call Clear, which needs myMutex, a static defined after the map
// and so destroyed before it.
std::map<std::string, std::unique_ptr<CertStore>>& CertStore::myStores =
    *new std::map<std::string, std::unique_ptr<CertStore>>();
// The thread that holds this must be able to lock it again: Reload holds it and calls Clear, which
// locks it too. It covers the map of stores as well as the certificates in them.
Mutex CertStore::myMutex;
bool CertStore::storesInitialized = false;
// Serialises work on key files. Where both locks are held, myMutex is taken first, as when
// RemoveCert calls RemoveKeyFile; the other order could deadlock.
Mutex CertStore::keyFileLock;

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string Lower(std::string s) {
    BaseOsUtils::ToLower(s);
    return s;
}

// The size test comes first because the subtraction is unsigned: with a one-character s and the
// tail ".0", 1 - 2 would wrap to a huge offset and compare would throw.
bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string CertsDir() { return CertStore::GetStorePath() + "/.tavoria/certs/"; }

// Builds the name under which OpenSSL's directory lookup expects a certificate: the subject hash
// in eight hex digits, then a sequence number. A hash of 0x1a2b3c gives "001a2b3c.0". The number
// stays 0, so certificates with the same subject share one link name.
std::string HashLinkName(unsigned long hash) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08lx.0", hash);
    return buf;
}

// The names of a directory's entries ("." and ".." left out), in directory order.
// The stores lie in the user's folder: a store folder that is a link (or lies below one) is not
// opened.
std::vector<std::string> ListNames(const std::string& dir, bool& opened) {
    std::vector<std::string> names;
    std::vector<UserTree::Entry> entries;
    opened = UserTree::List(dir, entries);
    for (auto& e : entries)
        names.push_back(std::move(e.name));
    return names;
}

// The kind of what is at path itself, found without following any link on the way.
OsUtils::FType TypeAt(const std::string& path) {
    struct stat st {};
    if (!UserTree::Stat(path, st))
        return OsUtils::FT_MISSING;
    if (S_ISLNK(st.st_mode))
        return OsUtils::FT_LINK;
    if (S_ISDIR(st.st_mode))
        return OsUtils::FT_DIRECTORY;
    return S_ISREG(st.st_mode) ? OsUtils::FT_FILE : OsUtils::FT_OTHER;
}

// The folders of the stores whose certificates are trust anchors: root's, not the user's.
bool IsTrustedStore(const std::string& storeName) {
    return storeName == CertStore::kRootStore || storeName == CertStore::kRegistrarStore;
}

// Whether path lies directly in one of those folders.
bool InTrustedStore(const std::string& path) {
    for (const char* store : {CertStore::kRootStore, CertStore::kRegistrarStore}) {
        // The trailing slash keeps a folder whose name merely begins with the store's name from
        // matching. The search for a further slash rules out subfolders: a.pem directly in the
        // store matches, sub/a.pem does not.
        const std::string dir = CertsDir() + store + "/";
        if (path.compare(0, dir.size(), dir) == 0 && path.find('/', dir.size()) == std::string::npos)
            return true;
    }
    return false;
}

// The file's bytes in a memory BIO; only a regular file, reached without a link. A file of a
// trusted store must also be root's own and have no other hard links.
BIO* ReadIntoBio(const std::string& path) {
    std::string text;
    if (InTrustedStore(path) ? !UserTree::ReadRootFile(path, text) : !UserTree::ReadFile(path, text))
        return nullptr;
    BIO* b = BIO_new(BIO_s_mem());
    if (b != nullptr && BIO_write(b, text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())) {
        BIO_free(b);
        return nullptr;
    }
    return b;
}

// stat (following links) shows a directory / regular file whose owner-read bit is set.
bool IsReadable(const std::string& path, bool directory) {
    struct stat st {};
    if (!UserTree::Stat(path, st) || (st.st_mode & S_IRUSR) == 0)
        return false;
    return directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return UserTree::Stat(path, st);
}

// OpenSSL's error queue as text, at most limit bytes; empty when there is none.
std::string ErrorQueueText(size_t limit) {
    // ERR_print_errors empties the queue as it prints, so a second call for the same failure gives
    // an empty string. The text in the BIO has no terminator, which is why it is copied by length.
    BioPtr b(BIO_new(BIO_s_mem()));
    if (!b)
        return {};
    ERR_print_errors(b.get());
    char* data = nullptr;
    const long len = BIO_get_mem_data(b.get(), &data);
    if (len <= 0)
        return {};
    return std::string(data, std::min(static_cast<size_t>(len), limit));
}

// Pass phrases are handed to OpenSSL through this callback only, so that a missing one never
// makes the library prompt on a terminal.
int PassPhraseCallback(char* buf, int size, int /*rwflag*/, void* u) {
    // A negative result makes OpenSSL fail the operation. A phrase longer than OpenSSL's buffer is
    // refused, not cut, because a shortened phrase would be a different one. A length equal to
    // size still fits, since the returned count replaces a terminator.
    if (u == nullptr || size <= 0)
        return -1;
    const char* p = static_cast<const char*>(u);
    const size_t len = std::strlen(p);
    if (len > static_cast<size_t>(size))
        return -1;
    std::memcpy(buf, p, len);
    return static_cast<int>(len);
}

// A copy of a pass phrase in locked memory, wiped before release.
class LockedPassPhrase {
public:
    explicit LockedPassPhrase(const char* p) {
        if (p == nullptr)
            return;
        mLength = std::strlen(p) + 1;
        mBuffer = static_cast<char*>(std::calloc(mLength, 1));
        if (mBuffer == nullptr)
            return;
        // Locked before the phrase is copied in, so that it is not swapped to disk. A refused lock
        // is tolerated; mLocked just records whether an munlock is due.
        mLocked = (::mlock(mBuffer, mLength) == 0);
        std::memcpy(mBuffer, p, mLength);
    }
    ~LockedPassPhrase() {
        if (mBuffer == nullptr)
            return;
        // Wiped while the pages are still locked; in the other order the phrase could be swapped
        // out in between. OPENSSL_cleanse is used because a plain memset right before free may be
        // optimised away.
        OPENSSL_cleanse(mBuffer, mLength);
        if (mLocked)
            ::munlock(mBuffer, mLength);
        std::free(mBuffer);
    }
    LockedPassPhrase(const LockedPassPhrase&) = delete;
    LockedPassPhrase& operator=(const LockedPassPhrase&) = delete;
    // Null when there was no phrase or the memory could not be had; PassPhraseCallback then
    // refuses instead of supplying an empty phrase.
    char* Get() const { return mBuffer; }

private:
    char* mBuffer = nullptr;
    size_t mLength = 0;
    bool mLocked = false;
};

std::string PendingDir() { return CertStore::GetKeyStorePath(true) + "/" + "pending"; }

// The pending directory, made when missing; empty when it cannot be had.
std::string EnsurePendingDir() {
    const std::string dir = PendingDir();
    if (!OsUtils::CreateDirectory(dir, ""))
        return {};
    return dir;
}

// Pending keys are looked up by name alone, so the certId parsed out of the composite name is
// dropped.
std::string NamePart(const CompositeCertName& name) {
    DomainName n;
    unsigned int id = 0;
    name.ParseName(n, id);
    return n;
}

}  // namespace

// ------------------------------------------------------------------------------------------
// Names and paths

bool CertStore::IsSafeFileName(const std::string& name) {
    // An empty name or a dot name would make the built path mean the folder itself or its parent.
    // With slashes refused below, a name that passes stays a single entry in its folder.
    if (name.empty() || name == "." || name == "..")
        return false;
    for (const char c : name) {
        // Compared as unsigned: the UTF-8 byte 0xC3 is 195 here and passes, while as a signed char
        // it would be -61, fall below 0x20 and be refused.
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7f)
            return false;
    }
    return true;
}

std::string CertStore::GetStorePath() { return OsUtils::GetMyHome(); }

std::string CertStore::GetCertStorePath(const std::string& storeName, bool create) {
    const std::string path = CertsDir() + storeName;
    if (create && IsTrustedStore(storeName)) {
        // What root trusts is root's to choose: the folder belongs to root, and its user can
        // neither add nor swap files in it. The chain checks ask for it at every check; when it
        // is root's already, its parent is a folder too and nothing is to be made or changed.
        if (UserTree::IsRootsOwnDir(path, kTrustedStoreMode))
            return path;
        OsUtils::MakeDir(CertsDir(), 0700);
        if (!UserTree::MakeRootDir(path, kTrustedStoreMode))
            logger.Write(Log::ERR, "CertStore: cannot make %s root's own folder", path.c_str());
    } else if (create) {
        OsUtils::MakeDir(path, 0700);
    }
    return path;
}

std::string CertStore::GetKeyStorePath(bool create) {
    const std::string path = GetStorePath() + "/.tavoria/keys/";
    if (create)
        OsUtils::MakeDir(path, 0700);
    return path;
}

std::string CertStore::GetRootCertsPath() {
    return GetCertStorePath(kRootStore, true) + "/" + kRootCertsFile;
}

std::string CertStore::GetCertStoreLockingFile() { return CertsDir() + "/certs-file-lock"; }

DomainName CertStore::GetCommonName(const X509* x509) {
    std::string cn;
    CertificateInfo::FindSubjectField("commonName", cn, x509);
    return DomainName(cn);
}

unsigned int CertStore::GetCertId(const X509* x509) { return CertificateInfo::GetCertId(x509); }
unsigned int CertStore::GetIssuerCertId(const X509* x509) {
    return CertificateInfo::GetIssuerCertId(x509);
}
std::string CertStore::GetSerialNumber(const X509* x509) {
    return CertificateInfo::GetSerialNumber(x509);
}

// A caller's own reference to a certificate of a store. Nothing changes a certificate once it is
// in a store (a new state of a file is parsed into new certificates), so the caller may hold the
// same one: each caller frees its reference as it would free a duplicate.
static X509* SharedCopy(X509* c) {
    return X509_up_ref(c) == 1 ? c : X509_dup(c);
}

// ------------------------------------------------------------------------------------------
// One store

CertStore::CertStore(const std::string& storeName) : mName(storeName) {}

// Certificates are duplicated, so each store frees its own. The lock is shared by all stores and
// therefore also covers reading from other. Cached private keys are not carried over.
CertStore::CertStore(const CertStore& other) : mName(other.mName) {
    MutexLocker lock(&myMutex);
    for (const auto& [name, list] : other.mCertificates) {
        CertList& mine = mCertificates[name];
        for (X509* c : list)
            mine.push_back(X509_dup(c));
    }
}

CertStore& CertStore::operator=(const CertStore& other) {
    if (this == &other)
        return *this;
    MutexLocker lock(&myMutex);
    mName = other.mName;
    for (const auto& [name, list] : other.mCertificates) {
        CertList& mine = mCertificates[name];
        for (X509* c : mine)
            X509_free(c);
        mine.clear();
        for (X509* c : list)
            mine.push_back(X509_dup(c));
    }
    return *this;
}

CertStore::~CertStore() { Clear(); }

void CertStore::Clear() {
    MutexLocker lock(&myMutex);
    for (auto& [name, list] : mCertificates)
        for (X509* c : list)
            X509_free(c);
    mCertificates.clear();
}

void CertStore::Delete() { UserTree::RemoveTree(StoreDir()); }

// Frees the list's reference to each match. Code that adds a certificate runs this first, so that
// a list keeps at most one certificate per certId.
void CertStore::RemoveCertWithCertId(CertList& certs, unsigned int certId) {
    for (auto it = certs.begin(); it != certs.end();) {
        if (GetCertId(*it) == certId) {
            X509_free(*it);
            it = certs.erase(it);
        } else {
            ++it;
        }
    }
}

// Rebuilds the memory side from the folder. The old certificates go first, so a folder that cannot
// be opened leaves the store empty, not stale.
void CertStore::Reload() {
    MutexLocker lock(&myMutex);
    Clear();
    const std::string dir = GetCertStorePath(mName, true);
    bool opened = false;
    const std::vector<std::string> names = ListNames(dir, opened);
    if (!opened) {
        logger.Write(Log::ERR, "Error, could not open cert store directory: %s\n", dir.c_str());
        return;
    }
    for (const std::string& n : names) {
        if (EndsWith(n, ".0"))
            continue;
        const std::string path = dir + "/" + n;
        if (!IsReadable(path, false) || path.find("ca.pem") != std::string::npos)
            continue;
        AddCerts(path, false);
    }
}

// Reads until the PEM reader finds no further certificate, so one file may give several. Those
// that CheckIssuer turns down are freed at once; the rest belong to the caller. A file that cannot
// be opened gives an empty list, the same as one without certificates.
CertStore::CertList CertStore::GetCertsFromPEM(const std::string& path) {
    CertList out;
    BioPtr in(ReadIntoBio(path));
    // A bare name is looked up among the system's certificates, a folder only root writes.
    if (!in && path.find('/') == std::string::npos)
        in.reset(BIO_new_file(("/etc/ssl/certs/" + path).c_str(), "r"));
    ERR_clear_error();
    if (!in)
        return out;
    while (X509* c = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
        if (CertificateInfo::CheckIssuer(c))
            out.push_back(c);
        else
            X509_free(c);
    }
    ERR_clear_error();  // the end of the file reads as an error
    return out;
}

// Takes the leaf and the additional certificates from a PKCS#12 file. PKCS12_parse gets no pass
// phrase, so a file protected by a non-empty one fails there and gives an empty list.
CertStore::CertList CertStore::GetCertsFromPFX(const std::string& path) {
    CertList out;
    BioPtr in(ReadIntoBio(path));
    if (!in) {
        ERR_clear_error();
        return out;
    }
    PKCS12* p12 = d2i_PKCS12_bio(in.get(), nullptr);
    if (p12 == nullptr) {
        const std::string err = ErrorQueueText(kMaxErrorQueueText);
        if (err.empty())
            logger.Write(Log::ERR, "Failed to open PKCS12 file %s", path.c_str());
        else
            logger.Write(Log::ERR, "Failed to open PKCS12 file %s, error: \n%s", path.c_str(),
                         err.c_str());
        return out;
    }
    EVP_PKEY* key = nullptr;
    X509* leaf = nullptr;
    STACK_OF(X509)* extra = nullptr;
    const int ok = PKCS12_parse(p12, nullptr, &key, &leaf, &extra);
    PKCS12_free(p12);
    if (ok != 1) {
        const std::string err = ErrorQueueText(kMaxErrorQueueText);
        if (err.empty())
            logger.Write(Log::ERR, "Failed to parse PKCS12 file %s", path.c_str());
        else
            logger.Write(Log::ERR, "Failed to parse PKCS12 file %s, error: \n%s", path.c_str(),
                         err.c_str());
        return out;
    }
    EVP_PKEY_free(key);  // the store keeps certificates only
    if (leaf != nullptr)
        out.push_back(leaf);
    // The leaf was handed over as it is, but the stack owns its entries and frees them below, so
    // these are duplicated first.
    for (int i = 0; extra != nullptr && i < sk_X509_num(extra); ++i)
        out.push_back(X509_dup(sk_X509_value(extra, i)));
    sk_X509_pop_free(extra, X509_free);
    ERR_clear_error();
    return out;
}

// The lower-cased text after the last dot picks the reader, so "Host.PEM" is read as PEM; other
// endings load nothing and give false. For a file name without a dot, an earlier one such as that
// of ".tavoria" is found, and the long rest of the path matches neither ending.
bool CertStore::AddCerts(const std::string& path, bool save) {
    MutexLocker lock(&myMutex);
    const size_t dot = path.rfind('.');
    const std::string ext = (dot == std::string::npos) ? "" : Lower(path.substr(dot + 1));
    CertList found;
    if (ext == "pem")
        found = GetCertsFromPEM(path);
    else if (ext == "pfx")
        found = GetCertsFromPFX(path);
    // One hash link stands for one subject, so it is made here just for files with a single
    // certificate. With save set this is left to SaveStore, whose calls to SaveCertToPEM write the
    // links.
    if (!save && found.size() == 1)
        CheckHashLink(path, found.front());
    const bool any = !found.empty();
    for (X509* c : found) {
        CertList& list = mCertificates[GetCommonName(c)];
        // The newest wins: a certificate with the same name and certId is freed before this one
        // takes its place. The list takes over the reference held by found.
        RemoveCertWithCertId(list, GetCertId(c));
        list.push_back(c);
    }
    // Has to follow the loop, because SaveStore removes certificate files that no certificate in
    // memory accounts for.
    if (save)
        SaveStore();
    return any;
}

void CertStore::CheckHashLink(const std::string& path, X509* x509) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || x509 == nullptr)
        return;
    const std::string link =
        path.substr(0, slash) + "/" + HashLinkName(X509_subject_name_hash(x509));
    // An existing link is left alone, unlike in SaveCertToPEM, which replaces it. Loading a store
    // therefore does not change which of several certificates with one subject the link leads to.
    if (Exists(link))
        return;
    logger.Write(Log::EVENT, "creating symbolic link with name %s->%s", link.c_str(), path.c_str());
    if (UserTree::Symlink(path, link) && !InTrustedStore(link))
        UserFile::HandLinkToUser(link);
}

// Writes the certificate under its lower-case composite name, renews its hash link and puts a
// duplicate into memory. The caller needs a reference of its own to x509, because the list entry
// with the same certId is freed before x509 is duplicated.
bool CertStore::SaveCertToPEM(X509* x509) {
    MutexLocker lock(&myMutex);
    const std::string dir = GetCertStorePath(mName, true);
    const DomainName cn = GetCommonName(x509);
    if (cn.empty()) {
        logger.Write(Log::ERR, "CertStore::SaveCertToPEM Failed: CommonName is empty, x509 ptr: %p",
                     static_cast<void*>(x509));
        return false;
    }
    const unsigned int certId = GetCertId(x509);
    const std::string stem = Lower(CompositeCertName(cn, certId).GetStr());
    // The common name comes out of the certificate, so it is checked before it becomes part of a
    // path. The stem is checked as well, being what the file is really named after.
    if (!IsSafeFileName(cn) || !IsSafeFileName(stem)) {
        logger.Write(Log::ERR, "CertStore::SaveCertToPEM Failed: CommonName is not a safe file name");
        return false;
    }
    const std::string fileName = stem + ".pem";
    bool opened = false;
    for (const std::string& n : ListNames(dir, opened)) {
        // The comparison ignores case, so an older "HOST.pem" goes too when the new name is
        // "host.pem"; otherwise the next Reload would read both.
        if (Lower(n) != fileName)
            continue;
        const std::string old = dir + "/" + n;
        if (UserTree::Unlink(old) != 0)
            logger.Write(Log::ERR, "CertStore::SaveCertToPEM error removing file %s", old.c_str());
    }
    const std::string path = dir + "/" + fileName;
    const int fd = UserFile::CreateNew(path, 0644);
    if (fd < 0) {
        logger.Write(Log::ERR, "Failed to open cert file %s for writing.  Error: %d", path.c_str(),
                     errno);
        return false;
    }
    bool written = false;
    if (BioPtr mem(BIO_new(BIO_s_mem())); mem && PEM_write_bio_X509(mem.get(), x509) == 1) {
        char* data = nullptr;
        const long len = BIO_get_mem_data(mem.get(), &data);
        written = len > 0 && UserFile::WriteAll(fd, data, static_cast<size_t>(len));
    }
    // Files of the trusted stores stay root's: ReadIntoBio reads those through ReadRootFile, and a
    // file handed to the user would fail there.
    const bool trusted = IsTrustedStore(mName);
    if (!trusted)
        UserFile::HandToUser(fd, path);
    // Some write errors show up only at close, on a network file system for instance, so close
    // takes part in the result.
    if (::close(fd) != 0)
        written = false;

    // Replaced and not kept, so that after a renewal the link leads to the certificate just saved.
    const std::string link = dir + "/" + HashLinkName(X509_subject_name_hash(x509));
    if (Exists(link))
        UserTree::Unlink(link);
    if (UserTree::Symlink(path, link) && !trusted)
        UserFile::HandLinkToUser(link);

    CertList& list = mCertificates[cn];
    RemoveCertWithCertId(list, certId);
    list.push_back(X509_dup(x509));
    return written;
}

void CertStore::SaveStore() {
    MutexLocker lock(&myMutex);
    // The new files are written before anything is removed, so a crash midway loses nothing;
    // afterwards only certificate files and hash links that no certificate in memory owns go.
    // The root file and CA bundles are not ours to remove.
    CreateStore(mName);
    // The snapshot holds references of its own because SaveCertToPEM frees and replaces entries in
    // the very lists that would otherwise be walked, including the certificate passed to it.
    std::vector<X509*> snapshot;
    for (const auto& [name, list] : mCertificates)
        for (X509* c : list) {
            X509_up_ref(c);
            snapshot.push_back(c);
        }
    std::set<std::string> keep;
    for (X509* c : snapshot) {
        const std::string stem = Lower(CompositeCertName(GetCommonName(c), GetCertId(c)).GetStr());
        if (SaveCertToPEM(c)) {
            keep.insert(stem + ".pem");
            keep.insert(HashLinkName(X509_subject_name_hash(c)));
        }
        X509_free(c);
    }
    const std::string dir = StoreDir();
    bool opened = false;
    for (const std::string& n : ListNames(dir, opened)) {
        if (keep.count(n) != 0 || n == kRootCertsFile || n.find("ca.pem") != std::string::npos)
            continue;
        const std::string path = dir + "/" + n;
        const OsUtils::FType type = TypeAt(path);
        const std::string lower = Lower(n);
        const bool staleLink = type == OsUtils::FT_LINK && EndsWith(n, ".0");
        // A .pfx file goes as well, since certificates loaded from one are saved as .pem files.
        // Folders and files with other endings are left.
        const bool staleFile = type == OsUtils::FT_FILE &&
                               (EndsWith(lower, ".pem") || EndsWith(lower, ".pfx"));
        if (staleLink || staleFile)
            UserTree::Unlink(path);
    }
}

// The cached key is dropped first and whatever the name looks like, as only the file path needs
// the name check. Otherwise GetPrivateKey could go on serving a key whose file is gone.
void CertStore::RemoveKeyFile(const CompositeCertName& name) {
    MutexLocker lock(&keyFileLock);
    mKeyCache.DeleteKey(name);
    if (!IsSafeFileName(name.GetStr()))
        return;
    const std::string path = GetKeyStorePath(false) + "/" + name.GetStr() + ".epem";
    UserTree::Unlink(path);
}

// Compares the exact string of the common name, and a certId of 0 takes each certificate of that
// name. Walks all the lists instead of looking one up, and reports whether anything was removed.
bool CertStore::RemoveCert(const DomainName& name, unsigned int certId) {
    MutexLocker lock(&myMutex);
    bool removed = false;
    for (auto it = mCertificates.begin(); it != mCertificates.end();) {
        CertList& list = it->second;
        for (auto c = list.begin(); c != list.end();) {
            const DomainName cn = GetCommonName(*c);
            const unsigned int id = GetCertId(*c);
            const bool match = static_cast<const std::string&>(cn) ==
                                   static_cast<const std::string&>(name) &&
                               (certId == 0 || id == certId);
            if (!match) {
                ++c;
                continue;
            }
            // In this store a certificate takes its private key along. The key name is built from
            // the certificate and not from the arguments, so that a certId of 0 still leads to the
            // right key file for each match.
            if (mName == kMyStore)
                RemoveKeyFile(CompositeCertName(cn, id));
            X509_free(*c);
            c = list.erase(c);
            removed = true;
        }
        it = list.empty() ? mCertificates.erase(it) : std::next(it);
    }
    if (removed)
        SaveStore();
    return removed;
}

void CertStore::Print(std::ostream& out) {
    MutexLocker lock(&myMutex);
    out << "[CERT STORE]\n";
    out << "    Name = " << mName << "\n";
    out << "    # certs = " << std::dec << mCertificates.size() << "\n";
    for (const auto& [name, list] : mCertificates)
        for (X509* c : list)
            PrintX509(out, c);
}

void CertStore::PrintX509(std::ostream& out, X509* x509) {
    std::string issuer;
    CertificateInfo::FindIssuerField("commonName", issuer, x509);
    out << "[CERTIFICATE]\n";
    out << "issuer: " << issuer << "/" << std::hex << GetIssuerCertId(x509) << "\n";
    out << "subject: " << static_cast<const std::string&>(GetCommonName(x509)) << "/" << std::hex
        << GetCertId(x509) << "\n";
    out << "serial #: " << GetSerialNumber(x509) << "\n";
    auto timeText = [](const ASN1_TIME* t) {
        BioPtr b(BIO_new(BIO_s_mem()));
        if (!b || t == nullptr || ASN1_TIME_print(b.get(), t) != 1)
            return std::string();
        char* d = nullptr;
        const long n = BIO_get_mem_data(b.get(), &d);
        return std::string(d, static_cast<size_t>(std::max(n, 0L)));
    };
    out << "start date: " << timeText(X509_get0_notBefore(x509)) << "\n";
    out << "end date: " << timeText(X509_get0_notAfter(x509)) << "\n";
    out << "public key: " << "\n";
    if (EVP_PKEY* pub = X509_get0_pubkey(x509))
        PEM_write_PUBKEY(stdout, pub);
}

// ------------------------------------------------------------------------------------------
// Registry

CertStore* CertStore::Find(const std::string& storeName) {
    // The caller must hold myMutex for as long as it uses the pointer, because DeleteCertStore and
    // ClearAllStores destroy stores under that lock.
    auto it = myStores.find(storeName);
    return it == myStores.end() ? nullptr : it->second.get();
}

void CertStore::InitStores() {
    MutexLocker lock(&myMutex);  // concurrent first users wait here until the load is done
    if (storesInitialized)
        return;
    // Set before loading, so that a nested call from the same thread returns at once. It stays set
    // when the load fails or ClearAllStores empties the map; another LoadAllStores is then needed
    // to read the folders again.
    storesInitialized = true;
    LoadAllStores();
}

void CertStore::ClearAllStores() {
    MutexLocker lock(&myMutex);
    myStores.clear();
}

// Starts afresh: drops the stores in memory, then makes one store for each readable folder in the
// certificate directory, named after that folder. Pointers obtained from Find do not survive this
// call.
void CertStore::LoadAllStores() {
    MutexLocker lock(&myMutex);
    ClearAllStores();
    const std::string certs = CertsDir();
    if (!OsUtils::CheckDirectory(certs))
        OsUtils::CreateDirectory(certs, "");
    bool opened = false;
    const std::vector<std::string> names = ListNames(certs, opened);
    if (!opened) {
        logger.Write(Log::ERR, "Error, could not open cert store directory: %s\n", certs.c_str());
        return;
    }
    for (const std::string& n : names) {
        if (!IsReadable(certs + "/" + n, true))
            continue;
        auto store = std::make_unique<CertStore>(n);
        CertStore* s = store.get();
        myStores[n] = std::move(store);
        s->Reload();
    }
}

void CertStore::ReloadStore(const std::string& storeName) {
    logger.Write(Log::DEBUG1, "Reload store %s", storeName.c_str());
    MutexLocker lock(&myMutex);
    if (CertStore* s = Find(storeName))
        s->Reload();
}

bool CertStore::StoreExists(const std::string& storeName) {
    InitStores();
    MutexLocker lock(&myMutex);
    return Find(storeName) != nullptr;
}

std::list<std::string> CertStore::GetStores() {
    InitStores();
    MutexLocker lock(&myMutex);
    std::list<std::string> out;
    for (const auto& [name, store] : myStores)
        out.push_back(name);
    return out;
}

unsigned int CertStore::CertCount(const std::string& storeName) {
    InitStores();
    MutexLocker lock(&myMutex);
    const CertStore* s = Find(storeName);
    return s == nullptr ? 0 : static_cast<unsigned int>(s->mCertificates.size());
}

// Each certificate returned is a reference that the caller must free. An unknown store gives an
// empty list.
CertStore::CertList CertStore::GetCertsFromStore(const std::string& storeName,
                                                 const DomainName& name, bool fetchMissing) {
    InitStores();
    MutexLocker lock(&myMutex);
    CertList out;
    const CertStore* s = Find(storeName);
    if (s == nullptr)
        return out;
    if (auto it = s->mCertificates.find(name); it != s->mCertificates.end()) {
        for (X509* c : it->second)
            out.push_back(SharedCopy(c));
        return out;
    }
    if (fetchMissing && (storeName == kRegistrarStore || storeName == kRootStore)) {
        // Other threads may change the stores once the lock is released, so s is not used again
        // and the lookup starts over by name. It passes false for fetchMissing, which limits a
        // call to one fetch.
        lock.Unlock(&myMutex);  // the fetch goes over the network
        RegistryCalls::Current().LoadRegistrarCerts(name);
        return GetCertsFromStore(storeName, name, false);
    }
    return out;
}

CertStore::CertList CertStore::GetCertsFromStore(const std::string& storeName) {
    InitStores();
    MutexLocker lock(&myMutex);
    CertList out;
    if (const CertStore* s = Find(storeName))
        for (const auto& [name, list] : s->mCertificates)
            for (X509* c : list)
                out.push_back(SharedCopy(c));
    return out;
}

bool CertStore::SaveCertToStore(const std::string& storeName, X509* x509) {
    InitStores();
    MutexLocker lock(&myMutex);
    CertStore* s = Find(storeName);
    if (s == nullptr) {
        CreateStore(storeName);
        auto store = std::make_unique<CertStore>(storeName);
        s = store.get();
        myStores[storeName] = std::move(store);
    }
    return s->SaveCertToPEM(x509);
}

void CertStore::SaveCertInStoreAsPem(const std::string& storeName, const DomainName& name) {
    InitStores();
    MutexLocker lock(&myMutex);
    CertStore* s = Find(storeName);
    if (s == nullptr)
        return;
    auto it = s->mCertificates.find(name);
    if (it == s->mCertificates.end())
        return;
    // As in SaveStore, separate references are held while SaveCertToPEM runs, because it changes
    // this very list and frees the entry being saved.
    std::vector<X509*> snapshot;
    for (X509* c : it->second) {
        X509_up_ref(c);
        snapshot.push_back(c);
    }
    for (X509* c : snapshot) {
        s->SaveCertToPEM(c);
        X509_free(c);
    }
}

bool CertStore::RemoveCertFromStore(const std::string& storeName, const DomainName& name,
                                    unsigned int certId) {
    InitStores();
    MutexLocker lock(&myMutex);
    CertStore* s = Find(storeName);
    return s != nullptr && s->RemoveCert(name, certId);
}

// Deletes the file and the hash link in each readable store folder and leaves the certificates in
// memory until a reload. A store without the file is no error, which is why the results of Unlink
// are not looked at.
void CertStore::RemoveCertificateFile(const std::string& commonName, unsigned int certId,
                                      unsigned long subjectHash) {
    const std::string stem = Lower(CompositeCertName(DomainName(commonName), certId).GetStr());
    if (!IsSafeFileName(commonName) || !IsSafeFileName(stem)) {
        logger.Write(Log::ERR, "RemoveCertificateFile: common name is not a safe file name");
        return;
    }
    const std::string fileName = stem + ".pem";
    const std::string linkName = HashLinkName(subjectHash);
    const std::string certs = CertsDir();
    bool opened = false;
    const std::vector<std::string> names = ListNames(certs, opened);
    MutexLocker lock(&myMutex);
    for (const std::string& n : names) {
        const std::string dir = certs + "/" + n;
        if (!IsReadable(dir, true))
            continue;
        const std::string file = dir + "/" + fileName;
        const std::string link = dir + "/" + linkName;
        logger.Write(Log::EVENT, "Removing cert file %s -> %s", link.c_str(), file.c_str());
        UserTree::Unlink(file);
        UserTree::Unlink(link);
    }
    logger.Write(Log::EVENT, "RemoveCertificateFile: %s %s", certs.c_str(), fileName.c_str());
}

void CertStore::DeleteCertStore(const std::string& storeName) {
    InitStores();
    MutexLocker lock(&myMutex);
    auto it = myStores.find(storeName);
    if (it == myStores.end())
        return;
    it->second->Delete();
    myStores.erase(it);
}

void CertStore::CreateStore(const std::string& storeName) {
    GetCertStorePath(storeName, true);
    GetKeyStorePath(true);
}

bool CertStore::AddCertsFromFile(const std::string& storeName, const std::string& path, bool save) {
    MutexLocker lock(&myMutex);
    CertStore* s = Find(storeName);
    if (s == nullptr) {
        myStores[storeName] = std::make_unique<CertStore>(storeName);
        s = Find(storeName);
        if (s == nullptr)
            return false;
    }
    return s->AddCerts(path, save);
}

void CertStore::PrintStore(std::ostream& out, const std::string& storeName) {
    InitStores();
    MutexLocker lock(&myMutex);
    if (CertStore* s = Find(storeName))
        s->Print(out);
}

// ------------------------------------------------------------------------------------------
// Private keys

bool CertStore::GetPrivateKey(const std::string& storeName, const CompositeCertName& name,
                              EVP_PKEY** key, const char* passPhrase) {
    InitStores();
    MutexLocker lock(&myMutex);
    const CertStore* s = Find(storeName);
    if (s == nullptr) {
        if (key != nullptr)
            *key = nullptr;
        return false;
    }
    return s->GetPrivateKey(name, key, passPhrase);
}

// Tries the cache, then the .epem file, then the plain .pem file, and caches what a file gave. A
// cache hit returns before a file or the pass phrase is looked at. The old value of *key is
// overwritten and not freed, so it must not own a key.
bool CertStore::GetPrivateKey(const CompositeCertName& name, EVP_PKEY** key,
                              const char* passPhrase) const {
    MutexLocker lock(&myMutex);
    if (key == nullptr)
        return false;
    *key = nullptr;
    if (name.GetStr().empty()) {
        logger.Write(Log::ERR, "GetPrivateKey CompositeCertName is empty");
        return false;
    }
    if (EVP_PKEY* cached = mKeyCache.GetKey(name)) {
        *key = cached;
        return true;
    }
    if (!IsSafeFileName(name.GetStr())) {
        logger.Write(Log::ERR, "GetPrivateKey key name is not a safe file name");
        return false;
    }
    const std::string base = GetKeyStorePath(false) + "/" + name.GetStr();
    // The fallback writes the key out as .epem and then removes the .pem, so the next load from
    // disk normally succeeds at this first step.
    if (!GetAndDecryptPrivateKey(key, base + ".epem", passPhrase)) {
        EVP_PKEY_free(*key);
        *key = nullptr;
        if (!GetPrivateKeyFromPEMFile(key, base + ".pem", passPhrase))
            return false;
    }
    mKeyCache.AddKey(name, *key);
    return true;
}

// The file has two layers: EncryptedData undoes the outer one, and what comes out is PEM text that
// may itself be encrypted under the pass phrase.
bool CertStore::GetAndDecryptPrivateKey(EVP_PKEY** key, const std::string& path,
                                        const char* passPhrase) {
    // A non-null *key is refused because the parsed key would overwrite it and leak the old one.
    if (key == nullptr || *key != nullptr) {
        logger.Write(Log::ERR, "CertStore::GetAndDecryptPrivateKey *priv is not NULL, FAILURE.");
        return false;
    }
    EncryptedData data;
    if (!data.LoadFromFile(path)) {
        logger.Write(Log::ERR, "CertStore::GetAndDecryptPrivateKey EncryptedData failed to load from file %s.",
                     path.c_str());
        return false;
    }
    if (!data.DecryptData()) {
        logger.Write(Log::ERR, "CertStore::GetAndDecryptPrivateKey EncryptedData failed to decrypt key data %s.",
                     path.c_str());
        return false;
    }
    unsigned int length = 0;
    if (!data.GetClearData(nullptr, length))
        return false;
    // One zero byte more than the data, because BIO_new_mem_buf with -1 takes the length from
    // strlen. For 1700 bytes of PEM the buffer has 1701, the last being the terminator.
    std::vector<unsigned char> text(static_cast<size_t>(length) + 1, 0);
    bool ok = data.GetClearData(text.data(), length);
    if (ok) {
        BioPtr bio(BIO_new_mem_buf(text.data(), -1));
        *key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, PassPhraseCallback,
                                             const_cast<char*>(passPhrase))
                   : nullptr;
        ok = (*key != nullptr);
        if (!ok) {
            logger.Write(Log::ERR, "CertStore::GetAndDecryptPrivateKey key data of %s does not parse: %s",
                         path.c_str(), ErrorQueueText(kMaxErrorQueueText).c_str());
        }
    }
    // Wiped after a failed parse as well as a good one. The BIO reads straight from this buffer
    // without copying it, so it has to be gone by now, which the block above ensures.
    OPENSSL_cleanse(text.data(), text.size());
    ERR_clear_error();
    return ok;
}

bool CertStore::GetPrivateKeyFromPEMFile(EVP_PKEY** key, const std::string& path,
                                         const char* passPhrase) {
    MutexLocker lock(&keyFileLock);
    struct stat st {};
    if (!UserTree::Stat(path, st)) {
        logger.Write(Log::INFO, "Failed to stat private key: %s", path.c_str());
        return false;
    }
    if (!S_ISREG(st.st_mode)) {  // a link is never followed to a key elsewhere
        logger.Write(Log::ERR, "Private key %s is not a regular file; refused", path.c_str());
        return false;
    }
    // One group or other bit is enough to refuse the file: 0600 & 077 is 0 and passes, 0640 & 077
    // is 040 and does not.
    if ((st.st_mode & 077) != 0) {
        logger.Write(Log::ERR, "Permissions on private key %s allow group or world access\n",
                     path.c_str());
        return false;
    }
    logger.Write(Log::INFO, "CertStore::GetPrivateKeyFromPEMFile - Get KeyFile: %s", path.c_str());
    // Release hands the descriptor to this method. Once fdopen succeeds it belongs to f, and
    // fclose closes it; if fdopen fails it has to be closed here.
    const int fd = UserTree::OpenFile(path, O_RDONLY).Release();
    FILE* f = (fd >= 0) ? ::fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        // Saved first, because close may change errno before it is logged.
        const int err = errno;
        if (fd >= 0)
            ::close(fd);
        logger.Write(Log::ERR, "CertStore::GetPrivateKeyFromPEMFile - error %d calling fopen on file %s",
                     err, path.c_str());
        return false;
    }
    // The open file must still be what was checked (not swapped meanwhile).
    struct stat fst {};
    if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || (fst.st_mode & 077) != 0) {
        logger.Write(Log::ERR, "Permissions on private key %s allow group or world access\n",
                     path.c_str());
        std::fclose(f);
        return false;
    }
    // With BIO_NOCLOSE, freeing the BIO leaves f open, so f is closed exactly once, by fclose.
    BIO* bio = BIO_new_fp(f, BIO_NOCLOSE);
    if (bio == nullptr) {
        logger.Write(Log::ERR, "Failed to retrieve (BIO)  private key: %s", path.c_str());
        std::fclose(f);
        return false;
    }
    {
        // The block ends the life of this copy right after parsing, so it is wiped before the key
        // is encrypted and saved again.
        LockedPassPhrase pass(passPhrase);
        *key = PEM_read_bio_PrivateKey(bio, nullptr, PassPhraseCallback, pass.Get());
    }
    BIO_free(bio);
    std::fclose(f);
    ERR_clear_error();
    if (*key == nullptr) {
        logger.Write(Log::ERR, "Failed to retrieve private key, %s",
                     passPhrase != nullptr ? "check your passcode." : "is passcode required?");
        return false;
    }
    logger.Write(Log::ERR, "***** EncryptPrivate Key %s", path.c_str());
    // The result is not used: the key is already loaded, and if the conversion fails the .pem
    // stays and is tried again at a later load.
    EncryptKey(*key, path, passPhrase);
    return true;
}

bool CertStore::EncryptKey(EVP_PKEY* key, const std::string& path, const char* passPhrase) {
    // "k.pem" becomes "k.epem"; a path without ".pem" just gets the ending added, so "k" becomes
    // "k.epem" too.
    const size_t at = path.rfind(".pem");
    const std::string epem = (at == std::string::npos) ? path + ".epem" : path.substr(0, at) + ".epem";
    // The plain file is removed only once the encrypted one is saved, so a failed conversion still
    // leaves a key to load.
    const bool ok = EncryptAndSavePrivateKey(key, epem, passPhrase);
    if (ok)
        UserTree::Unlink(path);
    return ok;
}

bool CertStore::EncryptAndSavePrivateKey(EVP_PKEY* key, const std::string& path,
                                         const char* passPhrase) {
    // The clear PEM text lives in secure heap memory that is wiped when the BIO is freed.
    BioPtr mem(BIO_new(BIO_s_secmem()));
    // An empty phrase counts as none. The PEM text is then not encrypted itself, and EncryptedData
    // is the one layer around it.
    const bool withPass = passPhrase != nullptr && *passPhrase != '\0';
    if (!mem || key == nullptr ||
        PEM_write_bio_PKCS8PrivateKey(mem.get(), key, withPass ? EVP_aes_256_cbc() : nullptr,
                                      nullptr, 0, withPass ? PassPhraseCallback : nullptr,
                                      const_cast<char*>(withPass ? passPhrase : nullptr)) != 1) {
        logger.Write(Log::ERR, "CertStore::EncryptAndSavePrivateKey PEM_wrtie_bio_PrivateKey faied.");
        ERR_clear_error();
        return false;
    }
    EncryptedData data(kDataKeyName, kDataKeyBits);
    if (!data.KeyLoaded()) {
        logger.Write(Log::ERR, "CertStore::EncryptAndSavePrivateKey EncryptedData failed to load encryption key.");
        return false;
    }
    char* text = nullptr;
    const long len = BIO_get_mem_data(mem.get(), &text);
    if (len <= 0 || !data.PutClearData(reinterpret_cast<unsigned char*>(text),
                                       static_cast<unsigned int>(len)) ||
        !data.EncryptData()) {
        logger.Write(Log::ERR, "CertStore::EncryptAndSavePrivateKey EncryptedData failed to encrypt private key.");
        return false;
    }
    if (!data.SaveToFile(path))
        return false;
    UserFile::HandLinkToUser(path);  // lchown: never through a link put there since
    return true;
}

// An explicit directory overrides pending; otherwise the key goes to the key folder or its pending
// subfolder. EncryptAndSavePrivateKey does the writing, under the composite name built from
// secureName and certId.
bool CertStore::SavePrivateKey(EVP_PKEY* key, const std::string& secureName, unsigned int certId,
                               bool pending, const char* passPhrase, const char* directory) {
    if (key == nullptr)
        return false;
    std::string dir;
    if (directory != nullptr) {
        dir = directory;
    } else {
        dir = GetKeyStorePath(true);
        if (pending)
            dir += "/pending";
    }
    OsUtils::CreateDirectory(dir, "");
    const std::string stem = CompositeCertName(DomainName(secureName), certId).GetStr();
    if (!IsSafeFileName(secureName) || !IsSafeFileName(stem)) {
        logger.Write(Log::ERR, "CertStore::SavePrivateKey key name is not a safe file name");
        return false;
    }
    return EncryptAndSavePrivateKey(key, dir + "/" + stem + ".epem", passPhrase);
}

// Writes a plain PEM file, encrypted only when a non-empty phrase is given. Nothing here goes
// through EncryptedData, so the result is in the form that GetPrivateKeyFromPEMFile reads, not an
// .epem file.
bool CertStore::SavePrivateKeyToPEMFile(EVP_PKEY* key, const std::string& path,
                                        const char* passPhrase) {
    MutexLocker lock(&keyFileLock);
    // The mode leaves out group and other bits, with which GetPrivateKeyFromPEMFile would refuse
    // the file.
    const int fd = UserFile::CreateNew(path, 0600);
    if (fd < 0) {
        logger.Write(Log::ERR, "CertStore::SavePrivateKey: Failed to save private key: %s  Error: %d",
                     path.c_str(), errno);
        return false;
    }
    logger.Write(Log::INFO, "CertStore::SavePrivateKey: Saving private key: %s", path.c_str());
    bool ok = false;
    if (BioPtr mem(BIO_new(BIO_s_secmem())); mem && key != nullptr) {
        const bool withPass = passPhrase != nullptr && *passPhrase != '\0';
        LockedPassPhrase pass(withPass ? passPhrase : nullptr);
        if (PEM_write_bio_PrivateKey(mem.get(), key, withPass ? EVP_aes_256_cbc() : nullptr,
                                     nullptr, 0, withPass ? PassPhraseCallback : nullptr,
                                     pass.Get()) == 1) {
            char* text = nullptr;
            const long len = BIO_get_mem_data(mem.get(), &text);
            ok = len > 0 && UserFile::WriteAll(fd, text, static_cast<size_t>(len));
        }
    }
    ERR_clear_error();
    if (!ok)
        logger.Write(Log::ERR, "CertStore::SavePrivateKey: Failed to save private key: %s", path.c_str());
    ::fchmod(fd, 0600);
    UserFile::HandToUser(fd, path);
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

// Gives the key of the first certificate that matches; a certId of 0 in the name matches whatever
// certId the certificate has. X509_get_pubkey returns a new reference, which the caller frees.
bool CertStore::GetPublicKey(const CompositeCertName& name, EVP_PKEY** key) const {
    if (key == nullptr)
        return false;
    *key = nullptr;
    DomainName secureName;
    unsigned int certId = 0;
    name.ParseName(secureName, certId);
    MutexLocker lock(&myMutex);
    for (const auto& [cn, list] : mCertificates)
        for (X509* c : list) {
            if (!(GetCommonName(c) == secureName) || (certId != 0 && GetCertId(c) != certId))
                continue;
            *key = X509_get_pubkey(c);
            return *key != nullptr;
        }
    return false;
}

bool CertStore::GetKeys(const std::string& storeName, const CompositeCertName& name,
                        EVP_PKEY** publicKey, EVP_PKEY** privateKey, bool validate) {
    InitStores();
    MutexLocker lock(&myMutex);
    CertStore* s = Find(storeName);
    return s != nullptr && s->GetKeys(name, publicKey, privateKey, validate);
}

// Succeeds when the certificate's public key was found and, if asked for, the private key too. The
// public key is looked up even when the caller passes null for it, since the result depends on it.
bool CertStore::GetKeys(const CompositeCertName& name, EVP_PKEY** publicKey, EVP_PKEY** privateKey,
                        bool validate) {
    if (publicKey == nullptr && privateKey == nullptr)
        return false;
    MutexLocker lock(&myMutex);
    bool havePrivate = true;
    if (privateKey != nullptr && !GetPrivateKey(name, privateKey, nullptr)) {
        havePrivate = false;
        // In other stores a missing private key just makes the call fail. Here it can also remove
        // the certificate, so what looks like a lookup may change the store and its files.
        if (mName == kMyStore) {
            if (name.GetStr().empty())
                return false;
            // Only a key that is really gone takes its certificate with it. A key file that
            // exists but cannot be read (no data key, a damaged file, a wrong pass phrase) is
            // kept together with its certificate, so that nothing is lost for good.
            const std::string base = GetKeyStorePath(false) + "/" + name.GetStr();
            if (IsSafeFileName(name.GetStr()) && (Exists(base + ".epem") || Exists(base + ".pem"))) {
                logger.Write(Log::ERR, "PrivateKey %s exists but cannot be read; certificate and key kept",
                             name.GetStr().c_str());
                return false;
            }
            logger.Write(Log::INFO, "PrivateKey not found, removing %s", name.GetStr().c_str());
            DomainName secureName;
            unsigned int certId = 0;
            name.ParseName(secureName, certId);
            RemoveCert(secureName, certId);
            return false;
        }
    }
    EVP_PKEY* tmpPublic = nullptr;
    EVP_PKEY** pub = publicKey != nullptr ? publicKey : &tmpPublic;
    const bool havePublic = GetPublicKey(name, pub);
    bool ok = havePublic && havePrivate;
    if (ok && validate && privateKey != nullptr && *privateKey != nullptr)
        ok = ValidateKeysMatch(*pub, *privateKey);
    EVP_PKEY_free(tmpPublic);
    // Past this point a failure hands out nothing: a key found alone or a mismatched pair is freed
    // and its pointer nulled, so callers have nothing left to release.
    if (!ok) {
        if (publicKey != nullptr) {
            EVP_PKEY_free(*publicKey);
            *publicKey = nullptr;
        }
        if (privateKey != nullptr) {
            EVP_PKEY_free(*privateKey);
            *privateKey = nullptr;
        }
    }
    return ok;
}

bool CertStore::ValidateKeysMatch(EVP_PKEY* a, EVP_PKEY* b) {
    if (a == nullptr || b == nullptr)
        return false;
    // Given a private key, PEM_write_bio_PUBKEY writes just its public part, so both sides turn
    // into comparable text.
    auto pubText = [](EVP_PKEY* k) {
        BioPtr m(BIO_new(BIO_s_mem()));
        if (!m || PEM_write_bio_PUBKEY(m.get(), k) != 1)
            return std::string();
        char* d = nullptr;
        const long n = BIO_get_mem_data(m.get(), &d);
        return std::string(d, static_cast<size_t>(std::max(n, 0L)));
    };
    const std::string ta = pubText(a);
    const std::string tb = pubText(b);
    // The empty test matters: if both conversions failed, "" would equal "" and pass for a match.
    if (ta.empty() || ta != tb) {
        logger.Write(Log::ERR, "CertStore::ValidateKeysMatch: Match FAILED.");
        return false;
    }
    return true;
}

bool CertStore::ValidateKeyPair(const std::string& storeName, const CompositeCertName& name) {
    EVP_PKEY* pub = nullptr;
    EVP_PKEY* priv = nullptr;
    const bool ok = GetKeys(storeName, name, &pub, &priv, true);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(priv);
    return ok;
}

bool CertStore::LoadPrivateKey(const std::string& storeName, const CompositeCertName& name,
                               const char* passPhrase) {
    InitStores();
    MutexLocker lock(&myMutex);
    CertStore* s = Find(storeName);
    return s != nullptr && s->mKeyCache.LoadKey(storeName, name, passPhrase);
}

void CertStore::UnloadPrivateKey(const std::string& storeName, const CompositeCertName& name) {
    // No InitStores here: a store that is not in memory has no cached key to drop.
    MutexLocker lock(&myMutex);
    if (CertStore* s = Find(storeName))
        s->mKeyCache.DeleteKey(name);
}

// Tells whether an encrypted key file exists, not whether it can be decrypted; a plain .pem file
// does not count.
bool CertStore::HasLocalPrivateKey(const CompositeCertName& name) {
    if (!IsSafeFileName(name.GetStr()))
        return false;
    return Exists(GetKeyStorePath(true) + "/" + name.GetStr() + ".epem");
}

// path is filled only together with a true result; it is cleared first so that an old value cannot
// be taken for a key.
bool CertStore::HasPendingKey(const CompositeCertName& name, std::string& path) {
    logger.Write(Log::INFO, "CertStore::HasPendingKey compositeName: %s ", name.GetStr().c_str());
    path.clear();
    const std::string dir = EnsurePendingDir();
    if (dir.empty()) {
        logger.Write(Log::ERR, "CertStore::MakePrivateKeyPermanent could not get dir");
        return false;
    }
    const std::string part = NamePart(name);
    if (!IsSafeFileName(part))
        return false;
    const std::string candidate = dir + "/" + part + ".epem";
    // It must be a regular file itself: a link of that name is not taken for a key, since
    // MakePrivateKeyPermanent goes on to link and unlink this path.
    if (TypeAt(candidate) != OsUtils::FT_FILE)
        return false;
    path = candidate;
    return true;
}

void CertStore::DeletePendingKey(const CompositeCertName& name) {
    const std::string dir = EnsurePendingDir();
    if (dir.empty()) {
        logger.Write(Log::ERR, "CertStore::DeletePendingKey could not get dir");
        return;
    }
    const std::string part = NamePart(name);
    if (!IsSafeFileName(part))
        return;
    const std::string path = dir + "/" + part + ".epem";
    if (TypeAt(path) == OsUtils::FT_FILE)
        UserTree::Unlink(path);
}

// Moves a pending key to its final name. The source is found by the name part alone, while the
// destination uses the full composite name.
bool CertStore::MakePrivateKeyPermanent(const CompositeCertName& name) {
    if (!IsSafeFileName(name.GetStr())) {
        logger.Write(Log::ERR, "CertStore::MakePrivateKeyPermanent key name is not a safe file name");
        return false;
    }
    const std::string dest = GetKeyStorePath(true) + "/" + name.GetStr() + ".epem";
    std::string src;
    if (!HasPendingKey(name, src)) {
        logger.Write(Log::ERR, "CertStore::MakePrivateKeyPermanent PrivateKey %s not pending",
                     name.GetStr().c_str());
        return false;
    }
    logger.Write(Log::INFO, "CertStore::MakePrivateKeyPermanent dest = %s", dest.c_str());
    logger.Write(Log::INFO, "CertStore::MakePrivateKeyPermanent src = %s", src.c_str());
    // A hard link cannot be made over an existing name, so an earlier key file of this name has to
    // go first.
    UserTree::Unlink(dest);
    // Linking first and unlinking src afterwards keeps the pending key under at least one name
    // throughout; a stop in between leaves it under both.
    const bool linked = UserTree::Link(src, dest);  // never follows a link at src or above
    if (linked) {
        // Handed over through the descriptor, and only when the file is just the pending key
        // and its new name: a pending "key" that is really a third name of some other file
        // is not given away.
        const int fd = UserTree::OpenFile(dest, O_RDONLY).Release();
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 2)
            UserFile::HandToUser(fd, dest);
        if (fd >= 0)
            ::close(fd);
        logger.Write(Log::INFO, "CertStore::MakePrivateKeyPermanent link to %s complete", dest.c_str());
        UserTree::Unlink(src);
        return true;
    }
    logger.Write(Log::ERR, "CertStore::MakePrivateKeyPermanent link failed");
    return false;
}

void CertStore::ConvertKeyNamesToLowerCase() {
    // Listed and renamed through UserTree: a keys folder (or one below it) that is a link is
    // neither listed nor renamed in.
    const std::string keys = GetKeyStorePath(false);
    std::vector<std::string> rel;
    // Folders still to visit, relative to the key folder and ending in a slash; "" is the key
    // folder itself. Taking them from the back walks the tree without recursion.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string sub = pending.back();
        pending.pop_back();
        std::vector<UserTree::Entry> entries;
        if (!UserTree::List(keys + sub, entries))
            continue;
        for (const auto& e : entries) {
            if (S_ISDIR(e.st.st_mode))
                pending.push_back(sub + e.name + "/");
            else if (S_ISREG(e.st.st_mode))
                rel.push_back(sub + e.name);
        }
    }
    // Renaming starts when the listing is complete, so a renamed file cannot turn up in it a
    // second time. "pending/Ab.epem" becomes "pending/ab.epem"; names already in lower case are
    // not touched.
    for (const std::string& r : rel) {
        const std::string lower = Lower(r);
        if (lower != r)
            BaseOsUtils::Rename(keys + r, keys + lower);
    }
}
