#pragma once
// A log with an audit-type mask. Its threshold is ALL and its file never rotates. The process
// keeps one, `auditor`, which nothing writes to; audit entries go to `auditLogger` through
// AuditMessage.

#include <string>

#include "Log.h"

class Audit : public Log {
public:
    enum AuditType : unsigned int {
        GENERAL = 1,
        MESSAGING = 2,
        SHARE = 4,
        CALL = 8,
        MAIL = 16,
        SYNC = 32,
        GATEWAY = 64,
    };
    static constexpr unsigned int kNeverRotate = 4294967295U;

    Audit();
    ~Audit() override;

    // Enabled becomes true and the GENERAL bit is set.
    void Enable();
    // Clears the GENERAL bit; enabled does not change.
    void Disable();
    // The type's name; any value that is not one type gives "NONE".
    static std::string Type2String(AuditType& type);

    bool IsEnabled() const { return mEnabled; }
    unsigned int GetTypes() const { return mTypes; }

private:
    bool mEnabled = false;
    unsigned int mTypes = 0;
};
