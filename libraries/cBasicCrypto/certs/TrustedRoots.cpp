#include "TrustedRoots.h"

#include "CertStore.h"
#include "CertificateInfo.h"
#include "UserTree.h"
#include "Log.h"
#include "PathWatch.h"
#include "StringUtils.h"
#include "tav_config.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

std::mutex gMutex;
std::string gTrustFile = TAV_TRUST_FILE;
std::map<std::string, std::list<ThumbPrint>> gRootNames;  // IsRootName's own copy

std::string CurrentPath() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gTrustFile;
}

// What tells one state of a file from another: any write, replacement, rename over it, owner or
// mode change gives another inode, size or change time.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtim{};
    timespec ctim{};

    static FileId Of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
    bool operator==(const FileId& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtim.tv_sec == o.mtim.tv_sec &&
               mtim.tv_nsec == o.mtim.tv_nsec && ctim.tv_sec == o.ctim.tv_sec && ctim.tv_nsec == o.ctim.tv_nsec;
    }
};

bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The kernel stamps a write with its coarse clock (or, once the time was looked at, a finer one
// that is later still). A file whose stamps are older than the coarse clock read before it was
// opened therefore shows any later write as a new stamp, even one of the same size. A file
// stamped at or after that moment may be written again within the same tick unseen, so what
// was read from it is not kept.
timespec CoarseNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool Settled(const struct stat& st, const timespec& openedAfter) {
    return Before(st.st_mtim, openedAfter) && Before(st.st_ctim, openedAfter);
}

// The last trust file read, so that each check need not read and parse it again.
struct TrustMemo {
    std::string path;
    FileId id;
    std::map<std::string, std::list<ThumbPrint>> roots;
};
std::mutex gTrustMemoMutex;
std::shared_ptr<const TrustMemo> gTrustMemo;
std::atomic<unsigned long> gFilesParsed{0};

}  // namespace

bool TrustedRoots::ReadTrustFile(const std::string& path, std::map<std::string, std::list<ThumbPrint>>& roots) {
    roots.clear();
    const timespec openedAfter = CoarseNow();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        logger.Write(Log::ERR, "TrustedRoots: cannot open trust file %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        logger.Write(Log::ERR, "TrustedRoots: trust file %s refused: it must be a regular file owned by root and writable by root only",
                     path.c_str());
        ::close(fd);
        return false;
    }
    if (st.st_size > static_cast<off_t>(kMaxTrustFileSize)) {
        logger.Write(Log::ERR, "TrustedRoots: trust file %s refused: larger than %zu bytes", path.c_str(),
                     kMaxTrustFileSize);
        ::close(fd);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(gTrustMemoMutex);
        if (gTrustMemo && gTrustMemo->path == path && gTrustMemo->id == FileId::Of(st)) {
            roots = gTrustMemo->roots;
            ::close(fd);
            return true;
        }
    }
    ++gFilesParsed;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxTrustFileSize) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok) {
        logger.Write(Log::ERR, "TrustedRoots: trust file %s could not be read", path.c_str());
        return false;
    }
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    std::map<std::string, std::list<ThumbPrint>> read;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream fields(line);
        std::string name, hex, extra;
        fields >> name;
        if (name.empty() || name[0] == '#')
            continue;
        fields >> hex >> extra;
        unsigned char digest[kThumbPrintLength];
        bool good = extra.empty() && hex.size() == 2 * kThumbPrintLength;
        for (size_t i = 0; good && i < kThumbPrintLength; ++i) {
            const int hi = StringUtils::HexDigitValue(hex[2 * i]);
            const int lo = StringUtils::HexDigitValue(hex[2 * i + 1]);
            good = hi >= 0 && lo >= 0;
            digest[i] = static_cast<unsigned char>(hi * 16 + lo);
        }
        if (!good) {
            logger.Write(Log::ERR, "TrustedRoots: trust file %s refused: line %d is not a name and a SHA-256 thumbprint",
                         path.c_str(), lineNo);
            return false;
        }
        read[name].emplace_back("sha256", static_cast<unsigned int>(kThumbPrintLength), digest);
    }
    if (Settled(st, openedAfter)) {
        auto memo = std::make_shared<TrustMemo>();
        memo->path = path;
        memo->id = FileId::Of(st);
        memo->roots = read;
        std::lock_guard<std::mutex> lock(gTrustMemoMutex);
        gTrustMemo = std::move(memo);
    }
    roots = std::move(read);
    return true;
}

