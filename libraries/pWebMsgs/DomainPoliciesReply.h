#pragma once
// The domain record of an identity (816), as client services fill it. It has no JSON form of
// its own: packing leaves the text unchanged.

#include "DomainInfo.h"
#include "WebMessage.h"

class DomainPoliciesReply : public WebMessage {
public:
    DomainPoliciesReply();

    DomainInfo domainInfo;
};
