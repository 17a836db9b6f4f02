// Certificate validation: the issuer chain, the chain check by the TLS library, the platform's
// rules by usage, the trusted roots and the TLS verify callback.

#include "CertificateInfo.h"

#include "CertStore.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "PathWatch.h"
#include "RegistryCalls.h"
#include "TrustedRoots.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

std::map<std::string, std::list<ThumbPrint>>& CertificateInfo::trustedTavoriaRoots =
    *new std::map<std::string, std::list<ThumbPrint>>();
RWMutex CertificateInfo::mTrustedRootsMutex;
std::atomic<long long> CertificateInfo::gIssuerRetrievalGate{0};
std::atomic<long long> CertificateInfo::gCallbackGate{0};
std::map<std::string, TimeClass>& CertificateInfo::gRegistryFetchTimes =
    *new std::map<std::string, TimeClass>();
Mutex CertificateInfo::gRegistryFetchMutex;

namespace {

long long Now() { return static_cast<long long>(std::time(nullptr)); }

// A gate's value, set to `startAgo` seconds before now on first use.
long long GateValue(std::atomic<long long>& gate, long long startAgo) {
    long long v = gate.load();
    if (v == 0) {
        long long expected = 0;
        gate.compare_exchange_strong(expected, Now() - startAgo);
        v = gate.load();
    }
    return v;
}

long long AsnEpoch(const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1)
        return -1;
    return static_cast<long long>(timegm(&tm));
}