void TrustedRoots::GetRootThumbPrints(std::map<std::string, std::list<ThumbPrint>>& roots) {
    ReadTrustFile(CurrentPath(), roots);
}

bool TrustedRoots::IsRootName(const std::string& name) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gRootNames.empty())
        ReadTrustFile(gTrustFile, gRootNames);
    return gRootNames.count(name) != 0;
}

void TrustedRoots::SetTrustFile(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gTrustFile = path.empty() ? std::string(TAV_TRUST_FILE) : path;
        gRootNames.clear();
    }
    CertificateInfo::mTrustedRootsMutex.WriteLock();
    CertificateInfo::trustedTavoriaRoots.clear();
    CertificateInfo::mTrustedRootsMutex.WriteUnlock();
}

std::string TrustedRoots::GetTrustFile() { return CurrentPath(); }

namespace {

constexpr size_t kMaxAnchorFileSize = 1u << 20;

// Every certificate of a PEM text.
std::vector<X509*> ParsePem(const std::string& text) {
    std::vector<X509*> out;
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    while (bio != nullptr) {
        X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (x == nullptr)
            break;
        // The certificate's cached facts (digest, key identifiers, extension flags) are filled
        // on first use without a lock; filled here, before the parse is shared, threads that
        // check chains with it at once only read them.
        (void)X509_check_purpose(x, -1, 0);
        out.push_back(x);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the text reads as an error
    return out;
}

std::string CommonName(X509* x) {
    char cn[256] = {};
    const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    return n > 0 ? std::string(cn, static_cast<size_t>(n)) : std::string();
}

// The certificates of one PEM file as they were parsed from one state of it. Shared read-only
// between checks; the certificates are freed with the last holder.
struct ParsedPem {
    FileId id;
    std::vector<X509*> certs;
    ParsedPem() = default;
    ParsedPem(const ParsedPem&) = delete;
    ParsedPem& operator=(const ParsedPem&) = delete;
    ~ParsedPem() {
        for (X509* x : certs)
            X509_free(x);
    }
};
using PemRef = std::shared_ptr<const ParsedPem>;

// Full path to the last parse of that file. Entries of files that went away are dropped when
// their folder is listed again.
std::mutex gPemMutex;
std::map<std::string, PemRef> gPemMemo;

PemRef Remembered(const std::string& path, const struct stat& st) {
    std::lock_guard<std::mutex> lock(gPemMutex);
    auto it = gPemMemo.find(path);
    if (it != gPemMemo.end() && it->second->id == FileId::Of(st))
        return it->second;
    return nullptr;
}

// The certificates of the open root file fd (fstat facts st) at path: the remembered parse when
// the file is still in the state it was parsed from, else read and parsed now. Null when it
// cannot be read.
PemRef ParsedRootFile(int fd, const struct stat& st, const timespec& openedAfter, const std::string& path,
                      size_t maxBytes) {
    if (PemRef known = Remembered(path, st))
        return known;
    std::string text;
    if (!UserTree::ReadOpenFile(fd, text, maxBytes))
        return nullptr;
    ++gFilesParsed;
    auto parsed = std::make_shared<ParsedPem>();
    parsed->id = FileId::Of(st);
    parsed->certs = ParsePem(text);
    std::lock_guard<std::mutex> lock(gPemMutex);
    if (Settled(st, openedAfter))
        gPemMemo[path] = parsed;
    else
        gPemMemo.erase(path);
    return parsed;
}

// What OpenRootFileAt accepts, judged from lstat facts: a regular file with no other name, of
// root's and writable by root alone.
bool RootsOwnSoleFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool Pinned(X509* x, const std::map<std::string, std::list<ThumbPrint>>& pins) {
    auto it = pins.find(CommonName(x));
    if (it == pins.end())
        return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(x, EVP_sha256(), digest, &length) != 1)
        return false;
    const ThumbPrint mine("sha256", length, digest);
    for (const ThumbPrint& tp : it->second)
        if (tp == mine)
            return true;
    return false;
}

// Which registrar certificates chained to which roots, for one set of parses. A parse is one
// state of one file (a change of the file gives another parse), and the memo holds its parses,
// so equal pointers mean the same bytes of the same files. Besides the certificates, only the
// time enters a chain check: the memo is made only when every certificate involved was within
// its validity period, and used only while every one still is, so no answer changes meanwhile.
struct ChainMemo {
    PemRef rootFile;
    std::vector<X509*> roots;  // the pinned roots of the store, in the order added
    std::vector<PemRef> registrarFiles;
    std::vector<X509*> chained;
};
std::mutex gChainMemoMutex;
std::shared_ptr<const ChainMemo> gChainMemo;
std::atomic<unsigned long> gChainChecks{0};

std::shared_ptr<const ChainMemo> RememberedChains(const PemRef& rootFile, const std::vector<X509*>& roots,
                                                  const std::vector<PemRef>& registrarFiles) {
    std::shared_ptr<const ChainMemo> memo;
    {
        std::lock_guard<std::mutex> lock(gChainMemoMutex);
        memo = gChainMemo;
    }
    if (!memo || memo->rootFile != rootFile || memo->roots != roots || memo->registrarFiles != registrarFiles)
        return nullptr;
    for (X509* x : roots)
        if (!TrustedRoots::InItsTime(x))
            return nullptr;
    for (const PemRef& file : registrarFiles)
        for (X509* x : file->certs)
            if (!TrustedRoots::InItsTime(x))
                return nullptr;
    return memo;
}

// A trusted store's folder, opened by one safe resolution. The folder must be root's own (see
// CertStore::GetCertStorePath with creation); when it is not, or is missing, that call makes it
// so and it is opened again. Checked here, on the descriptor the files are then read through,
// instead of by a walk of its own before each check.
UserTree::Fd OpenTrustedStoreDir(const std::string& storeName) {
    const std::string path = CertStore::GetCertStorePath(storeName, false);
    UserTree::Fd fd = UserTree::OpenDir(path);
    struct stat st {};
    if (fd.Ok() && ::fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && st.st_gid == 0 &&
        (st.st_mode & 07777) == CertStore::kTrustedStoreMode)
        return fd;
    fd = UserTree::Fd();
    CertStore::GetCertStorePath(storeName, true);
    return UserTree::OpenDir(path);
}

}  // namespace

