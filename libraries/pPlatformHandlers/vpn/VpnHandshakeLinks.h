#pragma once
// What a VPN link needs of the VPN set-up handshake and the identity's relays: the pending link
// parameters that an accepting link finds by the cookie of the peer's RequestConnect, the
// refresh of the pending request for a name pair while its link is being set up, the InitiateOK
// that a relayed link sends back over the connect-server link, and the move to the next relay. The handshake handler
// registers itself with Set when it starts; until then no cookie is known and the refresh does
// nothing.

#include <atomic>
#include <cstdint>
#include <string>

class BaseMessage;
class BaseThread;
class VpnLinkParams;

class VpnHandshakeLinks {
public:
    virtual ~VpnHandshakeLinks() = default;
    // The link parameters of the pending link whose own cookie is `cookie` into `out`; false
    // (out unchanged) when there is none.
    virtual bool GetLinkParams(std::uint32_t cookie, VpnLinkParams& out) = 0;
    // The set-up of the link (local, remote) made progress: its request stays pending.
    virtual void UpdateVpnRequest(const std::string& local, const std::string& remote) = 0;
    // Sends a set-up message to the peer over the connect-server link `socket` (signed for the
    // pair local -> remote); false when it could not be sent.
    virtual bool SendMessageOnSocket(const BaseMessage& message, BaseThread* socket, const std::string& local,
                                     const std::string& remote) = 0;
    // The relay of identity `local` could not be reached: the next one of its list is used.
    virtual void AdvanceRelay(const std::string& local) = 0;

    // The registered handler, or null.
    static VpnHandshakeLinks* Get() { return sInstance.load(); }
    static void Set(VpnHandshakeLinks* links) { sInstance.store(links); }

private:
    inline static std::atomic<VpnHandshakeLinks*> sInstance{nullptr};
};
