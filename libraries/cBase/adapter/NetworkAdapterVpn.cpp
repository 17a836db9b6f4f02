// The process VPN adapter: the single Utun made on first use, handed out as copies.

#include <filesystem>
#include <system_error>

#include "AppState.h"
#include "BaseThread.h"
#include "DefaultVpnRoutes.h"
#include "Log.h"
#include "MutexLocker.h"
#include "NetworkAdapter.h"
#include "OsUtils.h"
#include "Utun.h"

namespace {

constexpr const char* kLegacyTunExtension = "/Library/Extensions/tun.kext";

// Creates the VPN adapter when there is none; the caller holds ourAdaptersMutex.
NetworkAdapter& EnsuredVpnAdapter() {
    // An adapter whose interface failed to open is kept too, with mValid false, so opening is not
    // tried again until CloseTunDevice has deleted it.
    if (NetworkAdapter::ourVpnAdapter == nullptr) {
        NetworkAdapter::ourVpnAdapter = NetworkAdapter::CreateVpnAdapter();
        NetworkAdapter::vpnName = NetworkAdapter::ourVpnAdapter->GetIFName();
    }
    return *NetworkAdapter::ourVpnAdapter;
}

}  // namespace

NetworkAdapter* NetworkAdapter::CreateVpnAdapter() {
    logger.Write(Log::INFO, "CreateVpnAdapter");
    return new Utun(true);
}

// Hands out a copy that the caller owns and must delete. While it lives, it keeps an open tunnel's
// descriptor open, even after CloseTunDevice.
NetworkAdapter* NetworkAdapter::FindVpnAdapter() {
    MutexLocker lock(&ourAdaptersMutex);
    return EnsuredVpnAdapter().Duplicate();
}

std::string NetworkAdapter::GetVpnIFName() {
    MutexLocker lock(&ourAdaptersMutex);
    return EnsuredVpnAdapter().GetIFName();
}

// Even this query opens the tunnel on first use, then reports its mValid.
bool NetworkAdapter::VpnAdapterIsValid() {
    MutexLocker lock(&ourAdaptersMutex);
    return EnsuredVpnAdapter().mValid;
}

void NetworkAdapter::GetVpnIPAddresses(std::list<AddressInfo>& out) {
    MutexLocker lock(&ourAdaptersMutex);
    EnsuredVpnAdapter().GetIPAddresses(out, false);
}

void NetworkAdapter::GetVpnRouteExclusions(std::vector<AddressBlock>& out) {
    MutexLocker lock(&ourAdaptersMutex);
    EnsuredVpnAdapter().GetRouteExclusions(out);
}

// DeleteIP takes gAddrMutex inside ourAdaptersMutex, so code needing both must lock in this order.
// Its result, true for an unregistered address, is dropped.
int NetworkAdapter::DeleteVpnIP(const tav::IPAddr& address) {
    MutexLocker lock(&ourAdaptersMutex);
    EnsuredVpnAdapter().DeleteIP(address);
    return 0;
}

// Never creates an adapter: without one it only logs. The result is 0 on every path.
int NetworkAdapter::UpdateVpnAdapter(const NetworkAdapter& a) {
    if (BaseThread::stoppingThreads || AppState::IsStopping()) return 0;
    MutexLocker lock(&ourAdaptersMutex);
    if (ourVpnAdapter != nullptr) {
        // The plain adapter assignment: the descriptor counts stay as they are.
        ourVpnAdapter->NetworkAdapter::operator=(a);
        logger.Write(Log::EVENT,
                     "NetworkAdapter::UpdateVpnAdapter - Calling ourVpnAdapter->UpdateInterface");
        ourVpnAdapter->UpdateInterface();
    } else {
        logger.Write(Log::ERR,
                     "NetworkAdapter::UpdateVpnAdapter - Cannot call UpdateInterace: "
                     "ourVpnAdapter was NULL");
    }
    return 0;
}

bool NetworkAdapter::HasTunDevice() {
    std::error_code ec;
    // With the error_code form a failed lookup does not throw but counts as absent. The unload
    // comes first because kextunload needs the bundle on disk.
    if (std::filesystem::exists(kLegacyTunExtension, ec)) {
        OsUtils::System(std::string("kextunload ") + kLegacyTunExtension, true, 0);
        OsUtils::System(std::string("rm -fr ") + kLegacyTunExtension, true, 0);
        logger.Write(Log::ERR, "NetworkAdapter::HasTunDevice unloading tun.kext");
    }
    return true;
}

void NetworkAdapter::CloseTunDevice() {
    // The routes that kept the links out of the tunnel would outlive it.
    DefaultVpnRoutes::RemoveAll();
    // Addresses go and the interface is taken down while the descriptor is still open, since
    // closing the last one removes the interface these commands name.
    if (ourVpnAdapter != nullptr) ourVpnAdapter->DeleteAllIPAddresses();
    OsUtils::System("/sbin/ifconfig " + vpnName + " down", true, 0);
    if (ourVpnAdapter != nullptr) {
        delete ourVpnAdapter;
        // Lets the next EnsuredVpnAdapter call make a new tunnel instead of using the deleted
        // object.
        ourVpnAdapter = nullptr;
    }
}
