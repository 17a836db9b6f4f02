/*
 * Keeps the endpoints found for a named service with a current index, and hands out the endpoint
 * at that index. GetLocation moves the index on request and, once it is past the end, has
 * UpdateList replace the list through IpDestination::Lookup. mMutex guards the list and the index,
 * which some const methods change too. ValidateAddress stands apart: it tests the one endpoint in
 * a CheckAddressData and reports through that item's condition.
 */
#include "NetworkServiceLocation.h"

#include <sys/time.h>

#include <algorithm>
#include <memory>
#include <random>

#include "MutexLocker.h"
#include "ReleasableCondition.h"
#include "TimeClass.h"

namespace {

// Locks two locations' mutexes, lower address first, so that two threads working on the same
// pair in opposite directions cannot deadlock.
class PairLock {
public:
    // One MutexLocker takes both mutexes. operator= and operator== return early for the same
    // object, so a and b differ there.
    PairLock(Mutex* a, Mutex* b) : mLocker(std::less<Mutex*>()(a, b) ? a : b) {
        mLocker.Lock(std::less<Mutex*>()(a, b) ? b : a);
    }

private:
    MutexLocker mLocker;
};

}  // namespace

NetworkServiceLocation::CheckAddressData::CheckAddressData(ReleasableCondition* condition,
                                                           const IpDestination& destination)
    : mCondition(condition != nullptr ? condition->GetInstance() : nullptr), mDestination(destination) {}

// A copy takes its own instance of the condition, because each destructor releases one; sharing
// the bare pointer would release the same instance twice.
NetworkServiceLocation::CheckAddressData::CheckAddressData(const CheckAddressData& other)
    : mCondition(other.mCondition != nullptr ? other.mCondition->GetInstance() : nullptr),
      mDestination(other.mDestination) {}

NetworkServiceLocation::CheckAddressData::~CheckAddressData() { ReleasableCondition::ReleaseInstance(mCondition); }

NetworkServiceLocation::NetworkServiceLocation(const std::string& name, const std::string& service,
                                               uint8_t protocol)
    : mName(name), mService(service), mProtocol(protocol) {}

NetworkServiceLocation::NetworkServiceLocation(const NetworkServiceLocation& other)
    : mName(other.mName), mService(other.mService), mProtocol(other.mProtocol) {
    PairLock lock(&mMutex, &other.mMutex);
    mAddresses = other.mAddresses;
    mCurrentAddress = other.mCurrentAddress;
}

NetworkServiceLocation& NetworkServiceLocation::operator=(const NetworkServiceLocation& other) {
    if (this == &other)
        return *this;
    {
        PairLock lock(&mMutex, &other.mMutex);
        mAddresses = other.mAddresses;
        mCurrentAddress = other.mCurrentAddress;
    }
    mName = other.mName;
    mService = other.mService;
    mProtocol = other.mProtocol;
    return *this;
}

NetworkServiceLocation::~NetworkServiceLocation() {
    MutexLocker lock(&mMutex);
    mAddresses.clear();
}

// The order of the addresses does not matter, so [A, B] matches [B, A], and the current index is
// not compared.
bool NetworkServiceLocation::operator==(const NetworkServiceLocation& other) const {
    if (this == &other)
        return true;
    PairLock lock(&mMutex, &other.mMutex);
    if (mAddresses.size() != other.mAddresses.size())
        return false;
    for (const auto& mine : mAddresses)
        if (std::find(other.mAddresses.begin(), other.mAddresses.end(), mine) == other.mAddresses.end())
            return false;
    return mName == other.mName && mService == other.mService && mProtocol == other.mProtocol;
}

// An empty name gives the empty destination at once, without a lookup; otherwise the call can
// block until a lookup finds something. With three addresses and index 1, advancing gives index 2;
// advancing again gives 3, past the end, so the list is fetched anew and its first entry returned.
IpDestination NetworkServiceLocation::GetLocation(bool advance) const {
    if (mName.empty())
        return IpDestination();
    MutexLocker lock(&mMutex);
    if (advance) {
        // ValidateCurrentAddress tests only the range, so the loop ends after one step and
        // connects to nothing.
        do {
            ++mCurrentAddress;
        } while (mCurrentAddress < mAddresses.size() && !ValidateCurrentAddress());
    }
    if (mCurrentAddress >= mAddresses.size()) {
        // The lookup sleeps between its attempts; keeping the mutex meanwhile would block other
        // users of this location.
        lock.Unlock(&mMutex);
        UpdateList(true);
        lock.Lock(&mMutex);
    }
    // Another thread may have changed the list before the mutex was taken again, so the range is
    // tested once more.
    if (mCurrentAddress < mAddresses.size())
        return mAddresses[mCurrentAddress];
    return IpDestination();
}

