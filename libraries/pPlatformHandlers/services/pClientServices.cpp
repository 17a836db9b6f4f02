#include "pClientServices.h"

#include <algorithm>
#include <string>
#include <vector>

#include "BaseOsUtils.h"

namespace {

std::vector<std::string> ReadNames() {
    std::vector<std::string> names;
    BaseOsUtils::GetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey,
                                        "SecureNames", names, {});
    return names;
}

void WriteNames(const std::vector<std::string>& names) {
    BaseOsUtils::SetRegistryMultiString(BaseOsUtils::GetDefaultHKey(), BaseOsUtils::ConnectionSettingsKey,
                                        "SecureNames", names);
}

}  // namespace

void pClientServices::AddToSecureNameList(const SecureName& name) {
    std::vector<std::string> names = ReadNames();
    const std::string& text = name;
    auto same = std::find_if(names.begin(), names.end(),
                             [&](const std::string& entry) { return DomainName(entry) == name; });
    if (same != names.end()) {
        if (*same == text) return;
        names.erase(same);
    }
    names.push_back(text);
    WriteNames(names);
}

void pClientServices::RemoveFromSecureNameList(const SecureName& name) {
    std::vector<std::string> names = ReadNames();
    const std::string& text = name;
    auto exact = std::find(names.begin(), names.end(), text);
    if (exact == names.end()) return;
    names.erase(exact);
    WriteNames(names);
}
