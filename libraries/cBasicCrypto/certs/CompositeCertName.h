#pragma once
// The text key of one certificate: the lower-case secure name, then "+" and the certificate id
// in lower-case hex when the id is not 0. Names certificate and key files and keys the caches.

#include "DomainName.h"

#include <string>

class Binary;

class CompositeCertName {
public:
    CompositeCertName() = default;
    CompositeCertName(const DomainName& name, unsigned certId);
    // The same key for a name given as plain text (no DomainName is made for it).
    static CompositeCertName OfName(const std::string& name, unsigned certId);

    // Splits at the first "+": the name before it, the id read as hex after it (0 without "+"
    // or without a hex digit).
    void ParseName(DomainName& name, unsigned& certId) const;
    // Reads the key as one NUL-terminated string; true on failure.
    bool UnPack(Binary& in);
    bool operator<(const CompositeCertName& other) const { return mText < other.mText; }
    bool operator==(const CompositeCertName& other) const { return mText == other.mText; }

    // The key text (file-name stem, map key); packed with Binary::WriteString.
    const std::string& GetStr() const { return mText; }

private:
    std::string mText;
};
