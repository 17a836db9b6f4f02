/*
 * Hands its own message type and the user to the DevicesReply base.
 */
#include "PeerDevicesReply.h"

PeerDevicesReply::PeerDevicesReply(const std::string& user) : DevicesReply(mtype::PeerDevicesReply, user) {}
