#pragma once
// A policy text paired with a service-access set.
// Packed: policyText (string), then the set in the packed form of Services.

#include <string>

#include "Services.h"

class Binary;

class SecurityPolicy {
public:
    SecurityPolicy();
    SecurityPolicy(const SecurityPolicy& other);
    SecurityPolicy& operator=(const SecurityPolicy& other);
    virtual ~SecurityPolicy();

    void Pack(Binary& out) const;
    bool UnPack(Binary& in);

    std::string policyText;
    Services services;
};
