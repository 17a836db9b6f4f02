// The certificate record's fields, look-ups and cache, and the upkeep of the identity stores.

#include "TrustFixture.h"

#include "Binary.h"

#include <openssl/evp.h>

#include <cstring>
#include <sstream>

using keytest::CountContaining;
using keytest::Sh;
using trusttest::TrustTest;

namespace {

// A self-signed certificate CN=cn whose description attribute holds exactly `desc` (none when
// null).
X509* Make(const std::string& cn, const char* desc, long serial = 1) {
    // The caller owns the returned certificate and has to free it or hand it to a record. The key
    // is thrown away at the end, so nothing else can be signed with it later.
    X509* x = X509_new();
    EVP_PKEY* k = EVP_EC_gen("P-256");
    // This pointer is into the certificate itself, so the entries added below land in the subject
    // directly and the name is not freed.
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // A null desc leaves the attribute out, while "" adds one with an empty value. The tests below
    // rely on the difference: an absent attribute leaves a record's fields alone, an empty one
    // sets version, usage and id to 0.
    if (desc != nullptr)
        X509_NAME_add_entry_by_txt(n, "description", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(desc),
                                   static_cast<int>(std::strlen(desc)), -1, 0);
    // Copying the subject as issuer makes the certificate self-issued, so its issuer has the same
    // description. It has to follow the entries above, because names added after the copy would
    // not reach the issuer.
    X509_set_issuer_name(x, n);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Valid from now for one hour, which is what lets IsValidTimeFrame hold further down.
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, k);
    // Signing comes last because the signature covers all the fields set above; a later change
    // would make it stale.
    X509_sign(x, k, EVP_sha256());
    EVP_PKEY_free(k);
    return x;
}

std::string FileText(const std::string& p) { return cryptotest::ReadText(p); }

}  // namespace

