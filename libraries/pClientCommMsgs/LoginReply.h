#pragma once

// LoginReply: what a connect-server link does with the ClientConnectAck that answers its login,
// decided apart from the link so that every reply can be checked without a TLS connection.
//
// Decide checks the sender and the reply code and writes the link's log line for the reply; the
// link then carries out the action:
//   WAIT_FOR_REPLY            no reply, or one from another sender: nothing happens, the link
//                             keeps waiting for its reply
//   COMPLETE_LOGIN            code 0: each name of `names` completes its login (with the
//                             reply's source address, blocked flag and cache time-to-live) and
//                             each name of the reply is registered with the connection manager
//   RECONNECT                 code 1: send Disconnect, then reconnect (the reply's destination
//                             host is `reconnectHost`)
//   BAD_SOFTWARE_VERSION      code 2: client services are told that the version is refused
//   REVOKE_NAMES              code 3: the identities of `names` are revoked on this device
//   DROP_LINK                 codes 4 and 5, and any unknown code: the link is dropped
//   DISCONNECT_IDENTITY_VPNS  code 6: the own identity is blocked; its VPN links are
//                             disconnected and the link itself stays

#include <string>
#include <vector>

#include "ClientConnectAck.h"

class LoginReply {
public:
    enum Action {
        WAIT_FOR_REPLY,
        COMPLETE_LOGIN,
        RECONNECT,
        BAD_SOFTWARE_VERSION,
        REVOKE_NAMES,
        DROP_LINK,
        DISCONNECT_IDENTITY_VPNS,
    };

    // remoteName: the name the link's TLS peer proved; localName: the link's own identity.
    static LoginReply Decide(const ClientConnectAck* ack, const std::string& remoteName,
                             const std::string& localName);

    Action action = WAIT_FOR_REPLY;
    // COMPLETE_LOGIN: the names whose login completes, lower case, in the reply's order; the
    // link's own name when the reply names none (nothing when that is empty too).
    // REVOKE_NAMES: the names to revoke, as the reply gives them.
    std::vector<std::string> names;
    std::string reconnectHost;
};
