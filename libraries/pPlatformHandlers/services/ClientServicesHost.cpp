/*
 * Holds the registered host in an atomic pointer, null until Set and not owned here, and supplies
 * the default peer-status refresh.
 */
#include "ClientServicesHost.h"

#include <atomic>

#include "pIdentityInfo.h"

namespace {
std::atomic<ClientServicesHost*> gHost{nullptr};
}

ClientServicesHost* ClientServicesHost::Get() { return gHost.load(); }

void ClientServicesHost::Set(ClientServicesHost* host) { gHost.store(host); }

void ClientServicesHost::UpdatePeerStatus(pIdentityInfo& identity, bool force) { identity.UpdatePeerStatus(force); }
