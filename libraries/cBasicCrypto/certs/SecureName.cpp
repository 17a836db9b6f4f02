/*
 * Splits, completes and edits dotted secure names, and keeps the process-wide list of valid
 * top-level labels. The getters cut the text at its dots; the Put methods rebuild the name from
 * those parts and make it lower case. Label queries go through LoadAndRefresh, which fills an
 * empty list from the cache file and starts a thread running UpdateTopLevelNames when the list is
 * too old. The list and its time are shared under mTopLevelNamesMutex, while the fetch itself runs
 * without that lock.
 */
#include "SecureName.h"

#include "Binary.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "RunFunctionThread.h"
#include "TopLevelNamesSource.h"

#include <algorithm>
#include <strings.h>

namespace {

// Used when the registry gives no list and none is held yet.
const char* const kBuiltInTopLevelNames[] = {"torg", "tcom", "tnet", "tedu", "tmil",
                                             "tca",  "tjp",  "tavoria", "olvesta"};
constexpr const char* kEveryName = "*.*.*";
constexpr const char* kPlaceholder = "_.";

// Position of the n-th dot, counting from 1, or npos when there are fewer: in "a.b.c" the second
// dot is at 3.
size_t NthDot(const std::string& s, int n)
{
    size_t at = std::string::npos;
    size_t from = 0;
    for (int i = 0; i < n; ++i) {
        at = s.find('.', from);
        if (at == std::string::npos)
            return at;
        from = at + 1;
    }
    return at;
}

size_t CountDots(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '.')); }

}  // namespace

std::set<DomainName>& SecureName::mTopLevelNames = *new std::set<DomainName>;
TimeClass& SecureName::mTopLevelCacheTime = *new TimeClass;
Mutex& SecureName::mTopLevelNamesMutex = *new Mutex;

SecureName::SecureName() { CheckDomain(); }

SecureName::SecureName(const std::string& name) : DomainName(name) { CheckDomain(); }

SecureName::SecureName(const char* name) : DomainName(name) { CheckDomain(); }

// An empty user gives "h._.a.b". The domain has no placeholder: an empty one leaves "h.u.", which
// CheckDomain reports as malformed.
SecureName::SecureName(const std::string& device, const std::string& user, const std::string& domain)
    : DomainName((device.empty() ? std::string(kPlaceholder) : device + ".") +
                 (user.empty() ? std::string(kPlaceholder) : user + ".") + domain)
{
    CheckDomain();
}

SecureName::~SecureName() = default;

bool SecureName::UnPack(Binary& in)
{
    // Failure is read from the stream's error state, not from the base call's result.
    DomainName::UnPack(in);
    if (in.GetError()) {
        logger.Write(Log::ERR, "SecoureName::UnPack binary exception");
        return true;
    }
    return false;
}

void SecureName::CheckDomain() const
{
    // The level test comes first so that names are not scanned for dots when the message would not
    // be wanted.
    if (Text().empty() || logger.GetLogLevel() > Log::INFO)
        return;
    if (!IsValidFormat(Text()))
        logger.Write(Log::INFO, "ERROR: SecureName is not a valid format: %s.", DomainName::c_str());
}

bool SecureName::IsValidFormat(const std::string& name)
{
    // This pattern has only two dots, so it must be accepted before the dots are counted.
    if (name == kEveryName)
        return true;
    // In "h.u.a.b" the third dot is at 5 and 6 < 7, so it passes; in "h.u.a." 6 < 6 fails, as the
    // last label is empty.
    const size_t third = NthDot(name, 3);
    return third != std::string::npos && third + 1 < name.size();
}

SecureName SecureName::MakeSecureName(const DomainName& name)
{
    const std::string& text = name;
    switch (CountDots(text)) {
    case 0:
        return SecureName(text);
    case 1:
        return SecureName("www.www." + text);
    case 2: {
        if (strcasecmp(text.c_str(), kEveryName) == 0)
            return SecureName(text);
        const size_t dot = text.find('.');
        return SecureName(text.substr(0, dot) + ".www." + text.substr(dot + 1));
    }
    default:
        return SecureName(text);
    }
}

