#pragma once
// A secure name: device.user.domain.extension, whose last label is a secure top-level name.
// The text is kept as given; equality and order are DomainName's (case-insensitive).
// Also holds the process-wide list of valid top-level labels, loaded from the per-user cache
// file and refreshed from the registry once a day in the background.

#include "DomainName.h"
#include "Mutex.h"
#include "TimeClass.h"

#include <set>
#include <string>

class Binary;

class SecureName : public DomainName {
public:
    // A refresh of the top-level list is due once the list is older than this.
    static constexpr long long kTopLevelRefreshSeconds = 86400;
    // The cache file below the home directory.
    static constexpr const char* kTopLevelCacheFile = "/.tavoria/cache/TopLevelNames";
    // A top-level label that never counts as secure, whatever the registry lists.
    static constexpr const char* kPublicComLabel = "com";

    SecureName();
    SecureName(const std::string& name);
    SecureName(const char* name);
    // (device or "_") + "." + (user or "_") + "." + domain.
    SecureName(const std::string& device, const std::string& user, const std::string& domain);
    ~SecureName() override;

    // True on failure.
    bool UnPack(Binary& in);
    // Logs a malformed non-empty name (at INFO); the name is kept either way.
    void CheckDomain() const;
    // At least three dots and the third not last; or exactly "*.*.*".
    static bool IsValidFormat(const std::string& name);
    // Completes a short name: "a.b" -> "www.www.a.b", "h.a.b" -> "h.www.a.b".
    static SecureName MakeSecureName(const DomainName& name);

    DomainName GetDeviceOrGroup() const;
    DomainName GetDevice() const;
    DomainName GetGroup() const;
    DomainName GetUser() const;
    DomainName GetFullUserName() const;
    DomainName GetDomain() const;
    DomainName GetDomainExtension() const;
    // Undoes MakeSecureName's completion for display.
    DomainName GetDisplayName() const;

    void PutUser(const DomainName& user);
    void PutDomain(const DomainName& domain);
    void PutFullUserName(const DomainName& fullUserName);

    // The list after the load-and-refresh steps.
    static std::set<DomainName> GetTopLevelNames();
    // Whether the name's top-level label is in the list; never waits for the network.
    static bool HasValidTopLevelName(const DomainName& name);
    static void ReadTopLevelNamesFromCache();
    // The refresh task body (argument unused).
    static void UpdateTopLevelNames(char* unused);

    // Never destroyed: the refresh task may still be running while the process exits.
    static std::set<DomainName>& mTopLevelNames;
    static TimeClass& mTopLevelCacheTime;
    static Mutex& mTopLevelNamesMutex;

private:
    const std::string& Text() const { return *this; }
    // Loads the cache when the list is empty and starts a refresh when the list is too old.
    static void LoadAndRefresh();
    static std::string CachePath();
};
