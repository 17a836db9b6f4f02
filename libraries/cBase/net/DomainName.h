#pragma once
// A DNS-style name (account, device, peer, group or secure name) kept as written and compared
// without regard to ASCII letter case.

#include "Mutex.h"

#include <string>
#include <vector>

class Binary;

class DomainName : public std::string {
public:
    DomainName();
    DomainName(const char* name);
    DomainName(const std::string& name);
    DomainName(const DomainName& other);
    DomainName& operator=(const char* name);
    DomainName& operator=(const std::string& name);
    DomainName& operator=(const DomainName& other);
    virtual ~DomainName();

    // Renews the lower-case copy from the name; the name itself is not changed.
    void ToLower() const;
    DomainName GetLowerCase() const;
    // The name without up to two leading filler labels "_.". Valid until the next call or change
    // of the name; not for use by two threads at once.
    const char* c_str() const;
    // The labels, top level first.
    void SplitName(std::vector<DomainName>& labels) const;
    std::string GetTopLevel() const;
    // The name with "*." put in front until it has labels - 1 dots.
    DomainName GetFullWildcarded(unsigned long labels) const;

    bool operator==(const DomainName& other) const;
    bool operator<(const DomainName& other) const;

    static bool IsValidName(const std::string& name);
    static bool HasSpecialName(const std::string& name);

    // Reads the name as one NUL-terminated string (writers use the string writer of Binary).
    bool UnPack(Binary& in);

    bool IsValid() const { return mValid; }
    bool IsNotSpecial() const { return mNotSpecial; }

private:
    void SetFlags();
    // Renews the lower-case copy when its source is no longer the name.
    void RenewIfStale() const;

    mutable std::string mCStr;
    bool mValid = true;
    bool mNotSpecial = false;
    mutable std::string mLowerCase;
    mutable std::string mLowerSource;
    mutable Mutex mCacheLock;
};
