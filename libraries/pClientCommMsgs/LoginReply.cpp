/*
 * Turns the answer to a login into one action plus the data that action needs, and changes nothing
 * itself except the log. The sender is checked before the reply code is looked at, so an ack that
 * fails the check cannot influence the outcome. Each branch of the switch then sets the action,
 * and fills the names or the host only where the action uses them. The caller must therefore read
 * the action first and the other fields according to it.
 */
#include "LoginReply.h"

#include "Log.h"

LoginReply LoginReply::Decide(const ClientConnectAck* ack, const std::string& remoteName,
                              const std::string& localName) {
    LoginReply reply;
    // The null test must come first, since the sender check goes through the pointer. Either
    // failure returns the untouched reply, whose default action is WAIT_FOR_REPLY.
    if (ack == nullptr || !ack->ValidateSender(remoteName)) {
        logger.Write(Log::ERR, "pCSSocket::HandleClientConnectAck: Invalid sender: %s->%s", remoteName.c_str(),
                     localName.c_str());
        return reply;
    }
    const char* remote = remoteName.c_str();
    const char* local = localName.c_str();
    switch (ack->mReplyCode) {
        case ClientConnectAck::CONNECTED:
            reply.action = COMPLETE_LOGIN;
            for (const SecureName& name : ack->names) reply.names.push_back(name.GetLowerCase());
            // Names {"A.x", "B.x"} give {"a.x", "b.x"}; an ack without names gives just localName,
            // as it was passed in.
            if (ack->names.empty() && !localName.empty()) reply.names.push_back(localName);
            break;
        case ClientConnectAck::RECONNECT:
            reply.action = RECONNECT;
            reply.reconnectHost = ack->mReconnectDestination.mHostName;
            logger.Write(Log::ERR, "pCSSocket::HandleClientConnectAck from %s->%s: RECONNECT %s", remote, local,
                         reply.reconnectHost.c_str());
            break;
        case ClientConnectAck::VERSION_ERROR:
            reply.action = BAD_SOFTWARE_VERSION;
            logger.Write(Log::ERR, "pCSSocket::HandleClientConnectAck from %s->%s: VERSION_ERROR", remote, local);
            break;
        // The braces are needed: without them the later case labels would jump past the
        // initialisation of line, which C++ rejects.
        case ClientConnectAck::NAME_REVOKED: {
            reply.action = REVOKE_NAMES;
            std::string line = "pCSSocket::HandleClientConnectAck from " + remoteName + " -> " + localName +
                               " NAME_REVOKED: ";
            for (const SecureName& name : ack->names) {
                // Kept as the ack spells it, unlike the lowered names of a completed login.
                reply.names.push_back(name);
                line += static_cast<const std::string&>(name) + " ";
            }
            logger.WriteStr(Log::EVENT, line);
            break;
        }
        case ClientConnectAck::CONNECT_ERROR:
            reply.action = DROP_LINK;
            logger.Write(Log::ERR, "pCSSocket::HandleClientConnectAck from %s->%s: CONNECT_ERROR", remote, local);
            break;
        // Same action as CONNECT_ERROR; only the log line tells the two apart.
        case ClientConnectAck::DATABASE_ERROR:
            reply.action = DROP_LINK;
            logger.Write(Log::ERR, "pCSSocket::HandleClientConnectAck from %s->%s: DATABASE_ERROR", remote, local);
            break;
        case ClientConnectAck::NAME_BLOCK:
            reply.action = DISCONNECT_IDENTITY_VPNS;
            logger.Write(Log::ERR, "pCSSocket::HandleClientConnectAck from %s->%s: NAME_BLOCK", remote, local);
            break;
        // The number is logged because a code outside the enum has no name to print.
        default:
            reply.action = DROP_LINK;
            logger.Write(Log::ERR, "pCSSocket::HandleClientConnectAck from %s: UNKNOWN:%d", remote,
                         static_cast<int>(ack->mReplyCode));
            break;
    }
    return reply;
}
