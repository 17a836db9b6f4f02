/*
 * Starts a link's fields with a zero uuid; header defaults cover the rest.
 */
#include "VpnLinkFields.h"

#include <cstring>

VpnLinkFields::VpnLinkFields() { std::memset(uuid.mBytes, 0, sizeof uuid.mBytes); }
