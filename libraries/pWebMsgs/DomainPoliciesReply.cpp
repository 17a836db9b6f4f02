/*
 * Sets the message type and leaves domainInfo default-constructed.
 */
#include "DomainPoliciesReply.h"

DomainPoliciesReply::DomainPoliciesReply() : WebMessage(mtype::DomainPoliciesReply) {}
