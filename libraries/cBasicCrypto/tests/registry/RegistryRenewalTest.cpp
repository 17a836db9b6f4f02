// The renewal's user-data reply ("name,e-mail,server seconds") as the client reads it.

#include "RegistryRequest.h"

#include <gtest/gtest.h>

// Runs a table of renewal replies through the parser and checks the result code and, for accepted
// replies, the e-mail and the server's time. A reply needs at least three parts split by commas;
// further parts and a line break at the end are ignored. The third part must be a number as a
// whole and fit its type.
TEST(RegistryRenewal, UserDataRepliesOfARenewal) {
    // The identity being renewed. The first part must name it, in upper or lower case:
    // "Laptop.Alice.acme.tcom" passes, "phone.alice.acme.tcom" does not.
    const std::string name = "laptop.alice.acme.tcom";
    struct Case {
        std::string reply;
        int expected;
        std::string email;
        long long seconds;
    } cases[] = {
        {"laptop.alice.acme.tcom,alice@acme.tcom,1765753200", 0, "alice@acme.tcom", 1765753200},
        {"Laptop.Alice.acme.tcom,alice@acme.tcom,1765753200\n", 0, "alice@acme.tcom", 1765753200},
        {"laptop.alice.acme.tcom,alice@acme.tcom,1765753200,extra", 0, "alice@acme.tcom", 1765753200},
        {"laptop.alice.acme.tcom,alice@acme.tcom", 3, "", 0},                // two parts
        {"", 3, "", 0},
        {",,", 3, "", 0},
        {"phone.alice.acme.tcom,alice@acme.tcom,1765753200", 3, "", 0},     // another identity
        {"../../keys/x,alice@acme.tcom,1765753200", 3, "", 0},
        {"laptop.alice.acme.tcom,alice@acme.tcom,soon", 3, "", 0},          // no number
        {"laptop.alice.acme.tcom,alice@acme.tcom,12x", 3, "", 0},
        {"laptop.alice.acme.tcom,alice@acme.tcom,99999999999999999999999", 3, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        std::string commonName, email;
        long long seconds = 0;
        EXPECT_EQ(RegistryRequest::ParseUserDataReply(c.reply, name, commonName, email, seconds), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(email, c.email);
            EXPECT_EQ(seconds, c.seconds);
        }
    }
}
