/*
 * Keeps two separate pieces of state on top of a log: a flag that Enable sets and Disable leaves
 * alone, and a type mask in which both change just the GENERAL bit.
 */
#include "Audit.h"

Audit::Audit()
{
    // The save flag writes nothing yet: no settings key path is set.
    SetLogLevel(ALL, true);
    SetMaxLines(kNeverRotate);
}

Audit::~Audit() = default;

void Audit::Enable()
{
    mEnabled = true;
    mTypes |= GENERAL;
}

void Audit::Disable()
{
    mTypes &= ~static_cast<unsigned int>(GENERAL);
}

std::string Audit::Type2String(AuditType& type)
{
    // A combined mask such as 3 (GENERAL and MESSAGING) matches no case and gives "NONE".
    switch (type) {
    case GENERAL:
        return "GENERAL";
    case MESSAGING:
        return "MESSAGING";
    case SHARE:
        return "SHARE";
    case CALL:
        return "CALL";
    case MAIL:
        return "MAIL";
    case SYNC:
        return "SYNC";
    case GATEWAY:
        return "GATEWAY";
    }
    return "NONE";
}
