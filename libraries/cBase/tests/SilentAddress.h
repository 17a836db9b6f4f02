#pragma once
// Two network namespaces joined by a veth link, where the far side drops every IPv4 packet it
// receives: connects from the near side to kSilentAddress get no answer at all. Tests run their
// code in Near() (NetNs::RunOnThread).
//
//   near (198.18.9.1) ---veth--- far (198.18.9.2, nftables: input policy drop)

#include "TestSupport.h"

class SilentAddress {
public:
    static constexpr const char* kSilentAddress = "198.18.9.2";

    SilentAddress() : mLink(mNear, "198.18.9.1", mFar, kSilentAddress) {
        mFar.MustExec("nft add table inet tavsilent && "
                      "nft add chain inet tavsilent input '{ type filter hook input priority 0; policy drop; }'");
    }
    const testsupport::NetNs& Near() const { return mNear; }

private:
    testsupport::NetNs mNear;
    testsupport::NetNs mFar;
    testsupport::Veth mLink;
};
