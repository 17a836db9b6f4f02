/*
 * Forwards the default DNS hooks to the DnsCap singleton and queues a new connection as one
 * request of names and addresses; an override replaces that forwarding.
 */
#include "TunnelServices.h"

#include "ConnectionStartThread.h"
#include "DnsCap.h"
#include "IPAddrPair.h"

void TunnelServices::CheckCallBack(const std::string& peer, const tav::IPAddr& address, int code) {
    DnsCap::GetSingleton()->CheckCallBack(peer, address, code);
}

void TunnelServices::ClearOfflineAndRefused() { DnsCap::GetSingleton()->_ClearOfflineAndRefused(); }

void TunnelServices::AddConnection(const SecureNamePair& names, const tav::IPAddrPair& addresses) {
    ConnectionStartThread::AddConnection({names, addresses});
}
