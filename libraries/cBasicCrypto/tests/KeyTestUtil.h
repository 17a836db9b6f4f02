#pragma once
// Shared set-up of the key and certificate store tests: a private key-file store directory,
// log-line checks, and key and certificate material made with the openssl CLI.

#include "CryptoTestUtil.h"
#include "KeyFileStore.h"
#include "../../cBase/tests/LogCapture.h"

#include <string>

namespace keytest {

// Points the key-file store at a fresh directory for the life of the object.
class TestKeyStore {
public:
    TestKeyStore() : mDir(mTmp.Path() + "/keystore") { platform::KeyFileStore::SetDirectory(mDir); }
    ~TestKeyStore() { platform::KeyFileStore::SetDirectory(""); }
    TestKeyStore(const TestKeyStore&) = delete;
    TestKeyStore& operator=(const TestKeyStore&) = delete;
    const std::string& Dir() const { return mDir; }
    std::string ItemPath(const std::string& name) const { return mDir + "/" + name; }

private:
    testsupport::TempDir mTmp;
    std::string mDir;
};

// How many lines at the level contain the text.
inline int CountContaining(const LogCapture& log, Log::LOG_LEVEL level, const std::string& text) {
    int n = 0;
    for (const auto& [l, line] : log.Lines())
        if (l == level && line.find(text) != std::string::npos)
            ++n;
    return n;
}

inline std::string Sh(const std::string& cmd) { return testsupport::MustShell(cmd); }

}  // namespace keytest