bool StartsWith(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

RegistryCalls& Registry() { return RegistryCalls::Current(); }

std::atomic<unsigned long> gChainVerifications{0};

// One trust decision checks a certificate and then, by the usage rules, each issuer above it,
// all within microseconds. Its first chain check verifies the whole chain up to a pinned root
// against the files as they are; an issuer whose exact certificate (every byte) is in that
// chain has thereby been verified at the same moment against the same anchors, so the
// decision's later checks of it need not build the store and verify again. Kept per thread,
// for the outermost decision only; gone when it ends, so the next decision reads the files
// afresh.
struct DecisionChain {
    int depth = 0;
    std::vector<X509*> verified;  // references of our own
};
thread_local DecisionChain tDecision;

class DecisionScope {
public:
    DecisionScope() { ++tDecision.depth; }
    ~DecisionScope() {
        if (--tDecision.depth > 0)
            return;
        for (X509* x : tDecision.verified)
            X509_free(x);
        tDecision.verified.clear();
    }
    DecisionScope(const DecisionScope&) = delete;
    DecisionScope& operator=(const DecisionScope&) = delete;
};

bool VerifiedInThisDecision(X509* x) {
    for (X509* v : tDecision.verified)
        if (X509_cmp(v, x) == 0)
            return true;
    return false;
}

void KeepVerifiedChain(X509_STORE_CTX* ctx) {
    if (tDecision.depth == 0 || !tDecision.verified.empty())
        return;
    STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(ctx);
    if (chain == nullptr)
        return;
    for (int i = 0; i < sk_X509_num(chain); ++i)
        tDecision.verified.push_back(sk_X509_value(chain, i));  // the stack's references become ours
    sk_X509_free(chain);
}

// Chain checks that passed, kept across decisions for as long as nothing they depended on can
// have changed. A check's answer depends on the certificate's bytes, the anchors (the trust file,
// the root file and the registrar folder's files, read afresh by each check) and the time. The
// files are watched (PathWatch: any change to them, to their folders or to a name on the way to
// them is seen at the next use), a verdict is kept per exact certificate and only while every
// certificate of the chain it was verified in is within its validity period. A failure is never
// kept: it is checked again, with its fetches and log lines, every time.
class TrustVerdicts {
public:
    static TrustVerdicts& Get() {
        static auto* verdicts = new TrustVerdicts();  // used by threads that outlive static objects
        return *verdicts;
    }

    // True when x was verified under the files' current state and its chain is still in time;
    // the chain it was verified in is then handed to the decision as its first check's would be.
    // paths: Paths() as the caller found them for this check.
    bool Known(X509* x, const std::vector<std::string>& paths) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!CurrentLocked(paths))
            return false;
        const long long now = Now();
        for (const Verdict& v : mVerdicts) {
            if (X509_cmp(v.cert, x) != 0)
                continue;
            if (!(v.notBefore < now && now < v.notAfter))
                return false;
            if (tDecision.depth > 0 && tDecision.verified.empty()) {
                for (X509* c : v.chain) {
                    X509_up_ref(c);
                    tDecision.verified.push_back(c);
                }
            }
            ++mHits;
            return true;
        }
        return false;
    }

    // Called before a check reads the files: arms the watch when it is not, so that what the
    // check reads is covered by it. The watch's state then, for Remember (0: nothing can be kept).
    uint64_t Prepare(const std::vector<std::string>& paths) {
        std::lock_guard<std::mutex> lock(mMutex);
        FollowPathsLocked(paths);
        return ArmLocked();
    }

    // Keeps x's passed check, with the chain it was verified in. Each issuer of that chain was
    // verified in the same run against the same anchors, up to the same root: its own check
    // would give the same answer, so it is kept too, with the part of the chain above it.
    // readAt is what Prepare gave before the files were read: a verdict is kept only when the
    // watch has stayed in that very state since (another thread may have armed it again
    // meanwhile, after a change this check's reading did not see).
    void Remember(X509* x, X509_STORE_CTX* ctx, uint64_t readAt) {
        if (readAt == 0)
            return;
        STACK_OF(X509)* stack = X509_STORE_CTX_get1_chain(ctx);
        if (stack == nullptr)
            return;
        std::vector<X509*> chain;
        for (int i = 0; i < sk_X509_num(stack); ++i)
            chain.push_back(sk_X509_value(stack, i));  // the stack's references become ours
        sk_X509_free(stack);
        std::vector<Verdict> made;
        bool dated = !chain.empty() && X509_cmp(chain.front(), x) == 0;
        for (size_t i = chain.size(); dated && i-- > 0;) {
            Verdict v;
            v.cert = chain[i];
            X509_up_ref(v.cert);
            v.notBefore = AsnEpoch(X509_get0_notBefore(chain[i]));
            v.notAfter = AsnEpoch(X509_get0_notAfter(chain[i]));
            dated = v.notBefore >= 0 && v.notAfter >= 0;
            if (!made.empty()) {
                v.notBefore = std::max(v.notBefore, made.back().notBefore);
                v.notAfter = std::min(v.notAfter, made.back().notAfter);
            }
            for (size_t j = i; j < chain.size(); ++j) {
                X509_up_ref(chain[j]);
                v.chain.push_back(chain[j]);
            }
            made.push_back(std::move(v));
        }
        for (X509* c : chain)
            X509_free(c);
        std::lock_guard<std::mutex> lock(mMutex);
        const uint64_t state = mWatch.State();
        if (!dated || state == 0 || state != readAt || PathsChangedLocked()) {
            for (Verdict& v : made)
                Free(v);
            return;
        }
        if (state != mState) {
            Clear();
            mState = state;
        }
        for (Verdict& v : made) {
            for (auto it = mVerdicts.begin(); it != mVerdicts.end(); ++it) {
                if (X509_cmp(it->cert, v.cert) == 0) {
                    Free(*it);
                    mVerdicts.erase(it);
                    break;
                }
            }
            if (mVerdicts.size() >= kMaxVerdicts) {
                Free(mVerdicts.front());
                mVerdicts.pop_front();
            }
            mVerdicts.push_back(std::move(v));
        }
    }

    // The files a check reads: the trust file, then the folders of the two trusted stores of the
    // current home.
    static std::vector<std::string> Paths() {
        return {TrustedRoots::GetTrustFile(), CertStore::GetCertStorePath(CertStore::kRootStore, false),
                CertStore::GetCertStorePath(CertStore::kRegistrarStore, false)};
    }

    unsigned long Hits() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHits;
    }

    // Whether a file of the root or registrar folder exists, as stat says. A regular file seen
    // there (not a link) is known to be there for as long as the watch stays in the state it was
    // in before it was seen: its removal, its renaming or its replacement, and any change of a
    // folder on the way, would have been a change. Anything else is looked at each time.
    bool FileExists(const std::string& path, const std::vector<std::string>& paths) {
        uint64_t before = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            FollowPathsLocked(paths);
            before = ArmLocked();
            if (before != 0 && Watched(path)) {
                auto it = mSeen.find(path);
                if (it != mSeen.end() && it->second == before)
                    return true;
            }
        }
        ++mFileLookups;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            std::lock_guard<std::mutex> lock(mMutex);
            if (before != 0 && Watched(path) && mWatch.State() == before) {
                if (mSeen.size() >= kMaxSeen)
                    mSeen.clear();
                mSeen[path] = before;
            }
            return true;
        }
        return OsUtils::FileExists(path);
    }

    unsigned long FileLookups() const { return mFileLookups.load(); }