DomainName SecureName::GetDeviceOrGroup() const
{
    const size_t dot = Text().find('.');
    return dot == std::string::npos ? DomainName() : DomainName(Text().substr(0, dot));
}

DomainName SecureName::GetDevice() const
{
    DomainName first = GetDeviceOrGroup();
    const std::string& f = first;
    // The first label is a device or, when it starts with '~', a group; GetDevice and GetGroup
    // never both return a name. "~ops.u.a.b" has no device and the group "ops".
    if (f.empty() || f[0] == '~')
        return DomainName();
    return first;
}

DomainName SecureName::GetGroup() const
{
    DomainName first = GetDeviceOrGroup();
    const std::string& f = first;
    if (f.empty() || f[0] != '~')
        return DomainName();
    return DomainName(f.substr(1));
}

DomainName SecureName::GetUser() const
{
    const std::string& t = Text();
    const size_t first = NthDot(t, 1);
    // Both dots around the user must exist: "h.u.a.b" gives "u", while "h.u" gives an empty name.
    if (first == std::string::npos || first + 1 == t.size())
        return DomainName();
    const size_t second = NthDot(t, 2);
    if (second == std::string::npos)
        return DomainName();
    return DomainName(t.substr(first + 1, second - first - 1));
}

DomainName SecureName::GetFullUserName() const
{
    const size_t first = Text().find('.');
    // "h.u.a.b" gives "u.a.b"; a text without dots is returned whole.
    return first == std::string::npos ? DomainName(Text()) : DomainName(Text().substr(first + 1));
}

DomainName SecureName::GetDomain() const
{
    const std::string& t = Text();
    const size_t first = NthDot(t, 1);
    if (first == std::string::npos || first + 1 == t.size())
        return DomainName();
    const size_t second = NthDot(t, 2);
    if (second == std::string::npos || second + 1 == t.size())
        return DomainName(t);
    // The text after the second dot: "h.u.a.b" gives "a.b".
    return DomainName(t.substr(second + 1));
}

DomainName SecureName::GetDomainExtension() const
{
    const std::string& t = Text();
    const size_t first = NthDot(t, 1);
    if (first == std::string::npos || first + 1 == t.size())
        return DomainName();
    const size_t second = NthDot(t, 2);
    const size_t third = NthDot(t, 3);
    if (second == std::string::npos || second + 1 == t.size() || third == std::string::npos || third + 1 == t.size())
        return DomainName(t);
    // The text after the third dot: "h.u.a.b" gives "b".
    return DomainName(t.substr(third + 1));
}

DomainName SecureName::GetDisplayName() const
{
    const std::string& t = Text();
    if (t.find("www.www") != std::string::npos)
        return DomainName("www." + static_cast<const std::string&>(GetDomain()));
    if (t.find(".www.") != std::string::npos)
        return DomainName(static_cast<const std::string&>(GetDevice()) + "." +
                          static_cast<const std::string&>(GetDomain()));
    return DomainName(t);
}

void SecureName::PutUser(const DomainName& user)
{
    // The new name is built completely from the old text before the assignment replaces that text.
    DomainName::operator=(SecureName(GetDevice(), user, GetDomain()));
    ToLower();
}

void SecureName::PutDomain(const DomainName& domain)
{
    DomainName::operator=(SecureName(GetDevice(), GetUser(), domain));
    ToLower();
}

void SecureName::PutFullUserName(const DomainName& fullUserName)
{
    // Keeps only the device: "h.u.a.b" with "v.c.d" becomes "h.v.c.d".
    DomainName::operator=(SecureName(static_cast<const std::string&>(GetDevice()) + "." +
                                     static_cast<const std::string&>(fullUserName)));
    ToLower();
}

std::string SecureName::CachePath() { return OsUtils::GetMyFullHome() + kTopLevelCacheFile; }

std::set<DomainName> SecureName::GetTopLevelNames()
{
    LoadAndRefresh();
    // The result is copied while the lock is held, so a refresh that swaps the list cannot disturb
    // it.
    MutexLocker locker(&mTopLevelNamesMutex);
    return mTopLevelNames;
}

