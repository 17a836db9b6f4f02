// The list of registered identity names in the settings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BaseOsUtils.h"
#include "ServicesTestSupport.h"
#include "pClientServices.h"

namespace {

using servicestest::IdentityTest;

// Adds and removes identity names through pClientServices and, after each step, compares the
// complete "SecureNames" multi-string setting, order included. The fixture reads the setting
// straight from the registry layer, so the test sees what was really stored.
class SecureNamesSetting : public IdentityTest {
protected:
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        BaseOsUtils::GetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey,
                                            "SecureNames", names, {});
        return names;
    }
    void SetNames(const std::vector<std::string>& names) {
        BaseOsUtils::SetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey,
                                            "SecureNames", names);
    }
};

TEST_F(SecureNamesSetting, TableOfAddsAndRemoves) {
    // Adding matches names without regard to letter case, removing only by exact text. Adding
    // "Dev1.Alice.acme.tcom" drops the lower-case entry and appends the new spelling after bob;
    // removing the lower-case spelling then changes nothing.
    const struct {
        const char* what;
        bool add;
        const char* name;
        std::vector<std::string> after;
    } steps[] = {
        {"first name", true, "dev1.alice.acme.tcom", {"dev1.alice.acme.tcom"}},
        {"second name", true, "dev1.bob.acme.tcom", {"dev1.alice.acme.tcom", "dev1.bob.acme.tcom"}},
        {"exact duplicate", true, "dev1.alice.acme.tcom", {"dev1.alice.acme.tcom", "dev1.bob.acme.tcom"}},
        {"other letter case replaces and moves to the end", true, "Dev1.Alice.acme.tcom",
         {"dev1.bob.acme.tcom", "Dev1.Alice.acme.tcom"}},
        {"removal needs the exact text", false, "dev1.alice.acme.tcom", {"dev1.bob.acme.tcom", "Dev1.Alice.acme.tcom"}},
        {"exact removal", false, "Dev1.Alice.acme.tcom", {"dev1.bob.acme.tcom"}},
        {"missing name", false, "dev9.nobody.acme.tcom", {"dev1.bob.acme.tcom"}},
    };
    // The list carries over from row to row, so a new or moved row changes what the later ones
    // must expect.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.add)
            pClientServices::AddToSecureNameList(SecureName(s.name));
        else
            pClientServices::RemoveFromSecureNameList(SecureName(s.name));
        // Rows that should change nothing, such as the exact duplicate or the missing name, are
        // checked by the same full comparison.
        EXPECT_EQ(Names(), s.after);
    }
}

}  // namespace