private:
    static constexpr size_t kMaxVerdicts = 64;
    static constexpr size_t kMaxSeen = 256;

    // The watch's state, armed first when it is not (what was kept under an earlier state goes).
    uint64_t ArmLocked() {
        if (const uint64_t state = mWatch.State())
            return state;
        std::vector<PathWatch::Target> targets;
        for (const std::string& path : mPaths)
            targets.push_back({path, true});
        mWatch.Arm(targets);
        mState = 0;
        Clear();
        mSeen.clear();
        return mWatch.State();
    }

    // A file directly in the root or the registrar folder (whose entries the watch covers).
    bool Watched(const std::string& path) const {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash + 1 >= path.size())
            return false;
        const std::string dir = path.substr(0, slash);
        const std::string name = path.substr(slash + 1);
        if (name == "." || name == "..")
            return false;
        return mPaths.size() == 3 && (dir == mPaths[1] || dir == mPaths[2]);
    }
    struct Verdict {
        X509* cert = nullptr;
        std::vector<X509*> chain;
        long long notBefore = 0;
        long long notAfter = 0;
    };

    static void Free(Verdict& v) {
        X509_free(v.cert);
        for (X509* c : v.chain)
            X509_free(c);
        v.cert = nullptr;
        v.chain.clear();
    }
    void Clear() {
        for (Verdict& v : mVerdicts)
            Free(v);
        mVerdicts.clear();
    }

    bool PathsChangedLocked() { return Paths() != mPaths; }

    // The files of the current home and trust file; a change of them drops all that was kept.
    void FollowPathsLocked(const std::vector<std::string>& paths) {
        if (paths == mPaths)
            return;
        mPaths = paths;
        mWatch.Disarm();
        mState = 0;
        Clear();
        mSeen.clear();
    }

    // Whether the kept verdicts still hold: same files, watch armed and quiet since they were
    // kept. Otherwise they are dropped.
    bool CurrentLocked(const std::vector<std::string>& paths) {
        FollowPathsLocked(paths);
        const uint64_t state = mWatch.State();
        if (state != 0 && state == mState)
            return true;
        Clear();
        mState = 0;
        return false;
    }

    std::mutex mMutex;
    PathWatch mWatch;
    std::vector<std::string> mPaths;
    uint64_t mState = 0;  // the watch state the verdicts were kept under
    std::deque<Verdict> mVerdicts;
    unsigned long mHits = 0;
    std::map<std::string, uint64_t> mSeen;  // files seen existing, with the watch state before
    std::atomic<unsigned long> mFileLookups{0};
};

}  // namespace

unsigned long CertificateInfo::ChainVerifications() { return gChainVerifications.load(); }

unsigned long CertificateInfo::KeptTrustVerdicts() { return TrustVerdicts::Get().Hits(); }

unsigned long CertificateInfo::TrustFileLookups() { return TrustVerdicts::Get().FileLookups(); }

// ------------------------------------------------------------------------------------------
// The issuer chain

bool CertificateInfo::IssuerGateOpen() const {
    return Now() - GateValue(gIssuerRetrievalGate, kIssuerGateStartSeconds) > kIssuerGateSeconds;
}

void CertificateInfo::CloseIssuerGate() { gIssuerRetrievalGate.store(Now()); }

