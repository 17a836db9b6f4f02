/*
 * Copies a policy text with its service-access set and moves both through a Binary block, text
 * first, so Pack and UnPack must keep the same order.
 */
#include "SecurityPolicy.h"

#include "Binary.h"
#include "Log.h"

SecurityPolicy::SecurityPolicy() = default;

SecurityPolicy::SecurityPolicy(const SecurityPolicy& other) : policyText(other.policyText), services(other.services) {}

SecurityPolicy& SecurityPolicy::operator=(const SecurityPolicy& other) {
    if (this == &other)
        return *this;
    policyText = other.policyText;
    services = other.services;
    return *this;
}

SecurityPolicy::~SecurityPolicy() = default;

void SecurityPolicy::Pack(Binary& out) const {
    out.WriteString(policyText);
    services.Pack(out);
}

bool SecurityPolicy::UnPack(Binary& in) {
    try {
        in.ReadString(policyText);
        // Services::UnPack reports failure by returning true; throwing here sends that through the
        // same log line and return as a failed read.
        if (services.UnPack(in))
            throw Binary::Exception();
    } catch (const Binary::Exception&) {
        logger.Write(Log::FATAL, "SecurityPolicy::UnPack exception");
        return true;
    }
    return in.GetError();
}
