#pragma once

// ConnectOK (type ConnectOK, 1): the accepting peer's answer to a valid RequestConnect, the
// request seen from the other side ("my" is now the accepting peer). Signed by myCommonName,
// so by the accepting peer. Same wire form as RequestConnect.

#include <ostream>
#include <string>

#include "RequestConnect.h"

class ConnectOK : public RequestConnect {
public:
    // Names, cookies and blocks swapped, the request's hash algorithm, no datagram size.
    explicit ConnectOK(const RequestConnect& request);
    // Empty, for the decoder.
    ConnectOK();
    ConnectOK(const ConnectOK& other);
    ConnectOK& operator=(const ConnectOK& other);
    ~ConnectOK() override;

    bool CheckInited() const override;
    void DebugPrint(std::ostream& os, const std::string& prefix) const override;
    bool UnPackMessage(Binary& b) override;

    static BaseMessage* CreateAndUnPack(Binary& b);
    static bool inited;
};
