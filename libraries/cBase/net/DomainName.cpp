/*
 * Keeps a name as written in the std::string base and compares it through a cached lower-case
 * copy. Beside that copy stands the text it was made from, because string methods inherited from
 * the base can change the name without passing through this class. The comparisons therefore first
 * call RenewIfStale, which rebuilds the copy when the two texts differ. The validity flags have no
 * such check: they are set from the text on construction, assignment and UnPack.
 */
#include "DomainName.h"

#include "BaseOsUtils.h"
#include "Binary.h"
#include "Log.h"
#include "MutexLocker.h"

#include <algorithm>
#include <cstring>

namespace {

// A label that the DNS capture code puts in front of a short secure name.
constexpr const char* kFillerLabel = "_.";
// Must equal the length of kFillerLabel, since it is both the number of characters compared and
// the number erased.
constexpr std::size_t kFillerLength = 2;

}  // namespace

DomainName::DomainName() = default;

DomainName::DomainName(const char* name) : std::string(name)
{
    SetFlags();
}

DomainName::DomainName(const std::string& name) : std::string(name)
{
    SetFlags();
}

// mLowerSource is left empty, so the first comparison of a non-empty copy rebuilds its lower-case
// text.
DomainName::DomainName(const DomainName& other)
    : std::string(other),
      mValid(other.mValid),
      mNotSpecial(other.mNotSpecial),
      mLowerCase(other.mLowerCase)
{
}

DomainName& DomainName::operator=(const char* name)
{
    std::string::operator=(name);
    SetFlags();
    return *this;
}

DomainName& DomainName::operator=(const std::string& name)
{
    std::string::operator=(name);
    SetFlags();
    return *this;
}

DomainName& DomainName::operator=(const DomainName& other)
{
    if (this != &other) {
        std::string::operator=(other);
        mValid = other.mValid;
        mNotSpecial = other.mNotSpecial;
        MutexLocker lock(&mCacheLock);
        mLowerCase = other.mLowerCase;
        // The copy may have been made from an older text of the other name; the next comparison
        // checks it against this name.
        mLowerSource.clear();
    }
    return *this;
}

DomainName::~DomainName() = default;

// A name can be valid and still special: "_.host" gives mValid true and mNotSpecial false. An
// invalid name has both flags false.
void DomainName::SetFlags()
{
    ToLower();
    const std::string& name = *this;
    mValid = IsValidName(name);
    mNotSpecial = mValid && !HasSpecialName(name);
}

// Source and lower-case copy are replaced under one lock, so they stay a matching pair.
void DomainName::ToLower() const
{
    MutexLocker lock(&mCacheLock);
    mLowerSource = *this;
    mLowerCase = mLowerSource;
    BaseOsUtils::ToLower(mLowerCase);
}

void DomainName::RenewIfStale() const
{
    bool stale = false;
    {
        // The lock covers only the check and is released before ToLower, which takes mCacheLock
        // itself.
        MutexLocker lock(&mCacheLock);
        stale = (mLowerSource != static_cast<const std::string&>(*this));
    }
    if (stale) {
        ToLower();
    }
}

DomainName DomainName::GetLowerCase() const
{
    RenewIfStale();
    return DomainName(mLowerCase);
}

// Hides the base method without being virtual, so a call through a std::string reference still
// gives the full text. "_._.host" gives "host", while a third filler label would stay.
const char* DomainName::c_str() const
{
    mCStr = *this;
    for (int i = 0; i < 2 && mCStr.compare(0, kFillerLength, kFillerLabel) == 0; ++i) {
        mCStr.erase(0, kFillerLength);
    }
    return mCStr.c_str();
}

// "a.b.c" gives c, b, a. An empty name gives one empty label, and a trailing dot puts an empty
// label first.
void DomainName::SplitName(std::vector<DomainName>& labels) const
{
    labels.clear();
    const std::string& name = *this;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        labels.emplace_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    std::reverse(labels.begin(), labels.end());
}

std::string DomainName::GetTopLevel() const
{
    const std::size_t dot = mLowerCase.rfind('.');
    return dot == std::string::npos ? mLowerCase : mLowerCase.substr(dot + 1);
}

DomainName DomainName::GetFullWildcarded(unsigned long labels) const
{
    const std::string& name = *this;
    const unsigned long dots = static_cast<unsigned long>(std::count(name.begin(), name.end(), '.'));
    // Names that already have enough labels return unchanged, so labels - 1 below cannot wrap. For
    // "a.b" and 4 labels the loop runs twice and gives "*.*.a.b".
    if (labels == 0 || dots + 1 >= labels) {
        return *this;
    }
    std::string out;
    for (unsigned long i = dots; i < labels - 1; ++i) {
        out += "*.";
    }
    return DomainName(out + name);
}

bool DomainName::operator==(const DomainName& other) const
{
    RenewIfStale();
    other.RenewIfStale();
    return mLowerCase == other.mLowerCase;
}

// Orders by the bytes of the lower-case copies, and a name that is a prefix of the other comes
// first: "ab" before "ABC". It uses the same copies as operator==, so names that differ only in
// case count as one key in an ordered container.
bool DomainName::operator<(const DomainName& other) const
{
    RenewIfStale();
    other.RenewIfStale();
    const std::size_t n = std::min(mLowerCase.size(), other.mLowerCase.size());
    const int c = std::memcmp(mLowerCase.data(), other.mLowerCase.data(), n);
    if (c != 0) {
        return c < 0;
    }
    return mLowerCase.size() < other.mLowerCase.size();
}

// Checks characters only, so an empty name and "a..b" both pass.
bool DomainName::IsValidName(const std::string& name)
{
    static constexpr const char* kAllowed =
        "._abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-";
    return name.find_first_not_of(kAllowed) == std::string::npos;
}

bool DomainName::HasSpecialName(const std::string& name)
{
    return name.compare(0, kFillerLength, kFillerLabel) == 0;
}

// Returns true on failure. The name is replaced even then, by whatever was read before the error,
// so the old name is lost. Errors are caught both as an exception and through GetError.
bool DomainName::UnPack(Binary& in)
{
    std::string name;
    bool failed = false;
    try {
        in.ReadString(name);
    } catch (const Binary::Exception&) {
        failed = true;
    }
    std::string::operator=(name);
    SetFlags();
    if (failed || in.GetError()) {
        logger.Write(Log::ERR, "DomainName::UnPack Binary exception");
        return true;
    }
    return false;
}
