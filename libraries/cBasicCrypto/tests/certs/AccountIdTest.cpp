#include "AccountId.h"

#include <gtest/gtest.h>

using BasicCrypto::AccountId;

TEST(AccountId, OrderIsByTextFieldByField)
{
    AccountId a("x@acme.tcom", "us", "2");
    AccountId b("x@acme.tcom", "us", "10");
    EXPECT_TRUE(b < a);  // "10" before "2": text, not number
    EXPECT_FALSE(a < b);
    EXPECT_TRUE(AccountId("a@x", "zz", "9") < AccountId("b@x", "aa", "0"));  // e-mail decides first
    EXPECT_TRUE(AccountId("a@x", "eu", "9") < AccountId("a@x", "us", "0"));  // then the region
    EXPECT_FALSE(AccountId("A@x", "us", "1") == AccountId("a@x", "us", "1"));  // case counts
    EXPECT_TRUE(AccountId("a@x", "us", "1") == AccountId("a@x", "us", "1"));
    EXPECT_TRUE(AccountId("a", "", "") < AccountId("ab", "", ""));  // shorter first
}
