/*
 * Holds the process-wide choice of source in one atomic pointer: Install stores it, and Current
 * loads it, falling back to a built-in object while it is null.
 */
#include "TopLevelNamesSource.h"

#include "BaseOsUtils.h"

#include <atomic>

namespace {
std::atomic<TopLevelNamesSource*> gInstalled{nullptr};
}  // namespace

TopLevelNamesSource::~TopLevelNamesSource() = default;

std::string TopLevelNamesSource::GetRootRegistry()
{
    std::string host;
    BaseOsUtils::GetRegistryString(BaseOsUtils::GetDefaultHKey(), kSettingsKey, kRootRegistryName, host,
                                   kDefaultRootRegistry);
    return host;
}

bool TopLevelNamesSource::GetTopLevelNames(const std::string&, std::set<DomainName>&) { return false; }

TopLevelNamesSource& TopLevelNamesSource::Current()
{
    // Never destroyed: a refresh task still running at process exit may ask for it.
    static TopLevelNamesSource& builtIn = *new TopLevelNamesSource;
    TopLevelNamesSource* s = gInstalled.load();
    return s != nullptr ? *s : builtIn;
}

// Takes no ownership: the replaced source is not freed, and callers that already got it from
// Current keep using it.
void TopLevelNamesSource::Install(TopLevelNamesSource* source) { gInstalled.store(source); }
