/*
 * Builds an address pair's record, reading its time stamp at the moment of construction.
 */
#include "InUseAddress.h"

#include "PrivateAddressManager.h"

InUseAddress::InUseAddress(unsigned adapterIndex_, const tav::IPAddr& local, const MacAddress& peer)
    : adapterIndex(adapterIndex_), added(PrivateAddressManager::Now()), localAddress(local),
      peerMac(peer) {}