bool CertificateInfo::GetCertIssuer() {
    if (mX509 == nullptr)
        return false;
    mIssuer.reset();
    const std::string issuerCn = GetIssuerCommonName();
    const std::string cn = GetCommonName();
    if (issuerCn == cn)
        return true;  // self-issued

    if ((mUsage & kRegistrarSigner) != 0 && StartsWith(cn, kSignerPrefix)) {
        mIssuer = LookUpIssuer(CertStore::kRegistrarStore);
        if (mIssuer->mX509 == nullptr && IssuerGateOpen()) {
            Registry().LoadRegistrarCerts(issuerCn);
            mIssuer = LookUpIssuer(CertStore::kRegistrarStore);
        }
        if (mIssuer->mX509 == nullptr) {
            logger.Write(Log::FATAL, "RegistryRequest failed to retrieve issuer certificate: %s+%x at %d",
                         issuerCn.c_str(), mIssuerCertId, 3014);
            CloseIssuerGate();
        }
        return mIssuer->mX509 != nullptr;
    }
    if ((mUsage & kRegistrarMask) != 0) {
        mIssuer = LookUpIssuer(CertStore::kRootStore);
        if (mIssuer->mX509 == nullptr && IssuerGateOpen()) {
            logger.Write(Log::FATAL, "RegistryRequest failed to retrieve issuer certificate: %s+%x at %d",
                         issuerCn.c_str(), mIssuerCertId, 3029);
            Registry().LoadRegistrarCerts(kRootRegistrarName);
            mIssuer = LookUpIssuer(CertStore::kRootStore);
            if (mIssuer->mX509 == nullptr) {
                logger.Write(Log::FATAL,
                             "RegistryRequest failed to retrieve issuer certificate: %s+%x at %d",
                             issuerCn.c_str(), mIssuerCertId, 3039);
                CloseIssuerGate();
            }
        }
        return mIssuer->mX509 != nullptr;
    }
    if ((mUsage & kRegistryRoot) != 0)
        return true;

    mIssuer = LookUpIssuer(CertStore::kRegistrarStore);
    if (mIssuer->mX509 == nullptr && IssuerGateOpen()) {
        logger.Write(Log::EVENT, "RegistryRequest retrieving issuer certificate: %s+%x", issuerCn.c_str(),
                     mIssuerCertId);
        Registry().LoadRegistrarCerts(issuerCn);
        mIssuer = LookUpIssuer(CertStore::kRegistrarStore);
        if (mIssuer->mX509 == nullptr) {
            logger.Write(Log::FATAL, "RegistryRequest failed to retrieve issuer certificate: %s+%x",
                         issuerCn.c_str(), mIssuerCertId);
            CloseIssuerGate();
        }
    }
    return mIssuer->mX509 != nullptr;
}

// ------------------------------------------------------------------------------------------
// Time frame and the chain check

bool CertificateInfo::IsValidTimeFrame() const {
    if (mX509 == nullptr)
        return false;
    // Both dates are compared as UTC instants; neither the local zone nor the locale enters.
    long long start = 0;
    long long end = 0;
    if (!ValidityWindow(mX509, start, end))
        return false;
    const long long now = Now();
    return start >= 0 && end >= 0 && start <= now && now <= end;
}

std::string CertificateInfo::GetRootPath() { return CertStore::GetCertStorePath(CertStore::kRootStore, true); }

std::string CertificateInfo::GetRegistrarPath() {
    return CertStore::GetCertStorePath(CertStore::kRegistrarStore, true);
}

