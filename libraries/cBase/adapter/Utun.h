#pragma once
// The adapter of the tunnel interface ("utunN") that carries the peers' IP traffic. All copies
// share one descriptor; a per-name count closes it (and so removes the interface) with the
// last copy. Packets on the descriptor are read and written with platform::TunRead/TunWrite,
// which put utun's 4-byte family word before each packet.
//
// Locks: NetworkAdapter::ourAdaptersMutex before gFdCountMapMutex, never the other way round.
// A copy may be deleted on any thread.

#include <map>
#include <string>

#include "Mutex.h"
#include "NetworkAdapter.h"

class Utun : public NetworkAdapter {
public:
    // The MTU of the tunnel interface.
    static constexpr unsigned int kMtu = 1280;

    // Opens a new tunnel interface; mValid tells whether it opened. The flag is not used.
    explicit Utun(bool unused);
    Utun(const Utun& other);
    ~Utun() override;

    std::string GetMyClassName() const override { return "Utun"; }
    NetworkAdapter* Duplicate() const override;
    virtual Utun& operator=(const Utun& other);

    // Brings the routes of the default IP-forwarding VPN in line with gDefaultVpnIsActive and
    // the route exclusions in force (DefaultVpnRoutes): 0, or -1 when they could not be made.
    int _RestartInterface() override;

    bool Init();
    bool SetMtu(unsigned int mtu);
    static void CleanupOldInterface();

    static std::map<std::string, int> gFdCountMap;
    static Mutex gFdCountMapMutex;
};
