#pragma once
// Where the top-level-name refresh of SecureName finds the root registry and asks it for the
// valid top-level labels. The registry client installs a source of its own (Install) once it
// exists; until then the built-in source reads the "RootRegistry" setting with its default and
// reaches no registry, so a refresh falls back to the built-in labels. Install and Current may
// be called from any thread; an installed source must stay alive while it is installed, and its
// calls run on a pooled worker without any SecureName lock held.

#include "DomainName.h"

#include <set>
#include <string>

class TopLevelNamesSource {
public:
    // The settings key and the default host of the root registry.
    static constexpr const char* kSettingsKey = "Software\\Tavoria\\Sorvane Connection";
    static constexpr const char* kRootRegistryName = "RootRegistry";
    static constexpr const char* kDefaultRootRegistry = "registry.tavoria.com";

    TopLevelNamesSource() = default;
    virtual ~TopLevelNamesSource();
    TopLevelNamesSource(const TopLevelNamesSource&) = delete;
    TopLevelNamesSource& operator=(const TopLevelNamesSource&) = delete;

    // The root registry's host from the settings store (the default is written back when the
    // value is missing).
    virtual std::string GetRootRegistry();
    // Adds every label that the registry at host lists; true when at least one was added.
    virtual bool GetTopLevelNames(const std::string& host, std::set<DomainName>& names);

    static TopLevelNamesSource& Current();
    // Installs a source; nullptr goes back to the built-in one.
    static void Install(TopLevelNamesSource* source);
};
