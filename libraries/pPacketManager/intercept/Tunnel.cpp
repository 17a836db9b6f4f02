/*
 * Holds one link reference from constructor to destructor, reporting the link up on creation and
 * down on marking.
 */
#include "Tunnel.h"

#include "InterceptLink.h"
#include "VpnLinkParams.h"

Tunnel::Tunnel(InterceptLink* link) : mSocket(link) {
    if (mSocket == nullptr) {
        mMarkedForDeletion = true;
        return;
    }
    mSocket->GetInstance();
    mSocket->SendVpnState(true, 0);
}

Tunnel::~Tunnel() {
    if (mSocket != nullptr) Socket::DoCloseAndReleaseSocket(mSocket);
}

void Tunnel::MarkForDeletion() {
    mMarkedForDeletion = true;
    // Every call sends the down report again; the link reference stays held until the destructor
    // runs.
    if (mSocket != nullptr) mSocket->SendVpnState(false, 0);
}

tav::IPAddr Tunnel::GetRemotePrivateAddress() const {
    tav::IPAddr address;
    address.PutIPv4(0, 0, 0, 0);
    if (mSocket == nullptr) return address;
    const VpnLinkParams* params = mSocket->GetVpnLinkParams();
    return params == nullptr ? address : params->remotePrivateAddress.mAddress;
}
