/*
 * Passes outbound packets to the link's port filter, if parameters exist.
 */
#include "InterceptLink.h"

#include "VpnLinkParams.h"

void InterceptLink::CheckSourcePort(const unsigned char* ipPacket, unsigned int length) {
    if (VpnLinkParams* params = GetVpnLinkParams()) params->CheckSourcePort(ipPacket, length);
}
