/*
 * Builds and decodes the accepting peer's answer to a connection request. The class adds no
 * fields, so packing is wholly inherited from RequestConnect, and decoding adds only a last look
 * at the block's error flag.
 */
#include "ConnectOK.h"

#include "Log.h"

bool ConnectOK::inited = false;

// Each "my" value lands in the matching "your" field and the reverse: a request from alice to bob
// yields myCommonName bob and yourCommonName alice. The cookies and private addresses cross over
// the same way.
ConnectOK::ConnectOK(const RequestConnect& request) : RequestConnect(mtype::ConnectOK) {
    yourCommonName = request.myCommonName;
    yourCookie = request.myCookie;
    myCommonName = request.yourCommonName;
    myCookie = request.yourCookie;
    myPrivateAddress = request.yourPrivateAddress;
    yourPrivateAddress = request.myPrivateAddress;
    mHashAlgorithm = request.mHashAlgorithm;
    mMaxUdpSize = 0;
}

ConnectOK::ConnectOK() : RequestConnect(mtype::ConnectOK) {}

ConnectOK::ConnectOK(const ConnectOK& other) = default;

ConnectOK& ConnectOK::operator=(const ConnectOK& other) {
    RequestConnect::operator=(other);
    return *this;
}

ConnectOK::~ConnectOK() = default;

bool ConnectOK::CheckInited() const { return inited; }

void ConnectOK::DebugPrint(std::ostream& os, const std::string& prefix) const {
    RequestConnect::DebugPrint(os, prefix);
    os << prefix << "<< ConnectOK >>\n";
}

bool ConnectOK::UnPackMessage(Binary& b) {
    if (RequestConnect::UnPackMessage(b)) return true;
    if (b.GetError()) {
        logger.Write(Log::ERR, "ConnectOK::UnPackMessage Binary Error");
        return true;
    }
    return false;
}

BaseMessage* ConnectOK::CreateAndUnPack(Binary& b) {
    auto* message = new ConnectOK();
    if (message->UnPack(b)) {
        delete message;
        return nullptr;
    }
    return message;
}
