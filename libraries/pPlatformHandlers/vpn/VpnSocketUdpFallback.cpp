/*
 * Warns that a link carries its data over TLS instead of UDP; the flag's atomic exchange silences
 * callers that find it already set.
 */
#include <string>

#include "Log.h"
#include "VpnSocket.h"

void VpnSocket::LogTlsFallback(const std::string& why) {
    if (mTlsFallbackLogged.exchange(true)) return;
    const IpDestination udp = GetUdpDestination();
    logger.Write(Log::WARNING, "VpnSocket: %s -> %s carries its data over TLS (TCP), not UDP: %s (UDP destination %s:%d)",
                 GetLocalName().c_str(), GetRemoteName().c_str(), why.c_str(), udp.GetIp().GetStr().c_str(),
                 static_cast<int>(udp.mPort));
}
