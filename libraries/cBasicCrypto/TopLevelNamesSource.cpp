/*
 * Gives the process one source for the root registry host and the top-level names: an installed
 * object, or a built-in default that reads the host from the settings and supplies no names.
 */
#include "TopLevelNamesSource.h"

#include "LogSettings.h"

#include <atomic>

namespace {
std::atomic<TopLevelNamesSource*> gInstalled{nullptr};
}  // namespace

TopLevelNamesSource::~TopLevelNamesSource() = default;

std::string TopLevelNamesSource::GetRootRegistry()
{
    // The settings store answers through the settings source that it installs for the process.
    LogSettings& settings = LogSettings::Current();
    std::string host;
    settings.GetString(settings.DefaultHive(), kSettingsKey, kRootRegistryName, host, kDefaultRootRegistry);
    return host;
}

bool TopLevelNamesSource::GetTopLevelNames(const std::string&, std::set<DomainName>&) { return false; }

TopLevelNamesSource& TopLevelNamesSource::Current()
{
    static TopLevelNamesSource builtIn;
    TopLevelNamesSource* s = gInstalled.load();
    return s != nullptr ? *s : builtIn;
}

// The object is not owned here; passing null brings the built-in source back.
void TopLevelNamesSource::Install(TopLevelNamesSource* source) { gInstalled.store(source); }