bool CertificateInfo::IsValidTrustedCert(int failedDepth) const {
    logger.Write(Log::DEBUG2, "IsValidTrustedCert? %s issuer: %s depth: %d", GetCommonName().c_str(),
                 GetIssuerCommonName().c_str(), failedDepth);
    if (mX509 == nullptr || !IsValidTimeFrame()) {
        logger.Write(Log::ERR,
                     "Certificate is expired or not yet valid: Start Date: %s End Date: %s Current: %s",
                     GetStartDate(mX509).c_str(), GetEndDate(mX509).c_str(),
                     TimeClass(0).GetDateTime(false).c_str());
        return false;
    }
    if ((mUsage & kRegistryRoot) != 0 && IsTrustedTavoriaRoot())
        return true;
    if (tDecision.depth > 0 && VerifiedInThisDecision(mX509))
        return true;
    // The folders are made root's own, where they are not yet, by the anchor store below, which
    // reads them; here only their paths are needed.
    const std::vector<std::string> paths = TrustVerdicts::Paths();
    const std::string rootFile = paths[1] + "/" + CertStore::kRootCertsFile;
    if (!TrustVerdicts::Get().FileExists(rootFile, paths)) {
        Registry().LoadRegistrarCerts(kRootRegistrarName);
        CertStore::LoadAllStores();
    }
    // An issuer below the roots lives in the registrar directory; fetch it when its file is
    // missing. A registrar root's issuer is a root, which only the root file holds, so its
    // loaded issuer is kept for the rules that follow.
    const std::string issuerCn = GetIssuerCommonName();
    if (!TrustedRoots::IsRootName(issuerCn) && (mUsage & kRegistrarRoot) == 0) {
        const std::string issuerFile =
            paths[2] + "/" + CompositeCertName::OfName(issuerCn, GetIssuerCertId(mX509)).GetStr() + ".pem";
        if (!TrustVerdicts::Get().FileExists(issuerFile, paths)) {
            Registry().LoadRegistrarCerts(issuerCn);
            CertStore::LoadAllStores();
            mIssuer = LookUpIssuer(CertStore::kRegistrarStore);
        }
    }
    if (TrustVerdicts::Get().Known(mX509, paths))
        return true;
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    if (!ctx) {
        logger.Write(Log::ERR, "IsValidTrustedCert: xStoreCtx == NULL");
        return false;
    }
    const uint64_t readAt = TrustVerdicts::Get().Prepare(paths);
    // The anchors are the pinned roots of the root file and the registrar certificates that
    // chain to them, read from root's own files: what the user could have put there is not
    // trusted.
    int roots = 0;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(TrustedRoots::NewAnchorStore(&roots),
                                                                   X509_STORE_free);
    if (!store) {
        logger.Write(Log::ERR, "IsValidTrustedCert: xStore == NULL");
        return false;
    }
    if (roots < 0) {
        logger.Write(Log::ERR, "Error loading cert file %s", rootFile.c_str());
        ERR_clear_error();
        return false;
    }
    // The store is shared (TrustedRoots::NewAnchorStore) and never changed: the callback goes on
    // this check's own context.
    if (X509_STORE_CTX_init(ctx.get(), store.get(), mX509, nullptr) != 1) {
        logger.Write(Log::ERR, "X509_STORE_CTX_init failed\n");
        ERR_clear_error();
        return false;
    }
    X509_STORE_CTX_set_verify_cb(ctx.get(), VerifyCertCallback);
    ++gChainVerifications;
    const int result = X509_verify_cert(ctx.get());
    const int error = X509_STORE_CTX_get_error(ctx.get());
    const int depth = X509_STORE_CTX_get_error_depth(ctx.get());
    if (result > 0) {
        KeepVerifiedChain(ctx.get());
        TrustVerdicts::Get().Remember(mX509, ctx.get(), readAt);
    }
    ctx.reset();
    store.reset();
    ERR_clear_error();
    if (result > 0)
        return true;
    logger.Write(Log::ERR,
                 "CertificateInfo::IsValidTrustedCert %s %x, depth %d _failedDepth %d. Failed, will try to load missing files.",
                 GetCommonName().c_str(), mCertId, depth, failedDepth);
    if ((error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT) &&
        depth != failedDepth && GetMissingRegistrarCert(depth))
        return IsValidTrustedCert(depth);
    logger.Write(Log::ERR, "CertificateInfo::IsValidTrustedCert (%s) issuer %s,%x not found depth: %d _failedDepth: %d",
                 GetCommonName().c_str(), GetIssuer().c_str(), mIssuer ? mIssuer->mCertId : 0u, depth,
                 failedDepth);
    return false;
}

