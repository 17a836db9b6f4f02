/*
 * Supplies the built-in enrolment services and the switch between them and an installed
 * implementation. Callers go through Current, which prefers the installed object; the built-in one
 * remembers one random device id per organisation and ignores the identity calls.
 */
#include "EnrolmentServices.h"

#include "Mutex.h"
#include "MutexLocker.h"
#include "Rand.h"

#include <atomic>
#include <map>

namespace {
std::atomic<EnrolmentServices*> gInstalled{nullptr};
Mutex gIdsMutex;
// Never destroyed: a task still running at process exit may ask for an id.
std::map<std::string, std::string>& gIds = *new std::map<std::string, std::string>;
}  // namespace

EnrolmentServices::~EnrolmentServices() = default;

std::string EnrolmentServices::MakeDeviceId() {
    static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    unsigned char bytes[15] = {};
    Rand::Random(bytes, sizeof bytes);
    std::string id;
    // Each byte picks one of 36 digits, so 37 gives index 1, the digit "1". Dashes before
    // characters 5 and 10 bring the length to 15 + 2 = 17.
    for (size_t i = 0; i < sizeof bytes; ++i) {
        if (i > 0 && i % 5 == 0)
            id += '-';
        id += kDigits[bytes[i] % 36];
    }
    return id;
}

std::string EnrolmentServices::GetDeviceId(const std::string& orgId) {
    MutexLocker lock(&gIdsMutex);
    // A new organisation gets an empty string here, which is then filled under the same lock, so
    // that concurrent callers receive the same id.
    std::string& id = gIds[orgId];
    if (id.empty())
        id = MakeDeviceId();
    return id;
}

void EnrolmentServices::ClearParametersFromCache(const DomainName&) {}

void EnrolmentServices::AddNewIdentity(const SecureName&, bool) {}

void EnrolmentServices::UpdatePeerUserInfo(const SecureName&, const DomainName&, const EnrolmentCard&) {}

EnrolmentServices& EnrolmentServices::Current() {
    static EnrolmentServices& builtIn = *new EnrolmentServices;
    // Loaded once, so the test and the use see the same pointer even if Install runs in between.
    EnrolmentServices* installed = gInstalled.load();
    return installed != nullptr ? *installed : builtIn;
}

// Only the pointer is stored: the caller keeps ownership, and the previous implementation is not
// deleted.
void EnrolmentServices::Install(EnrolmentServices* services) { gInstalled.store(services); }