// A new destination becomes the current one; one already present leaves the index alone. Equality
// ignores the host name, so the same address, port and protocol under another name is not added.
void NetworkServiceLocation::Add(const IpDestination& destination) {
    MutexLocker lock(&mMutex);
    if (std::find(mAddresses.begin(), mAddresses.end(), destination) != mAddresses.end())
        return;
    mAddresses.push_back(destination);
    mCurrentAddress = static_cast<uint32_t>(mAddresses.size() - 1);
}

// Shuffles a copy before locking, so the mutex is held only for the move.
void NetworkServiceLocation::PutAddresses(const std::vector<IpDestination>& destinations) const {
    std::vector<IpDestination> shuffled = destinations;
    std::random_device seed;
    std::mt19937 generator(seed());
    std::shuffle(shuffled.begin(), shuffled.end(), generator);
    MutexLocker lock(&mMutex);
    mAddresses = std::move(shuffled);
}

void NetworkServiceLocation::ClearAddresses() {
    MutexLocker lock(&mMutex);
    mAddresses.clear();
    mCurrentAddress = 0;
}

bool NetworkServiceLocation::ValidateCurrentAddress() const {
    MutexLocker lock(&mMutex);
    return mCurrentAddress < mAddresses.size();
}

// The old index means nothing in the new list, so both change under one lock. Without wait, an
// empty result replaces the list as well.
void NetworkServiceLocation::UpdateList(bool wait) const {
    std::vector<IpDestination> found;
    IpDestination::Lookup(found, mName, mService, mProtocol, wait);
    MutexLocker lock(&mMutex);
    mAddresses = std::move(found);
    mCurrentAddress = 0;
}

// Takes ownership of data, which must point to a CheckAddressData made with new; the caller must
// not use it afterwards.
void NetworkServiceLocation::ValidateAddress(char* data) {
    if (data == nullptr)
        return;
    const std::unique_ptr<CheckAddressData> item(reinterpret_cast<CheckAddressData*>(data));
    const TimeClass start(0);
    timeval timeout{kValidateTimeoutSeconds, kValidateTimeoutMicroseconds};
    const bool reached = item->mDestination.Validate(true, &timeout);
    // A word of 0 would read as no signal at all: the fastest connect still counts 1 µs.
    const long long elapsed = std::clamp<long long>(start.GetElapsedUSecs(), 1, kValidateFailed - 1);
    // One word carries either the elapsed microseconds or kValidateFailed. The upper bound of the
    // clamp keeps a slow success from reading as a failure.
    if (item->mCondition != nullptr)
        item->mCondition->Signal(reached ? static_cast<uint32_t>(elapsed) : kValidateFailed);
}

void NetworkServiceLocation::DebugPrint(std::ostream& os, const std::string& prefix) const {
    MutexLocker lock(&mMutex);
    os << prefix << "NetworkServiceLocation: \n";
    os << prefix << "addreses:               " << mAddresses.size() << "\n";
    for (const auto& destination : mAddresses)
        destination.DebugPrint(os, prefix + "  ");
    os << prefix << "currentAddress:        " << mCurrentAddress << "\n";
    os << prefix << "mName:                 " << mName << "\n";
    os << prefix << "mService               " << mService << "\n";
    os << prefix << "mProtocol              " << static_cast<unsigned>(mProtocol) << "\n";
}

// Returns a copy, so the caller can walk it without the mutex while the list changes.
std::vector<IpDestination> NetworkServiceLocation::GetAddresses() const {
    MutexLocker lock(&mMutex);
    return mAddresses;
}

// The index need not name an entry: with an empty list it can be 0. The list may also change
// between this call and GetAddresses.
uint32_t NetworkServiceLocation::GetCurrentIndex() const {
    MutexLocker lock(&mMutex);
    return mCurrentAddress;
}