bool CertificateInfo::GetMissingRegistrarCert(int depth) const {
    std::string name = GetIssuerCommonName();
    uint32_t id = mIssuerCertId;
    const std::string registry = Registry().GetRegistrarRegistry(name);
    logger.Write(Log::ERR, "GetMissingRegistrarCert: cert: %s issuer: %s+%x registry: %s store: %s depth: %d",
                 GetCommonName().c_str(), name.c_str(), id, registry.c_str(), mStoreId.c_str(), depth);
    const CertificateInfo* reached = this;
    // Up the loaded chain to the record whose issuer is missing (records without a
    // certificate are not walked into).
    int steps = 0;
    while (depth > 0 && steps < depth && reached->mIssuer && reached->mIssuer->mX509 != nullptr) {
        reached = reached->mIssuer.get();
        name = reached->GetIssuerCommonName();
        id = reached->mIssuerCertId;
        ++steps;
    }
    {
        MutexLocker lock(&gRegistryFetchMutex);
        auto it = gRegistryFetchTimes.find(registry);
        if (it != gRegistryFetchTimes.end() && it->second.GetElapsedMSecs() < kRegistryRetryMs) {
            logger.Write(Log::EVENT, "%s Cert %s, registry %s certs retrieval attempted %d s ago, returning false.",
                         "GetMissingRegistrarCert", name.c_str(), registry.c_str(),
                         static_cast<int>(it->second.GetElapsedSeconds()));
            return false;
        }
        gRegistryFetchTimes[registry] = TimeClass(0);
    }
    CertificateInfo probe;
    if (probe.FindCertificate(name, CertStore::kRegistrarStore, id)) {
        CertStore::SaveCertInStoreAsPem(CertStore::kRegistrarStore, DomainName(name));
        return true;
    }
    Registry().LoadRegistrarCerts(name);
    if (probe.FindCertificate(name, CertStore::kRegistrarStore, id))
        return true;
    if (probe.FindCertificate(name, CertStore::kRootStore, id)) {
        CertStore::SaveCertInStoreAsPem(CertStore::kRootStore, DomainName(name));
        return true;
    }
    const std::string registrar = reached->GetRegistrar();
    const std::string registrarRegistry = Registry().GetRegistrarRegistry(registrar);
    if (registrarRegistry.empty() || name.empty())
        return false;
    return Registry().GetRegistrarCerts(registrarRegistry, name);
}

// ------------------------------------------------------------------------------------------
// The platform rules

bool CertificateInfo::IsValidTavoriaCert(int& err, bool checkFingerprint) const {
    DecisionScope decision;
    if (!IsValidTrustedCert(kNoFailedDepth)) {
        logger.Write(Log::ERR, "CertificateInfo::IsValidTavoriaCert (%s-%x) Not a valid trusted cert",
                     GetCommonName().c_str(), mCertId);
        return false;
    }
    err = 0;
    if (checkFingerprint) {
        err = Registry().CheckFingerPrint(*this, RegistryCalls::kCacheFirst);
        if (err != 1)
            err = Registry().CheckFingerPrint(*this, RegistryCalls::kAskRegistry);
        if (err != 1) {
            logger.Write(Log::ERR, "CertificateInfo::IsValidTavoriaCert: CheckFingerPrint for %s failed, err = %d.",
                         GetCommonName().c_str(), err);
            return false;
        }
        err = 0;
    }
    const std::string cn = GetCommonName();
    const CertificateInfo* issuer = mIssuer.get();
    const bool issuerLoaded = issuer != nullptr && issuer->mX509 != nullptr;
    if ((mUsage & kEndEntityMask) != 0) {
        if (!issuerLoaded) {
            logger.Write(Log::ERR, "CertificateInfo::IsValidTavoriaCert: %s has no issuer", cn.c_str());
            return false;
        }
        if (issuer->GetCommonName() != GetIssuerCommonName()) {
            logger.Write(Log::ERR,
                         "CertificateInfo::IsValidTavoriaCert: issuer for %s not loaded, issuer: %s issuerCertName: %s",
                         cn.c_str(), GetIssuerCommonName().c_str(), issuer->GetCommonName().c_str());
            return false;
        }
        if ((issuer->mUsage & kRegistrarSigner) != 0) {
            const bool ok = issuer->IsValidTavoriaCert(err, checkFingerprint);
            if (!ok)
                logger.Write(Log::ERR,
                             "CertificateInfo::IsValidTavoriaCert: Revokation check failed for cert: %s-%x issuer: %s-%x error: %d",
                             issuer->GetCommonName().c_str(), issuer->mCertId,
                             issuer->GetIssuerCommonName().c_str(), issuer->mIssuerCertId, err);
            return ok;
        }
        if ((issuer->mUsage & kRegistrarRoot) != 0) {
            const bool ok = issuer->IsValidTavoriaCert(err, checkFingerprint);
            if (!ok)
                logger.Write(Log::ERR,
                             "CertificateInfo::IsValidTavoriaCert: Revokation check failed for cert: %s-%x issuer: %s-%x error %d",
                             issuer->GetCommonName().c_str(), issuer->mCertId,
                             issuer->GetIssuerCommonName().c_str(), issuer->mIssuerCertId, err);
            return ok;
        }
        logger.Write(Log::ERR, "CertificateInfo::IsValidTavoriaCert (%s) Issuer %s not Registrar", cn.c_str(),
                     issuer->GetCommonName().c_str());
        return false;
    }
    if ((mUsage & kRegistrarSigner) != 0) {
        if (issuerLoaded && (issuer->mUsage & kRegistrarRoot) != 0) {
            const bool ok = issuer->IsValidTavoriaCert(err, checkFingerprint);
            if (!ok)
                logger.Write(Log::ERR,
                             "CertificateInfo::IsValidTavoriaCert: Revokation check failed for cert: %s-%x issuer: %s-%x",
                             issuer->GetCommonName().c_str(), issuer->mCertId,
                             issuer->GetIssuerCommonName().c_str(), issuer->mIssuerCertId);
            return ok;
        }
        logger.Write(Log::ERR,
                     "CertificateInfo::IsValidTavoriaCert: RegistrarSigner %s-%x not issued by a RegistrarRoot %s-%x",
                     cn.c_str(), mCertId, GetIssuerCommonName().c_str(), mIssuerCertId);
        return false;
    }
    if ((mUsage & kRegistrarRoot) != 0) {
        if (issuerLoaded) {
            if (issuer->IsTrustedTavoriaRoot())
                return true;
            logger.Write(Log::ERR, "CertificateInfo::IsValidTavoriaCert: %s RegistrarRoot WAS NOT issued by Tavoria CA %s",
                         cn.c_str(), issuer->GetCommonName().c_str());
            return false;
        }
        logger.Write(Log::ERR, "CertificateInfo::IsValidTavoriaCert (%s-%x) Issuer not (%s-%x) not found", cn.c_str(),
                     mCertId, GetIssuerCommonName().c_str(), mIssuerCertId);
        return false;
    }
    if ((mUsage & kRegistryRoot) != 0) {
        if (IsTrustedTavoriaRoot())
            return true;
        logger.Write(Log::ERR, "CertificateInfo::IsValidTavoriaCert: Check on TavoriaRoot: %s FAILED", cn.c_str());
        return false;
    }
    logger.Write(Log::ERR, "CertificateInfo::IsValidTavoriaCert: Cert %s NOT VALID", cn.c_str());
    return false;
}