unsigned long TrustedRoots::FilesParsed() { return gFilesParsed.load(); }

bool TrustedRoots::InItsTime(X509* x) {
    return X509_cmp_current_time(X509_get0_notBefore(x)) < 0 && X509_cmp_current_time(X509_get0_notAfter(x)) > 0;
}

unsigned long TrustedRoots::RegistrarChainChecks() { return gChainChecks.load(); }

namespace {

// A file the build looked at, with the facts of it that decided whether it was trusted.
struct SeenFile {
    std::string path;
    struct stat st {};
};

// Whether the name still leads to the very file in the very state that was seen.
bool StillAsSeen(const SeenFile& f) {
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) != 0)
        return false;
    return st.st_dev == f.st.st_dev && st.st_ino == f.st.st_ino && st.st_nlink == f.st.st_nlink &&
           st.st_uid == f.st.st_uid && st.st_mode == f.st.st_mode && st.st_size == f.st.st_size &&
           st.st_ctim.tv_sec == f.st.st_ctim.tv_sec && st.st_ctim.tv_nsec == f.st.st_ctim.tv_nsec;
}

// Builds a store from the files as they are now. inTime: every certificate whose validity
// decided what the store holds (the pinned roots added and the registrar candidates), each with
// a reference of its own, for the caller to free. seen: the root file and registrar files looked
// at, with their facts as the build saw them.
X509_STORE* BuildAnchorStore(int* rootCount, std::vector<X509*>* inTime, std::vector<SeenFile>* seen) {
    if (rootCount != nullptr)
        *rootCount = 0;
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr)
        return nullptr;
    std::map<std::string, std::list<ThumbPrint>> pins;
    TrustedRoots::GetRootThumbPrints(pins);

    // The roots: only those the trust file pins, whatever else the root file holds. The files
    // are opened (and their owner checked) at every call; only their parse is kept, for as long
    // as the file stays in the state it was parsed from.
    int roots = 0;
    std::vector<X509*> rootsAdded;
    const std::string rootFile =
        CertStore::GetCertStorePath(CertStore::kRootStore, false) + "/" + CertStore::kRootCertsFile;
    PemRef rootCerts;
    {
        const timespec openedAfter = CoarseNow();
        struct stat st {};
        UserTree::Fd rootDir = OpenTrustedStoreDir(CertStore::kRootStore);
        UserTree::Fd fd;
        if (rootDir.Ok())
            fd = UserTree::OpenRootFileAt(rootDir.Get(), CertStore::kRootCertsFile, st, rootFile);
        if (fd.Ok()) {
            rootCerts = ParsedRootFile(fd.Get(), st, openedAfter, rootFile, kMaxAnchorFileSize);
            if (seen != nullptr)
                seen->push_back({rootFile, st});
        }
    }
    const bool read = rootCerts != nullptr;
    if (read) {
        for (X509* x : rootCerts->certs) {
            const bool pinned = Pinned(x, pins);
            if (pinned && X509_STORE_add_cert(store, x) == 1) {
                ++roots;
                rootsAdded.push_back(x);
            }
            else if (!pinned)
                logger.Write(Log::ERR, "TrustedRoots: %s in %s is not a pinned root, not trusted", CommonName(x).c_str(),
                             rootFile.c_str());
        }
    }
    ERR_clear_error();
    if (rootCount != nullptr)
        *rootCount = read ? roots : -1;

    // The registrar certificates: only those that chain to the roots above, with the others of
    // the folder as the intermediates. A self-issued one is never an anchor. The folder is
    // resolved once and each file opened by its name in it.
    std::vector<X509*> candidates;
    std::vector<PemRef> held;  // keeps the candidates alive until the store has its own references
    const std::string dir = CertStore::GetCertStorePath(CertStore::kRegistrarStore, false);
    std::vector<UserTree::Entry> entries;
    UserTree::Fd dirFd;
    if (roots > 0)
        dirFd = OpenTrustedStoreDir(CertStore::kRegistrarStore);
    if (dirFd.Ok() && UserTree::ListAt(dirFd.Get(), entries)) {
        std::set<std::string> present;
        for (const auto& e : entries) {
            const std::string& n = e.name;
            if (!S_ISREG(e.st.st_mode) || n.size() < 5 || n.compare(n.size() - 4, 4, ".pem") != 0)
                continue;
            const std::string path = dir + "/" + n;
            present.insert(path);
            if (seen != nullptr)
                seen->push_back({path, e.st});
            // The listing's own facts of the name (taken through the folder's descriptor, without
            // following a link) are those the open below would check and compare: a file that
            // passes its checks and is in the state it was parsed from need not be opened.
            PemRef parsed = RootsOwnSoleFile(e.st) ? Remembered(path, e.st) : nullptr;
            if (!parsed) {
                const timespec openedAfter = CoarseNow();
                struct stat st {};
                UserTree::Fd fd = UserTree::OpenRootFileAt(dirFd.Get(), n, st);
                if (!fd.Ok())
                    continue;
                parsed = ParsedRootFile(fd.Get(), st, openedAfter, path, kMaxAnchorFileSize);
                if (!parsed)
                    continue;
            }
            for (X509* x : parsed->certs)
                if (X509_check_issued(x, x) != X509_V_OK)
                    candidates.push_back(x);
            held.push_back(std::move(parsed));
        }
        std::lock_guard<std::mutex> lock(gPemMutex);
        const std::string prefix = dir + "/";
        for (auto it = gPemMemo.lower_bound(prefix); it != gPemMemo.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
            if (it->first.find('/', prefix.size()) == std::string::npos && present.count(it->first) == 0)
                it = gPemMemo.erase(it);
            else
                ++it;
        }
    }
    if (inTime != nullptr) {
        for (X509* x : rootsAdded)
            if (X509_up_ref(x) == 1)
                inTime->push_back(x);
        for (X509* x : candidates)
            if (X509_up_ref(x) == 1)
                inTime->push_back(x);
    }
    if (candidates.empty())
        return store;
    // Every check asks this for the same files; their chains are verified once per state of
    // them (see ChainMemo).
    if (auto memo = RememberedChains(rootCerts, rootsAdded, held)) {
        for (X509* x : memo->chained)
            X509_STORE_add_cert(store, x);
        ERR_clear_error();
        return store;
    }
    bool allInTime = true;
    for (X509* x : rootsAdded)
        allInTime = allInTime && TrustedRoots::InItsTime(x);
    for (X509* x : candidates)
        allInTime = allInTime && TrustedRoots::InItsTime(x);
    ++gChainChecks;
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (X509* x : candidates)
        sk_X509_push(untrusted, x);
    std::vector<X509*> chained;
    for (X509* x : candidates) {
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        if (ctx != nullptr && X509_STORE_CTX_init(ctx, store, x, untrusted) == 1 && X509_verify_cert(ctx) == 1)
            chained.push_back(x);
        X509_STORE_CTX_free(ctx);
    }
    for (X509* x : chained)
        X509_STORE_add_cert(store, x);
    sk_X509_free(untrusted);
    ERR_clear_error();
    if (allInTime) {
        auto memo = std::make_shared<ChainMemo>();
        memo->rootFile = rootCerts;
        memo->roots = std::move(rootsAdded);
        memo->registrarFiles = std::move(held);
        memo->chained = std::move(chained);
        std::lock_guard<std::mutex> lock(gChainMemoMutex);
        gChainMemo = std::move(memo);
    }
    return store;
}

