#include "ClientServicesHost.h"

#include <atomic>

namespace {
std::atomic<ClientServicesHost*> gHost{nullptr};
}

ClientServicesHost* ClientServicesHost::Get() { return gHost.load(); }

void ClientServicesHost::Set(ClientServicesHost* host) { gHost.store(host); }