// ------------------------------------------------------------------------------------------
// Trusted roots

void CertificateInfo::DeclareTrustedTavoriaRoots() {
    mTrustedRootsMutex.WriteLock();
    TrustedRoots::GetRootThumbPrints(trustedTavoriaRoots);
    mTrustedRootsMutex.WriteUnlock();
}

bool CertificateInfo::IsTrustedTavoriaRoot() const {
    if (mX509 == nullptr)
        return false;
    mTrustedRootsMutex.ReadLock();
    if (trustedTavoriaRoots.empty()) {
        mTrustedRootsMutex.ReadUnlock();
        DeclareTrustedTavoriaRoots();
        mTrustedRootsMutex.ReadLock();
    }
    const std::string cn = GetCommonName();
    auto it = trustedTavoriaRoots.find(cn);
    if (it == trustedTavoriaRoots.end()) {
        mTrustedRootsMutex.ReadUnlock();
        logger.Write(Log::ERR, "CertificateInfo::IsTrustedTavoriaRoot: %s not trusted root.", cn.c_str());
        return false;
    }
    const std::list<ThumbPrint> expected = it->second;
    mTrustedRootsMutex.ReadUnlock();
    const ThumbPrint mine = GetThumbPrint("sha256");
    for (const ThumbPrint& tp : expected)
        if (tp == mine)
            return true;
    logger.Write(Log::ERR,
                 "Thumb print for Tavoria trusted root certificate and %s issuer's thumb print do not match.\n",
                 cn.c_str());
    return false;
}

bool CertificateInfo::RootCertsInstalled() {
    std::map<std::string, std::list<ThumbPrint>> roots;
    TrustedRoots::GetRootThumbPrints(roots);
    const auto kinds = ListCertificates(CertStore::kRootStore, true);
    auto it = kinds.find(BasicCrypto::RootTavoriaCert);
    const size_t installed = it == kinds.end() ? 0 : it->second.size();
    return !roots.empty() && installed == roots.size();
}

// ------------------------------------------------------------------------------------------
// The TLS verify callback