// The store last built, shared by every caller for as long as it is what a build would give
// again: the same files (trust file, root folder, registrar folder, watched from before they
// were read: any change on the way to them or in them is seen at the next call) and every
// certificate that decided its contents still within its validity period (at the first moment
// one leaves it, or was not yet in it, the store is built again). The store is never changed
// once shared: callers only verify against it (a verify callback goes on their own context).
class SharedAnchors {
public:
    static SharedAnchors& Get() {
        static auto* shared = new SharedAnchors();  // used by threads that outlive static objects
        return *shared;
    }

    X509_STORE* Store(int* rootCount) {
        const std::vector<std::string> paths = {
            CurrentPath(), CertStore::GetCertStorePath(CertStore::kRootStore, false),
            CertStore::GetCertStorePath(CertStore::kRegistrarStore, false)};
        std::lock_guard<std::mutex> lock(mMutex);
        if (paths != mPaths) {
            mPaths = paths;
            mWatch.Disarm();
            DropLocked();
        }
        uint64_t state = mWatch.State();
        if (mStore != nullptr && state != 0 && state == mState && mFileState != 0 &&
            mFileWatch.State() == mFileState && AllInTimeLocked()) {
            ++mHits;
            X509_STORE_up_ref(mStore);
            if (rootCount != nullptr)
                *rootCount = mRoots;
            return mStore;
        }
        DropLocked();
        // Armed before the files are read, so that a change while they are read is seen: names
        // made, removed or replaced in the folders, writes, owner and mode changes.
        if (state == 0) {
            std::vector<PathWatch::Target> targets;
            for (const std::string& path : paths)
                targets.push_back({path, true});
            mWatch.Arm(targets);
            state = mWatch.State();
        }
        int roots = 0;
        std::vector<X509*> inTime;
        std::vector<SeenFile> seen;
        X509_STORE* store = BuildAnchorStore(&roots, &inTime, &seen);
        if (rootCount != nullptr)
            *rootCount = roots;
        mStore = store;
        mRoots = roots;
        mInTime = std::move(inTime);
        // A folder's watch does not hear of a second name given to one of its files from
        // elsewhere (or taken away): each file read is watched itself too, from a moment at which
        // it is still as the build saw it.
        std::vector<PathWatch::Target> files;
        for (const SeenFile& f : seen)
            files.push_back({f.path, true});
        bool filesAsSeen = state != 0 && mFileWatch.Arm(files);
        mFileState = mFileWatch.State();
        for (size_t i = 0; filesAsSeen && i < seen.size(); ++i)
            filesAsSeen = StillAsSeen(seen[i]);
        if (store == nullptr || !filesAsSeen || mFileState == 0 || mWatch.State() != state || !AllInTimeLocked()) {
            mStore = nullptr;  // the caller's alone
            DropLocked();
            mWatch.Disarm();  // the next call arms and reads everything afresh
            return store;
        }
        mState = state;
        X509_STORE_up_ref(store);
        return store;
    }

    unsigned long Hits() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHits;
    }

private:
    bool AllInTimeLocked() const {
        for (X509* x : mInTime)
            if (!TrustedRoots::InItsTime(x))
                return false;
        return true;
    }
    void DropLocked() {
        if (mStore != nullptr)
            X509_STORE_free(mStore);
        mStore = nullptr;
        for (X509* x : mInTime)
            X509_free(x);
        mInTime.clear();
        mState = 0;
        mRoots = 0;
        mFileWatch.Disarm();
        mFileState = 0;
    }

    std::mutex mMutex;
    PathWatch mWatch;
    std::vector<std::string> mPaths;
    uint64_t mState = 0;  // the watch state the kept store was built under
    PathWatch mFileWatch;  // the files the kept store was read from
    uint64_t mFileState = 0;
    X509_STORE* mStore = nullptr;
    int mRoots = 0;
    std::vector<X509*> mInTime;
    unsigned long mHits = 0;
};

}  // namespace

X509_STORE* TrustedRoots::NewAnchorStore(int* rootCount) { return SharedAnchors::Get().Store(rootCount); }

unsigned long TrustedRoots::SharedStoreHits() { return SharedAnchors::Get().Hits(); }
