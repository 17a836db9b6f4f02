/*
 * Builds and splits the text key of a certificate: the lower-case name, followed by '+' and the
 * certId in hexadecimal when that is not 0. ParseName undoes what OfName builds, except for the
 * original letter case.
 */
#include "CompositeCertName.h"

#include "BaseOsUtils.h"
#include "Binary.h"
#include "Log.h"

#include <cstdio>

CompositeCertName::CompositeCertName(const DomainName& name, unsigned certId)
    : CompositeCertName(OfName(name, certId))
{
}

// The name's lower-case form as DomainName::GetLowerCase gives it (the same letters lowered the
// same way), without the DomainName copies and locks that it takes: keys are made for every
// certificate look-up.
CompositeCertName CompositeCertName::OfName(const std::string& name, unsigned certId)
{
    // "Root.Example" with certId 31 becomes "root.example+1f"; with certId 0 it stays
    // "root.example", so 0 can't be told from no id.
    CompositeCertName key;
    key.mText = name;
    BaseOsUtils::ToLower(key.mText);
    if (certId != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", certId);
        key.mText += '+';
        key.mText += hex;
    }
    return key;
}

void CompositeCertName::ParseName(DomainName& name, unsigned& certId) const
{
    const size_t plus = mText.find('+');
    certId = 0;
    if (plus == std::string::npos) {
        name = mText;
        return;
    }
    name = mText.substr(0, plus);
    // Reading stops at the first character that is no hex digit, so "a+1fz" gives 31 and "a+"
    // gives 0.
    for (size_t i = plus + 1; i < mText.size(); ++i) {
        const char c = mText[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        certId = certId * 16 + digit;
    }
}

// Returns true on failure, the reverse of the usual sense.
bool CompositeCertName::UnPack(Binary& in)
{
    try {
        in.ReadString(mText);
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "CompositeCertName::UnPack Binary exception");
        return true;
    }
    return in.GetError();
}