bool SecureName::HasValidTopLevelName(const DomainName& name)
{
    const std::string label = name.GetTopLevel();
    // Decided before the list is loaded, so a list containing this label changes nothing.
    if (label == kPublicComLabel)
        return false;
    LoadAndRefresh();
    MutexLocker locker(&mTopLevelNamesMutex);
    return mTopLevelNames.count(DomainName(label)) != 0;
}

void SecureName::LoadAndRefresh()
{
    bool due = false;
    {
        // The age test and the reset share the lock with the list: a refresh is started by
        // exactly one caller, and the next one comes a day later.
        MutexLocker locker(&mTopLevelNamesMutex);
        // Loading comes before the age test because it also sets the time: the file's own, or the
        // epoch when the file cannot be read.
        if (mTopLevelNames.empty())
            ReadTopLevelNamesFromCache();
        if (mTopLevelCacheTime.GetElapsedSeconds() > kTopLevelRefreshSeconds) {
            mTopLevelCacheTime.SetCurrentTime();
            due = true;
        }
    }
    // The thread is started after the lock is released; UpdateTopLevelNames takes the lock itself
    // once its fetch is done.
    if (due) {
        auto* task = new RunFunctionThread(&SecureName::UpdateTopLevelNames, nullptr, "UpdateTopLevelNames");
        task->Start(nullptr);
    }
}

void SecureName::ReadTopLevelNamesFromCache()
{
    // LoadAndRefresh already holds this mutex when it calls, so the mutex has to be recursive.
    MutexLocker locker(&mTopLevelNamesMutex);
    Binary cache(false);
    if (!cache.PackFromFile(CachePath())) {
        mTopLevelCacheTime = TimeClass();  // the epoch: the next age test starts a refresh
        return;
    }
    try {
        unsigned int count = 0;
        cache.ReadULong(count);
        for (unsigned int i = 0; i < count; ++i) {
            std::string label;
            cache.ReadString(label);
            // Labels go straight into the list, so those read before an exception stay there,
            // while the time is set only after everything was read.
            mTopLevelNames.insert(DomainName(label));
        }
        TimeClass when;
        if (when.UnPack(cache))
            throw Binary::Exception();
        mTopLevelCacheTime = when;
    } catch (const Binary::Exception&) {
        logger.Write(Log::ERR, "SecureName::ReadTopLevelNamesFromCach Binary exception");
    }
}

void SecureName::UpdateTopLevelNames(char*)
{
    TopLevelNamesSource& source = TopLevelNamesSource::Current();
    const std::string host = source.GetRootRegistry();
    std::set<DomainName> fetched;
    // The registry is asked before the lock is taken, so name checks do not wait for the network.
    const bool got = source.GetTopLevelNames(host, fetched);

    MutexLocker locker(&mTopLevelNamesMutex);
    // The built-in labels are used only when there is nothing better; after a failed fetch an
    // older list is kept.
    if (!got && mTopLevelNames.empty()) {
        mTopLevelNames.clear();
        logger.Write(Log::ERR, "RegistryRequest::GetTopLevelNames: Failed, using defaults in code.");
        for (const char* label : kBuiltInTopLevelNames)
            mTopLevelNames.insert(DomainName(label));
    }
    // An empty answer does not wipe out the list held.
    if (!fetched.empty())
        mTopLevelNames.swap(fetched);
    // Set after a failed fetch too, so the next attempt waits for kTopLevelRefreshSeconds.
    mTopLevelCacheTime.SetCurrentTime();

    Binary cache(false);
    // Count, labels, then time: the order in which ReadTopLevelNamesFromCache reads them back.
    // Still under the lock, so two refreshes cannot write the file at once.
    cache.WriteULong(static_cast<unsigned int>(mTopLevelNames.size()), false);
    for (const DomainName& label : mTopLevelNames)
        cache.WriteString(label, false);
    mTopLevelCacheTime.Pack(cache);
    cache.UnPackToFile(CachePath());
}
