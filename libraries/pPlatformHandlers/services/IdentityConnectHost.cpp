/*
 * Keeps the registered host in one atomic pointer; the release store and acquire load ensure
 * readers see a fully built host.
 */
#include "IdentityConnectHost.h"

#include <atomic>

#include "pIdentityInfo.h"

namespace {
std::atomic<IdentityConnectHost*> gHost{nullptr};
}

IdentityConnectHost* IdentityConnectHost::Get() { return gHost.load(std::memory_order_acquire); }

void IdentityConnectHost::Set(IdentityConnectHost* host) { gHost.store(host, std::memory_order_release); }

void IdentityConnectHost::RequestRelayList(pIdentityInfo& identity) { identity.RequestRelayList(); }
