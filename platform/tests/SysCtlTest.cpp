// The sysctl stand-in: values from uname, sizes and the refusals of sysctlbyname.

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

#include "SysCtl.h"

TEST(KernelFacts, TextItemsWithTheirNul)
{
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    char buf[256] = {};
    // Goes in as the room in the buffer and comes back as the length of the value, its closing NUL
    // included.
    size_t size = sizeof buf;
    ASSERT_EQ(platform::SysCtlByName("kern.hostname", buf, &size), 0);
    EXPECT_STREQ(buf, u.nodename);
    EXPECT_EQ(size, std::strlen(u.nodename) + 1);

    size = 0;  // a size query
    ASSERT_EQ(platform::SysCtlByName("kern.osversion", nullptr, &size), 0);
    EXPECT_EQ(size, std::strlen(u.release) + 1);
}

TEST(KernelFacts, SmallBufferAndUnknownName)
{
    // Two characters and a NUL are all that fit, too little for the kernel version.
    char buf[3] = {'x', 'x', 'x'};
    size_t size = sizeof buf;
    errno = 0;
    EXPECT_EQ(platform::SysCtlByName("kern.version", buf, &size), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_GT(size, sizeof buf);  // the size the value needs

    // The failed call replaced size with the length it needs, so it must be set back to the real
    // room before the buffer is used again.
    size = sizeof buf;
    errno = 0;
    EXPECT_EQ(platform::SysCtlByName("kern.nosuchitem", buf, &size), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(KernelFacts, IntegerItems)
{
    int v = -1;
    size_t size = sizeof v;
    ASSERT_EQ(platform::SysCtlByName("hw.physicalcpu", &v, &size), 0);
    EXPECT_GT(v, 0);
    ASSERT_EQ(platform::SysCtlByName("hw.optional.arm64", &v, &size), 0);
    utsname u{};
    ::uname(&u);
    EXPECT_EQ(v, std::strcmp(u.machine, "aarch64") == 0 ? 1 : 0);
    ASSERT_EQ(platform::SysCtlByName("hw.cputype", &v, &size), 0);
    // On a machine that is neither of the two, v is compared with itself, so only the call's
    // success is tested there.
    EXPECT_EQ(v, std::strcmp(u.machine, "aarch64") == 0 ? 0x0100000C : std::strcmp(u.machine, "x86_64") == 0 ? 0x01000007 : v);
}
