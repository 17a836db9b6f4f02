#pragma once
// A fixture for the certificate-store and key-file tests: its own HOME, key-file store and work
// directory, and an empty, not yet loaded store registry before and after each test.

#include "KeyTestUtil.h"
#include "RegistryCalls.h"
#include "CertStore.h"

#include <sys/stat.h>

#include <filesystem>

namespace keytest {

class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override {
        Reset();
        RegistryCalls::Install(nullptr);
    }
    static void Reset() {
        CertStore::ClearAllStores();
        CertStore::storesInitialized = false;
    }

    std::string Certs() const { return home.Path() + "/.tavoria/certs/"; }
    std::string StoreDir(const std::string& store) const { return Certs() + store; }
    std::string Keys() const { return home.Path() + "/.tavoria/keys/"; }
    std::string W(const std::string& n) const { return work.Path() + "/" + n; }

    static bool IsLink(const std::string& p) { return std::filesystem::is_symlink(p); }
    static bool IsFile(const std::string& p) {
        return !std::filesystem::is_symlink(p) && std::filesystem::is_regular_file(p);
    }
    static unsigned Mode(const std::string& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
    }
    static std::string SubjectHash(const std::string& pem) {
        return cryptotest::Trim(Sh("openssl x509 -noout -subject_hash -in " + pem));
    }
    // Entries of a directory, sorted.
    static std::vector<std::string> Entries(const std::string& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    testsupport::TempHome home;
    TestKeyStore keystore;
    testsupport::TempDir work;
    Pki pki{work.Path()};
};

}  // namespace keytest