int CertificateInfo::VerifyCertCallback(int preverify, X509_STORE_CTX* ctx) {
    if (preverify != 0)
        return 1;
    X509* current = ctx != nullptr ? X509_STORE_CTX_get_current_cert(ctx) : nullptr;
    const int error = ctx != nullptr ? X509_STORE_CTX_get_error(ctx) : 0;
    const int depth = ctx != nullptr ? X509_STORE_CTX_get_error_depth(ctx) : 0;
    const std::string cn = GetCommonName(current);
    const long long since = Now() - GateValue(gCallbackGate, kCallbackGateStartSeconds);
    logger.Write(Log::ERR, "VerifyCertCallback: Cert %s invalid: %s depth: %d lastFailure %d s\n", cn.c_str(),
                 X509_verify_cert_error_string(error), depth, static_cast<int>(since));
    if (since <= kCallbackGateSeconds)
        return 0;
    gCallbackGate.store(Now());
    if (depth == 3) {
        Registry().LoadRegistrarCerts(kRootRegistrarName);
        Registry().LoadRegistrarCerts(cn);
    } else if (depth > 0) {
        Registry().LoadRegistrarCerts(cn);
    }
    return 0;
}

// ------------------------------------------------------------------------------------------
// Registrar and kind

std::string CertificateInfo::GetRegistrar() const {
    std::string result;
    const CertificateInfo* issuer = mIssuer && mIssuer->mX509 != nullptr ? mIssuer.get() : nullptr;
    if ((mUsage & kRegistryRoot) != 0) {
        result = kRootRegistrarName;
    } else if ((mUsage & kRegistrarRoot) != 0) {
        result = Registry().GetRegistrarRegistry(GetCommonName());
    } else if (issuer != nullptr && (mUsage & kRegistrarSigner) != 0) {
        result = issuer->GetCommonName();
    } else if (issuer != nullptr) {
        result = (issuer->mUsage & kRegistrarRoot) != 0 ? GetIssuerCommonName() : issuer->GetRegistrar();
    } else {
        result = GetIssuerCommonName();
        if (StartsWith(result, kSignerPrefix))
            result = result.substr(std::string(kSignerPrefix).size());
    }
    logger.Write(Log::DEBUG2, "CertificateInfo::GetRegistrar %s -> %s", GetCommonName().c_str(), result.c_str());
    return result;
}

BasicCrypto::CertType CertificateInfo::GetCertType() {
    DecisionScope decision;
    if (!IsValidTrustedCert(kNoFailedDepth))
        return BasicCrypto::UntrustedCert;
    int err = 0;
    if (!IsValidTavoriaCert(err, true)) {
        logger.Write(Log::ERR, "CertificateInfo::GetCertType: %s not a valid tavoria cert.", GetCommonName().c_str());
        return BasicCrypto::NotTavoriaCert;
    }
    if (EVP_PKEY* key = GetPrivateKey()) {
        EVP_PKEY_free(key);
        return BasicCrypto::PersonalTavoriaCert;
    }
    mTrustedRootsMutex.ReadLock();
    const bool isRoot = TrustedRoots::IsRootName(GetCommonName());
    mTrustedRootsMutex.ReadUnlock();
    if (isRoot)
        return BasicCrypto::RootTavoriaCert;
    if ((mUsage & kRegistrarMask) != 0)
        return BasicCrypto::RegistrarTavoriaCert;
    if ((mUsage & kEndEntityMask) != 0)
        return BasicCrypto::PeerTavoriaCert;
    return BasicCrypto::NotTavoriaCert;
}

std::string CertificateInfo::GetCertTypeStr(unsigned int kind) {
    switch (kind) {
    case BasicCrypto::PersonalTavoriaCert: return "PersonalTavoriaCert";
    case BasicCrypto::PeerTavoriaCert: return "PeerTavoriaCert";
    case BasicCrypto::RootTavoriaCert: return "RootTavoriaCert";
    case BasicCrypto::RegistrarTavoriaCert: return "RegistrarTavoriaCert";
    case BasicCrypto::PersonalOtherCert: return "PersonalOtherCert";
    case BasicCrypto::PeerOtherCert: return "PeerOtherCert";
    case BasicCrypto::RootOtherCert: return "RootOtherCert";
    case BasicCrypto::SigningRootOtherCert: return "SigningRootOtherCert";
    case BasicCrypto::UntrustedCert: return "UntrustedCert";
    default: return "UnknownCertType";
    }
}