// Each row is a block cut off at a different point. Fields are read in a fixed order (version,
// usage, id, region, orgId, short name), and what becomes of the later ones depends on where the
// bytes stop.
TEST(CertificateDescription, ShortFormsAreToldApartByTheBytesThatRemain) {
    struct Case {
        const char* name;
        // The leading length is big-endian and counts the whole block, itself included: 4 length +
        // 2 flags + 2 block version + 2 version + 2 usage = 12, hence 0000000c. The payload
        // numbers are little-endian, so "2000" is 32 and "21000000" is 0x21. Strings end in a NUL,
        // so "757300" is "us".
        const char* desc;  // BinaryHexText: length, flags 0000, block version 0b00, payload
        bool ok;
        uint16_t version, usage;
        uint32_t certId;
        const char *region, *orgId, *shortName;
        // Not every failure is logged: the empty value returns false quietly, while a cut block or
        // text that is not hex goes through the exception path and leaves an error line.
        bool logged;
    } cases[] = {
        // version 1, usage 4; nothing else: id 0, strings empty, short name kept
        {"version and usage only", "0000000c" "0000" "0b00" "0100" "0400", true, 1, 4, 0, "", "", "kept", false},
        // + id 0x1f
        {"with id", "00000010" "0000" "0b00" "0100" "0100" "1f000000", true, 1, 1, 0x1f, "", "", "kept", false},
        // + region "us", orgId "o1"; the short name is left as it was
        {"region and org", "00000016" "0000" "0b00" "0100" "0100" "1f000000" "757300" "6f3100", true, 1, 1, 0x1f,
         "us", "o1", "kept", false},
        // + short name "ac"
        {"all six", "00000019" "0000" "0b00" "0100" "2000" "21000000" "757300" "6f3100" "616300", true, 1, 32,
         0x21, "us", "o1", "ac", false},
        // the region runs to the end without its NUL: version, usage and id keep their new values
        {"cut inside the region", "00000011" "0000" "0b00" "0100" "0100" "1f000000" "75", false, 1, 1, 0x1f, "pre",
         "pre", "kept", true},
        // the id is cut after two bytes
        {"cut inside the id", "0000000e" "0000" "0b00" "0200" "0100" "1f00", false, 2, 1, 7, "pre", "pre", "kept",
         true},
        // empty value: version, usage and id become 0
        {"empty", "", false, 0, 0, 0, "pre", "pre", "kept", false},
        {"not hex", "zz", false, 9, 9, 7, "pre", "pre", "kept", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CertificateInfo r;
        // Assigning mX509 directly gives the record the reference that Make returned, which is why
        // the loop has no X509_free.
        r.mX509 = Make("dev.acme.tcom", c.desc);
        // The fields start with values that no row decodes to, so a field that was left alone can
        // be told from one that was written. In "not hex" the 9, 9 and 7 survive; in "empty" the
        // first three become 0.
        r.mVersion = 9;
        r.mUsage = 9;
        r.mCertId = 7;
        r.mRegion = r.mOrgId = "pre";
        r.mOrgShortName = "kept";
        LogCapture log;
        EXPECT_EQ(r.ExtractDescriptionInfo(), c.ok);
        EXPECT_EQ(r.mVersion, c.version);
        EXPECT_EQ(r.mUsage, c.usage);
        EXPECT_EQ(r.mCertId, c.certId);
        // Region and orgId are compared only after a success, so the "pre" in the failing rows is
        // not checked. The other fields are compared in every row.
        if (c.ok) {
            EXPECT_EQ(r.mRegion, c.region);
            EXPECT_EQ(r.mOrgId, c.orgId);
        }
        EXPECT_EQ(r.mOrgShortName, c.shortName);
        // The text has to match the logged line letter for letter, including the "Infod" at its
        // end. Comparing the count with 0 turns it into the yes or no that the table holds.
        EXPECT_EQ(CountContaining(log, Log::ERR, "Caught Binary Exception in CertificateInfo::ExtractDescriptionInfod") > 0,
                  c.logged);
    }
    // A certificate without the attribute leaves every field as it was.
    CertificateInfo none;
    none.mX509 = Make("dev.acme.tcom", nullptr);
    // A value other than the default, so that a reset to 0 would show.
    none.mUsage = 5;
    EXPECT_FALSE(none.ExtractDescriptionInfo());
    EXPECT_EQ(none.mUsage, 5);
}

// What a certificate object's names and descriptions give is kept on the object once read. A
// second reading, by another record that shares the object, gives exactly what the first gave
// (fields the description leaves alone left alone, a failure logged again), and so does a
// reading of another object of the same bytes, which starts with nothing kept.
TEST(CertificateDescription, ReadingAgainGivesWhatTheFirstReadingGave) {
    const char* descs[] = {
        nullptr,
        "",
        "0000000c" "0000" "0b00" "0100" "0400",                                          // version, usage
        "00000016" "0000" "0b00" "0100" "0100" "1f000000" "757300" "6f3100",               // no short name
        "00000019" "0000" "0b00" "0100" "2000" "21000000" "757300" "6f3100" "616300",      // all six
        "00000011" "0000" "0b00" "0100" "0100" "1f000000" "75",                            // cut in the region
        "zz",                                                                               // not hex
    };
    // A snapshot of what one record reads from a certificate, for subject and issuer alike. Since
    // Make issues each certificate to itself, both halves come from the same name and description.
    struct Reading {
        bool ok = false, okIssuer = false;
        uint16_t version = 0, usage = 0, issuerVersion = 0, issuerUsage = 0;
        uint32_t certId = 0, issuerCertId = 0;
        std::string region, orgId, shortName, issuerRegion, issuerShortName, cn, issuerCn, composite;
        int logged = 0;
        // Compares every member, the number of logged errors included, so a second reading that
        // fails silently counts as different. A member added to Reading has to be added here too,
        // or its differences would pass unnoticed.
        bool operator==(const Reading& o) const {
            return ok == o.ok && okIssuer == o.okIssuer && version == o.version && usage == o.usage &&
                   issuerVersion == o.issuerVersion && issuerUsage == o.issuerUsage && certId == o.certId &&
                   issuerCertId == o.issuerCertId && region == o.region && orgId == o.orgId &&
                   shortName == o.shortName && issuerRegion == o.issuerRegion &&
                   issuerShortName == o.issuerShortName && cn == o.cn && issuerCn == o.issuerCn &&
                   composite == o.composite && logged == o.logged;
        }
    };
    // Uses up one reference to x: the record made here takes it over and lets it go when the
    // lambda returns. The caller has to add a reference first if it still needs x.
    auto read = [](X509* x) {
        CertificateInfo r;
        r.mX509 = x;  // the record's own reference
        // Every reading starts from the same values, so a field that the description leaves alone
        // compares equal between readings, and one wrongly filled from kept data does not.
        r.mVersion = r.mIssuerVersion = 9;
        r.mUsage = r.mIssuerUsage = 9;
        r.mCertId = r.mIssuerCertId = 7;
        r.mRegion = r.mOrgId = r.mIssuerRegion = "pre";
        r.mOrgShortName = r.mIssuerOrgShortName = "kept";
        LogCapture log;
        Reading out;
        out.ok = r.ExtractDescriptionInfo();
        out.okIssuer = r.ExtractIssuerDescriptionInfo();
        out.version = r.mVersion;
        out.usage = r.mUsage;
        out.certId = r.mCertId;
        out.region = r.mRegion;
        out.orgId = r.mOrgId;
        out.shortName = r.mOrgShortName;
        out.issuerVersion = r.mIssuerVersion;
        out.issuerUsage = r.mIssuerUsage;
        out.issuerCertId = r.mIssuerCertId;
        out.issuerRegion = r.mIssuerRegion;
        out.issuerShortName = r.mIssuerOrgShortName;
        out.cn = r.GetCommonName();
        out.issuerCn = r.GetIssuerCommonName();
        // The composite name includes the certId, so it is taken after the description has been
        // read. Before that it would carry the starting 7.
        out.composite = r.GetCompositeCertName().GetStr();
        // The shorter prefix matches the error lines of both the subject and the issuer reading,
        // so a broken description is counted for each of them.
        out.logged = CountContaining(log, Log::ERR, "Caught Binary Exception in CertificateInfo::");
        return out;
    };
    for (const char* desc : descs) {
        SCOPED_TRACE(desc == nullptr ? "no attribute" : desc);
        X509* x = Make("Dev.ACME.tcom", desc);
        // Make gives one reference and each read uses one up, so one is added before each of the
        // two calls: 1, 2, back to 1, 2, back to 1. The last is freed at the end of the loop.
        // Without this the object would be gone before the second reading.
        ASSERT_EQ(X509_up_ref(x), 1);
        const Reading first = read(x);
        ASSERT_EQ(X509_up_ref(x), 1);
        const Reading again = read(x);
        // The duplicate is a separate object with its own single reference, which read takes over,
        // so it needs no X509_up_ref and no free.
        const Reading fresh = read(X509_dup(x));
        // The common name comes back in the case it was written in. The composite name is compared
        // with one built through DomainName, so the test does not depend on what that class does
        // with upper case.
        EXPECT_EQ(first.cn, "Dev.ACME.tcom");
        EXPECT_EQ(first.composite, CompositeCertName(DomainName("Dev.ACME.tcom"), first.certId).GetStr());
        EXPECT_TRUE(again == first);
        EXPECT_TRUE(fresh == first);
        X509_free(x);
    }
}

TEST(CertificateDescription, UsageTextsAndKindNames) {
    CertificateInfo r;
    // The sum is 165. The joined text does not follow bit order: Premium (128) stands before
    // RegistrarRoot (32). GetUsages fills a set, so there the order plays no part.
    r.mUsage = 1 | 4 | 32 | 128;
    EXPECT_EQ(r.GetTavoriaUseStr(), "UserAuthentication && ConnectionService && Premium && RegistrarRoot");
    std::set<std::string> u;
    r.GetUsages(u);
    EXPECT_EQ(u, (std::set<std::string>{"UserAuthentication", "ConnectionService", "RegistrarRoot", "Premium"}));
    // A usage with none of the bits this text knows reads "Unknown" and not as an empty string.
    r.mUsage = 256;
    EXPECT_EQ(r.GetTavoriaUseStr(), "Unknown");
    EXPECT_EQ(CertificateInfo::GetCertTypeStr(1), "PersonalTavoriaCert");
    EXPECT_EQ(CertificateInfo::GetCertTypeStr(8), "RegistrarTavoriaCert");
    EXPECT_EQ(CertificateInfo::GetCertTypeStr(128), "SigningRootOtherCert");
    EXPECT_EQ(CertificateInfo::GetCertTypeStr(0x40000000), "UntrustedCert");
    EXPECT_EQ(CertificateInfo::GetCertTypeStr(0x20000000), "UnknownCertType");
    // The kind is matched as one whole value and not as a set of bits, so 1 | 2 gives no pair of
    // names but the unknown text.
    EXPECT_EQ(CertificateInfo::GetCertTypeStr(3), "UnknownCertType");
}

TEST(CertificateDescription, DistinguishedNameTexts) {
    std::map<std::string, std::string> m;
    // Both ',' and '+' end an entry, and blanks before the next key are dropped. Inside the double
    // quotes the comma belongs to the value, and the quote characters of both sorts are removed,
    // so O becomes "x, yz". A key with nothing after its '=' gets an empty value.
    CertificateInfo::ParseOidStr("CN=a.b, O=\"x, y'\"'z\" + OU=unit, L=", m);
    EXPECT_EQ(m["CN"], "a.b");
    EXPECT_EQ(m["O"], "x, yz");
    EXPECT_EQ(m["OU"], "unit");
    EXPECT_EQ(m["L"], "");
    // Indexing a map adds absent keys, so after the four look-ups a size of 4 shows that the
    // parser produced no other key.
    EXPECT_EQ(m.size(), 4u);
}

TEST(CertificateRecord, EqualityByNameAndSerialAndCopiesThatShareTheCertificate) {
    // The two certificates share the name and differ in serial number, 1 against 2, which is
    // enough to make their records unequal.
    X509* a = Make("dev.acme.tcom", "00000019" "0000" "0b00" "0100" "0100" "01000000" "757300" "6f3100" "616300", 1);
    X509* b = Make("dev.acme.tcom", nullptr, 2);
    // Unlike a direct assignment to mX509, this constructor leaves the caller's reference with the
    // caller, hence the two X509_free calls below. It also reads the description by itself: the
    // short name "ac" is there without a call to ExtractDescriptionInfo.
    CertificateInfo ra(a, "Tavoria-Peers");
    CertificateInfo rb(b, "Tavoria-Peers");
    EXPECT_FALSE(ra == rb);
    EXPECT_TRUE(CertificateInfo() == CertificateInfo());
    CertificateInfo copy(ra);
    EXPECT_TRUE(copy == ra);
    EXPECT_EQ(copy.mOrgShortName, "ac");
    // A copy holds a reference to the same certificate (no encode and decode per copy) and keeps
    // it when every other holder is gone.
    EXPECT_EQ(copy.GetX509(), ra.GetX509());
    EXPECT_EQ(ra.GetX509(), a);
    X509_free(a);
    X509_free(b);
    {
        CertificateInfo assigned;
        assigned = ra;
        // Overwriting ra drops its hold on the certificate, and the end of this block drops the
        // one in assigned. After that copy is the last holder, and the checks that follow read
        // through it.
        ra = CertificateInfo();
        EXPECT_EQ(assigned.GetX509(), copy.GetX509());
    }
    std::ostringstream printed;
    printed << copy;
    EXPECT_NE(printed.str().find("OrgShortName:      ac\n"), std::string::npos) << printed.str();
    // The number after '+' is the certId from the description, 01000000 read as 1. It is written
    // in hex, as file names such as reg0.tcom+24.pem for id 0x24 show.
    EXPECT_NE(printed.str().find("CompositeCertName  dev.acme.tcom+1\n"), std::string::npos) << printed.str();
    EXPECT_EQ(copy.GetCommonName(), "dev.acme.tcom");
    EXPECT_TRUE(copy.IsValidTimeFrame());
}

// ---------------------------------------------------------------------------------------------
// The cache

TEST_F(TrustTest, TheCacheEvictsInTheOrderOfWrites) {
    // Eviction goes by key alone, so one empty record serves for all entries.
    const CertificateInfo empty;
    auto name = [](int i) { return CompositeCertName(DomainName("n" + std::to_string(i) + ".tcom"), 0); };
    // One write more than the cache holds: the 1001st pushes out name(0), the oldest, and name(1)
    // stays.
    for (int i = 0; i < 1001; ++i)
        CertificateInfo::AddCertToCache(name(i), empty);
    EXPECT_EQ(CertificateInfo::gCachedCerts.size(), 1000u);
    EXPECT_EQ(CertificateInfo::gCachedCerts.count(name(0)), 0u);
    EXPECT_EQ(CertificateInfo::gCachedCerts.count(name(1)), 1u);

    // The second half counts its writes from zero, so the entries of the first half have to go.
    ResetStatics();
    const CompositeCertName a(DomainName("a.tcom"), 0);
    CertificateInfo::AddCertToCache(a, empty);
    // With the first write of a this makes 999 writes. Writing a again is the 1000th and
    // name(5000) the 1001st, which evicts the oldest write, the one of a. Only 1000 different
    // names were used, so a limit on names would have kept them all: the limit counts writes,
    // repeated ones included.
    for (int i = 0; i < 998; ++i)
        CertificateInfo::AddCertToCache(name(i), empty);
    CertificateInfo::AddCertToCache(a, empty);  // written again...
    CertificateInfo::AddCertToCache(name(5000), empty);
    EXPECT_EQ(CertificateInfo::gCachedCerts.count(a), 0u);  // ...and still gone with its first write
}

TEST_F(TrustTest, ACachedRecordIsUsedOnlyWithItsIssuerChain) {
    CertificateInfo id = Record("id");
    const CompositeCertName key = id.GetCompositeCertName();
    CertificateInfo::AddCertToCache(key, id);
    CertificateInfo out;
    EXPECT_TRUE(CertificateInfo::GetCachedCert(key, out, "Tavoria-Peers"));
    EXPECT_TRUE(out == id);
    ASSERT_NE(out.GetIssuerRecord(), nullptr);

    // The same record with its link to the issuer cut. Adding it under the same key replaces the
    // complete entry.
    CertificateInfo bare = id;
    bare.mIssuer.reset();
    CertificateInfo::AddCertToCache(key, bare);
    // Besides returning false, the look-up drops the unusable entry, so the cache does not keep
    // offering a record without its chain.
    EXPECT_FALSE(CertificateInfo::GetCachedCert(key, out, "Tavoria-Peers"));
    EXPECT_EQ(CertificateInfo::gCachedCerts.count(key), 0u);
}

TEST_F(TrustTest, TheNameLookUpUsesTheCacheOnlyForItsOwnStore) {
    InstallRegistrar({"id"});  // an identity stored where registrar certificates live, for the test
    CertificateInfo first("dev.user1.reg.tcom", 0x1f, "Tavoria-Registrar", false, true);
    ASSERT_NE(first.GetX509(), nullptr);
    EXPECT_TRUE(first.mFingerprintChecked);
    EXPECT_TRUE(first.mFingerprintValid);
    // Shows that the look-up by name put its result in the cache, so the next one with the same
    // name, id and store can be answered from there with the fingerprint result already set.
    EXPECT_EQ(CertificateInfo::gCachedCerts.count(first.GetCompositeCertName()), 1u);
    CertificateInfo cached("dev.user1.reg.tcom", 0x1f, "Tavoria-Registrar", false, true);
    EXPECT_TRUE(cached.mFingerprintValid);
    EXPECT_TRUE(cached == first);
    // Another store misses the cache and finds nothing of that name.
    CertificateInfo other("dev.user1.reg.tcom", 0x1f, "Tavoria-Peers", false, true);
    EXPECT_EQ(other.GetX509(), nullptr);
    // With no certificate found there is nothing to compare a fingerprint with, so the flag stays
    // false.
    EXPECT_FALSE(other.mFingerprintChecked);
}

// ---------------------------------------------------------------------------------------------
// Look-ups

TEST_F(TrustTest, SelectorsPickTheMostRecentAndIdZeroIsNoWildcard) {
    // The last argument is the start of validity in seconds from now: m1 and m2 began one day ago,
    // m3 three days ago. The ids 1, 2 and 3 tell which one a selector picked.
    tp.Make("m1", "dev.multi.reg.tcom", 1, 1, "signer", false, -86400);
    tp.Make("m2", "dev.multi.reg.tcom", 1, 2, "signer", false, -86400);  // same start as m1
    tp.Make("m3", "dev.multi.reg.tcom", 1, 3, "signer", false, -3 * 86400);
    // The oldest certificate is saved first, so a look-up that simply took the first one saved
    // would give id 3 and fail the check below.
    for (const char* n : {"m3", "m1", "m2"}) {
        X509* x = keytest::Pki::LoadCert(tp.Pem(n));
        ASSERT_TRUE(CertStore::SaveCertToStore("Tavoria-Peers", x));
        X509_free(x);
    }
    CertificateInfo r;
    ASSERT_TRUE(r.FindCertificate("dev.multi.reg.tcom", "Tavoria-Peers", CertificateInfo::kMostRecentCertId));
    EXPECT_EQ(r.mCertId, 1u);  // m1 and m2 start together; m1 comes first in store order
    EXPECT_TRUE(r.FindCertificate("dev.multi.reg.tcom", "Tavoria-Peers", 3));
    EXPECT_EQ(r.mCertId, 3u);
    // Id 0 is looked for literally, and no stored certificate has it. Only the two named constants
    // select without an exact id.
    EXPECT_FALSE(r.FindCertificate("dev.multi.reg.tcom", "Tavoria-Peers", 0));
    EXPECT_TRUE(r.FindCertificate("dev.multi.reg.tcom", "Tavoria-Peers", CertificateInfo::kRandomCertId));
    // A random pick may be any of the three, so the test can only require that it is one with a
    // real id.
    EXPECT_GE(r.mCertId, 1u);
    // An empty list gives index 0, which is no valid position in it, so a caller has to check for
    // emptiness itself.
    EXPECT_EQ(CertificateInfo::MostRecentCert({}), 0u);
    LogCapture log;
    EXPECT_FALSE(r.FindCertificate("dev.multi.reg.tcom", "", 1));
    EXPECT_EQ(CountContaining(log, Log::WARNING, "FindCertificate Error: storeId.length == 0"), 1);

    // By thumbprint.
    CertificateInfo byPrint(Record("m3").GetThumbPrint("sha256"), "Tavoria-Peers");
    EXPECT_EQ(byPrint.mCertId, 3u);
    // A digest name that is not supported gives an empty thumbprint, not an error.
    EXPECT_TRUE(Record("m3").GetThumbPrint("md5").GetStr().empty());
}

TEST_F(TrustTest, TheIssuerFilterRefusesCertificatesOfARootWithIdZeroAndRemovesTheirFiles) {
    // An empty issuer name makes this a self-signed root, and its certId is 0. The certificate
    // under it has the ordinary id 0x24, so it is the root's id alone that gets it refused.
    tp.Make("zeroroot", "zero.root.test", 16, 0, "", true);
    tp.Make("underzero", "reg0.tcom", 32, 0x24, "zeroroot", true);
    X509* x = keytest::Pki::LoadCert(tp.Pem("underzero"));
    ASSERT_TRUE(CertStore::SaveCertToStore("Tavoria-Registrar", x));
    ASSERT_TRUE(std::filesystem::exists(StoreDir("Tavoria-Registrar") + "/reg0.tcom+24.pem"));
    LogCapture log;
    // CheckIssuer does more than answer: on a refusal it also deletes the stored file of the
    // certificate, found by name and id. Callers going through a store have to expect entries to
    // vanish.
    EXPECT_FALSE(CertificateInfo::CheckIssuer(x));
    // The spelling "vaild" is that of the logged line, and the count depends on it.
    EXPECT_EQ(CountContaining(log, Log::EVENT, "CheckIssuer reg0.tcom+24 not a vaild root."), 1);
    EXPECT_FALSE(std::filesystem::exists(StoreDir("Tavoria-Registrar") + "/reg0.tcom+24.pem"));
    X509_free(x);
    X509* good = keytest::Pki::LoadCert(tp.Pem("regroot"));
    EXPECT_TRUE(CertificateInfo::CheckIssuer(good));
    X509_free(good);
}

// ---------------------------------------------------------------------------------------------
// Store upkeep

TEST_F(TrustTest, SavingAPeerKeepsTheNewestAndNeverWritesAnIdenticalOne) {
    // Both certificates have the same name and id and so share one file in the store. Only the
    // start of validity, two days ago against one, decides which is the newer.
    tp.Make("old", "dev.peer.reg.tcom", 1, 9, "signer", false, -2 * 86400);
    tp.Make("new", "dev.peer.reg.tcom", 1, 9, "signer", false, -86400);
    const std::string file = StoreDir("Tavoria-Peers") + "/dev.peer.reg.tcom+9.pem";
    CertificateInfo oldRec = Record("old");
    CertificateInfo newRec = Record("new");
    // The result compares this record with the stored certificate: 3 means none is stored, 1 that
    // the same one is, 2 that this record may replace it, 0 that the stored one is newer.
    // SaveToStore(false) writes on 3 and 2, reports success without writing on 1, and refuses on
    // 0.
    EXPECT_EQ(oldRec.CheckCurrentStoredVersion(), 3);
    ASSERT_TRUE(oldRec.SaveToStore(false));
    EXPECT_EQ(FileText(file), FileText(tp.Pem("old")));
    {
        LogCapture log;
        EXPECT_EQ(oldRec.CheckCurrentStoredVersion(), 1);
        EXPECT_TRUE(oldRec.SaveToStore(false));
        // The file would look the same after a second write, so the absence of the "Saving" line
        // is what shows that nothing was written.
        EXPECT_EQ(CountContaining(log, Log::EVENT, "Saving dev.peer.reg.tcom"), 0);
    }
    EXPECT_EQ(newRec.CheckCurrentStoredVersion(), 2);
    EXPECT_TRUE(newRec.SaveToStore(false));
    EXPECT_EQ(FileText(file), FileText(tp.Pem("new")));
    EXPECT_EQ(oldRec.CheckCurrentStoredVersion(), 0);
    EXPECT_FALSE(oldRec.SaveToStore(false));
    EXPECT_EQ(FileText(file), FileText(tp.Pem("new")));
    EXPECT_TRUE(oldRec.SaveToStore(true));  // forced: written without comparing
    EXPECT_EQ(FileText(file), FileText(tp.Pem("old")));

    // A fresh fingerprint-cache entry that contradicts the stored certificate replaces it.
    struct Contradicting : trusttest::CountingRegistry {
        int CheckFingerPrintCache(const CompositeCertName&, const std::string&, bool) override { return 0; }
    } contradicting;
    RegistryCalls::Install(&contradicting);
    EXPECT_EQ(newRec.CheckCurrentStoredVersion(), 2);
    // The forced save left the old certificate in the store, so without the contradiction this
    // record would compare as identical and give 1. The cache's answer turns that into 2, a
    // replacement.
    EXPECT_EQ(oldRec.CheckCurrentStoredVersion(), 2);
    // The installed registry is used through a pointer, and contradicting is local to this test,
    // so the fixture's own has to be put back before it goes out of scope.
    RegistryCalls::Install(&registry);
}

TEST_F(TrustTest, SavingAnOwnIdentityClearsTheOthersOfItsNameAndMakesItsKeyPermanent) {
    // Three certificates of one name with ids 5, 6 and 7. The first two go into the stores as
    // leftovers, one as a peer and one as an own identity; the third is the identity saved below.
    tp.Make("p5", "dev.own.reg.tcom", 1, 5, "signer", false);
    tp.Make("m6", "dev.own.reg.tcom", 1, 6, "signer", false);
    tp.Make("m7", "dev.own.reg.tcom", 1, 7, "signer", false);
    for (auto [n, store] : {std::pair{"p5", "Tavoria-Peers"}, std::pair{"m6", "Tavoria-My"}}) {
        X509* x = keytest::Pki::LoadCert(tp.Pem(n));
        ASSERT_TRUE(CertStore::SaveCertToStore(store, x));
        X509_free(x);
    }
    EVP_PKEY* k = keytest::Pki::LoadKey(tp.KeyPath("m7"));
    // A pending key is stored under the name alone, with id 0, as the final id is not known until
    // the certificate arrives.
    ASSERT_TRUE(CertStore::SavePrivateKey(k, "dev.own.reg.tcom", 0, true, nullptr, nullptr));
    EVP_PKEY_free(k);
    CertificateInfo own = Record("m7", "Tavoria-My");
    // One call does all that is checked below: it clears the name from the peers, replaces the
    // identity with id 6, moves the pending key to the name with id 7, sets the kind and caches
    // the record.
    ASSERT_TRUE(own.SaveToStore(false));
    EXPECT_EQ(Entries(StoreDir("Tavoria-Peers")).size(), 0u);
    const auto mine = Entries(StoreDir("Tavoria-My"));
    // The folder may hold other entries too, so the two file names are counted one by one instead
    // of comparing the size.
    EXPECT_EQ(std::count(mine.begin(), mine.end(), "dev.own.reg.tcom+7.pem"), 1);
    EXPECT_EQ(std::count(mine.begin(), mine.end(), "dev.own.reg.tcom+6.pem"), 0);
    EXPECT_TRUE(std::filesystem::exists(Keys() + "dev.own.reg.tcom+7.epem"));
    EXPECT_FALSE(std::filesystem::exists(Keys() + "pending/dev.own.reg.tcom.epem"));
    EXPECT_EQ(own.GetCertType(), BasicCrypto::PersonalTavoriaCert);
    EXPECT_EQ(CertificateInfo::gCachedCerts.count(own.GetCompositeCertName()), 1u);
}

TEST_F(TrustTest, ListingWithValidationRemovesTheInvalidAndGroupsByKind) {
    // The validity began a day ago and ended two hours ago, so this certificate fails on its dates
    // alone.
    tp.Make("expired", "dev.user6.reg.tcom", 1, 0x6f, "signer", false, -86400, -7200);
    for (const char* n : {"id", "expired"}) {
        X509* x = keytest::Pki::LoadCert(tp.Pem(n));
        ASSERT_TRUE(CertStore::SaveCertToStore("Tavoria-Peers", x));
        X509_free(x);
    }
    LogCapture log;
    // Listing with validation changes the store: the expired certificate is left out of the result
    // and deleted, and so one of the two remains.
    auto kinds = CertificateInfo::ListCertificates("Tavoria-Peers", true);
    ASSERT_EQ(kinds.size(), 1u);
    ASSERT_EQ(kinds[BasicCrypto::PeerTavoriaCert].size(), 1u);
    EXPECT_EQ(kinds[BasicCrypto::PeerTavoriaCert].front().GetCommonName(), "dev.user1.reg.tcom");
    EXPECT_EQ(CountContaining(log, Log::EVENT,
                              "CertificteInfoListCertificates: dev.user6.reg.tcom is not valid, removing from store Tavoria-Peers"),
              1);
    EXPECT_EQ(CertStore::CertCount("Tavoria-Peers"), 1u);

    // Without validation the listing only groups by kind: both registrar certificates fall under a
    // single key.
    auto registrar = CertificateInfo::ListCertificates("Tavoria-Registrar", false);
    ASSERT_EQ(registrar.size(), 1u);
    EXPECT_EQ(registrar.begin()->first, BasicCrypto::RegistrarTavoriaCert);
    EXPECT_EQ(registrar.begin()->second.size(), 2u);
    EXPECT_TRUE(CertificateInfo::RootCertsInstalled());
}

TEST_F(TrustTest, APendingKeyIsKeptOnPassingFailuresAndGoesOnARefusal) {
    tp.Make("pend", "dev.pend.reg.tcom", 1, 0x70, "signer", false);
    X509* x = keytest::Pki::LoadCert(tp.Pem("pend"));
    ASSERT_TRUE(CertStore::SaveCertToStore("Tavoria-My", x));
    X509_free(x);
    CertificateInfo rec = Record("pend", "Tavoria-My");

    rec.CheckForPendingActivation();  // no pending key: nothing asked
    EXPECT_EQ(registry.reactivations, 0);

    EVP_PKEY* k = keytest::Pki::LoadKey(tp.KeyPath("pend"));
    ASSERT_TRUE(CertStore::SavePrivateKey(k, "dev.pend.reg.tcom", 0, true, nullptr, nullptr));
    EVP_PKEY_free(k);
    const std::string pending = Keys() + "pending/dev.pend.reg.tcom.epem";
    ASSERT_TRUE(std::filesystem::exists(pending));
    // Each of these answers, 99 included, counts as passing: one event is logged, and both the key
    // and the certificate survive so that activation can be tried again. Deleting the key here
    // would lose an identity over a network fault.
    for (int transient : std::initializer_list<int>{RegistryCalls::RegistryNotFound, RegistryCalls::AvailabilityError, RegistryCalls::NoData,
                          RegistryCalls::ParseError, RegistryCalls::ClockSyncError, 99}) {
        SCOPED_TRACE(transient);
        registry.reactivateAnswer = transient;
        // A new capture in each round, so the expected count of 1 covers this answer only.
        LogCapture log;
        rec.CheckForPendingActivation();
        EXPECT_EQ(CountContaining(log, Log::EVENT, "Reactivation for dev.pend.reg.tcom failed: " +
                                                       RegistryCalls::GetErrorStr(transient)),
                  1);
        EXPECT_TRUE(std::filesystem::exists(pending));
        EXPECT_EQ(CertStore::CertCount("Tavoria-My"), 1u);
    }
    // Compares the files themselves and not the path texts, which may be spelled differently. It
    // has to run before the refusal below, because equivalent needs a file that exists.
    EXPECT_TRUE(std::filesystem::equivalent(registry.reactivatedKey, pending));
    // A refusal is final: the pending key and the certificate it belonged to are both removed.
    registry.reactivateAnswer = RegistryCalls::AuthenticationError;
    rec.CheckForPendingActivation();
    EXPECT_FALSE(std::filesystem::exists(pending));
    EXPECT_EQ(CertStore::CertCount("Tavoria-My"), 0u);
    EXPECT_EQ(RegistryCalls::GetErrorStr(12), "Authentication error.");
    EXPECT_EQ(RegistryCalls::GetErrorStr(1), "Login error,");
}

TEST_F(TrustTest, PublicKeyEncryptionUsesOaepBothWays) {
    // The last argument asks for an RSA key, since the certificates made without it have no
    // public-key encryption, as the end of this test shows.
    tp.Make("rsa", "dev.rsa.reg.tcom", 1, 0x71, "signer", false, -3600, 86400, true);
    X509* x = keytest::Pki::LoadCert(tp.Pem("rsa"));
    ASSERT_TRUE(CertStore::SaveCertToStore("Tavoria-My", x));
    X509_free(x);
    EVP_PKEY* k = keytest::Pki::LoadKey(tp.KeyPath("rsa"));
    // Stored with its id and not as pending, so that DecryptData can find the key that belongs to
    // this certificate.
    ASSERT_TRUE(CertStore::SavePrivateKey(k, "dev.rsa.reg.tcom", 0x71, false, nullptr, nullptr));
    EVP_PKEY_free(k);
    CertificateInfo rec = Record("rsa", "Tavoria-My");
    const std::string plain = "session secret 0123456789";
    std::vector<unsigned char> ct;
    ASSERT_TRUE(rec.EncryptData(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), ct));
    // RSA output is as long as the modulus: 2048 bits make 256 bytes, however short the plain text
    // is.
    EXPECT_EQ(ct.size(), 256u);
    cryptotest::WriteFile(W("ct"), ct);
    EXPECT_EQ(Sh("openssl pkeyutl -decrypt -inkey " + tp.KeyPath("rsa") + " -pkeyopt rsa_padding_mode:oaep -in " +
                 W("ct")),
              plain);
    // Decrypting with the older padding must not give the text back. The output is compared and
    // not the exit status, because some OpenSSL builds answer wrong padding with random bytes
    // instead of an error.
    EXPECT_NE(testsupport::Shell("openssl pkeyutl -decrypt -inkey " + tp.KeyPath("rsa") +
                                 " -pkeyopt rsa_padding_mode:pkcs1 -in " + W("ct"))
                  .output,
              plain);

    cryptotest::WriteText(W("pt"), plain);
    // The other direction: the CLI encrypts to the certificate and the record decrypts with the
    // key from the store.
    Sh("openssl pkeyutl -encrypt -certin -inkey " + tp.Pem("rsa") + " -pkeyopt rsa_padding_mode:oaep -in " + W("pt") +
       " -out " + W("ct2"));
    const cryptotest::Bytes ct2 = cryptotest::ReadFile(W("ct2"));
    std::vector<unsigned char> back;
    ASSERT_TRUE(rec.DecryptData(ct2.data(), ct2.size(), back));
    EXPECT_EQ(std::string(back.begin(), back.end()), plain);
    // An EC certificate has no public-key encryption.
    EXPECT_FALSE(Record("id").EncryptData(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), ct));
    // The vector still held the 256 bytes from above, so this shows that a failed call clears the
    // output and leaves no old cipher text behind.
    EXPECT_TRUE(ct.empty());
}
