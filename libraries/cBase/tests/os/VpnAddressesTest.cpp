// The fixed private blocks and the VPN address blocks with their cache file "VpnAddresses".

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BaseOsUtils.h"
#include "Condition.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "pPlatformService.h"

namespace {

// The registry's answer, as the fake request hands it out.
std::mutex gAnswerMutex;
std::vector<std::string> gAnswer;
int gStatus = BaseOsUtils::kVpnRequestReceived;
std::atomic<int> gCalls{0};

int FakeRequest(std::vector<std::string>& blocks)
{
    std::lock_guard<std::mutex> g(gAnswerMutex);
    blocks.insert(blocks.end(), gAnswer.begin(), gAnswer.end());
    ++gCalls;
    return gStatus;
}

void SetAnswer(std::vector<std::string> blocks, int status)
{
    std::lock_guard<std::mutex> g(gAnswerMutex);
    gAnswer = std::move(blocks);
    gStatus = status;
}

bool WaitForCalls(int n)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gCalls.load() < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return gCalls.load() >= n;
}

// Waits until a request task that is under way has finished with the list.
void SettleRequestTask()
{
    BaseOsUtils::gVpnAddressesMutex.Lock();
    BaseOsUtils::gVpnAddressesMutex.Unlock();
}

std::vector<unsigned char> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::filesystem::create_directories(path.substr(0, path.rfind('/')));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void AppendLe(std::vector<unsigned char>& out, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

int64_t ReadLe64(const std::vector<unsigned char>& bytes, std::size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
    return static_cast<int64_t>(v);
}

int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One IPv4 block as AddressBlock::Pack writes it: family 2 and the four address bytes, then
// family 2 and the four netmask bytes.
void AppendBlock(std::vector<unsigned char>& out, std::initializer_list<unsigned char> address,
                 std::initializer_list<unsigned char> mask)
{
    out.push_back(2);
    out.insert(out.end(), address);
    out.push_back(2);
    out.insert(out.end(), mask);
}

// A cache file of the three blocks 198.18.0.0/16, 198.19.0.0/24, 198.19.1.0/24 confirmed at the
// given time, built by hand.
std::vector<unsigned char> ThreeBlockFile(int64_t confirmed)
{
    std::vector<unsigned char> f;
    AppendLe(f, 12 + 3 * 10 + 16, 4);  // u32 total length: 58
    AppendLe(f, 0, 2);                 // u16 flags
    AppendLe(f, 11, 2);                // u16 format version
    AppendLe(f, 3, 4);                 // u32 count of blocks
    AppendBlock(f, {198, 18, 0, 0}, {255, 255, 0, 0});
    AppendBlock(f, {198, 19, 0, 0}, {255, 255, 255, 0});
    AppendBlock(f, {198, 19, 1, 0}, {255, 255, 255, 0});
    AppendLe(f, static_cast<uint64_t>(confirmed), 8);  // i64 seconds
    AppendLe(f, 0, 8);                                 // i64 microseconds
    return f;
}

std::vector<std::string> Texts(const std::vector<AddressBlock>& blocks)
{
    std::vector<std::string> out;
    for (const AddressBlock& b : blocks)
        out.push_back(b.GetBlockString());
    return out;
}

class VpnAddresses : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The service counts as started: request tasks run at once.
        pPlatformService::gPlatformReady = true;
        pPlatformService::gPlatformReadyCond.Broadcast(1);
        SettleRequestTask();
        BaseOsUtils::gVpnAddresses.clear();
        BaseOsUtils::gVpnAddressesCacheTime = TimeClass();
        SetAnswer({}, BaseOsUtils::kVpnRequestNothing);
        gCalls = 0;
        BaseOsUtils::SetVpnAddressRequest(&FakeRequest);
    }
    void TearDown() override
    {
        SettleRequestTask();
        BaseOsUtils::SetVpnAddressRequest(nullptr);
        BaseOsUtils::gVpnAddresses.clear();
    }
    std::string File() const { return home.Path() + "/.tavoria/cache/VpnAddresses"; }

    testsupport::TempHome home;
};

// A first start in a process whose service is not ready yet: the built-in blocks, the cache
// file, and one request task that waits for the ready flag. Runs in a fresh process, as the
// ready flag is never cleared once set. Answers 0 when all holds, else the failed step.
int FirstStartScenario()
{
    testsupport::TempHome home;
    BaseOsUtils::SetVpnAddressRequest(&FakeRequest);
    SetAnswer({"198.18.4.0/22"}, BaseOsUtils::kVpnRequestReceived);
    const int64_t before = Now();
    const std::vector<AddressBlock> blocks = BaseOsUtils::GetVpnPrivateAddressBlocks();
    if (Texts(blocks) != std::vector<std::string>{"100.72.0.0/16", "100.96.0.0/16"})
        return 1;
    const std::vector<unsigned char> file = ReadFile(home.Path() + "/.tavoria/cache/VpnAddresses");
    std::vector<unsigned char> expected;
    AppendLe(expected, 48, 4);  // u32 total length: 12 + 2 x 10 + 16
    AppendLe(expected, 0, 2);   // u16 flags
    AppendLe(expected, 11, 2);  // u16 format version
    AppendLe(expected, 2, 4);   // u32 count of blocks
    AppendBlock(expected, {100, 72, 0, 0}, {255, 255, 0, 0});
    AppendBlock(expected, {100, 96, 0, 0}, {255, 255, 0, 0});
    if (file.size() != 48 || !std::equal(expected.begin(), expected.end(), file.begin()))
        return 2;
    // The cache time: 14398 s before now, so that the list counts as stale 2 s later.
    const int64_t seconds = ReadLe64(file, 32);
    if (seconds < before - 14398 || seconds > Now() - 14398)
        return 3;
    struct stat st {};
    if (::stat((home.Path() + "/.tavoria/cache").c_str(), &st) != 0 || (st.st_mode & 0777) != 0700)
        return 4;
    // The request waits for the service.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    if (gCalls.load() != 0)
        return 5;
    pPlatformService::gPlatformReady = true;
    pPlatformService::gPlatformReadyCond.Broadcast(1);
    if (!WaitForCalls(1))
        return 6;
    SettleRequestTask();
    if (gCalls.load() != 1)
        return 7;
    if (Texts(BaseOsUtils::GetVpnPrivateAddressBlocks()) != std::vector<std::string>{"198.18.4.0/22"})
        return 8;
    BaseOsUtils::SetVpnAddressRequest(nullptr);
    return 0;
}

}  // namespace

TEST(PrivateAddressBlocks, TheFiveFixedBlocksInOrder)
{
    const std::vector<std::string> expected = {"192.168.0.0/16", "10.128.0.0/8", "172.16.0.0/12",
                                               "100.72.0.0/16", "100.96.0.0/16"};
    EXPECT_EQ(Texts(BaseOsUtils::GetAllPrivateAddressBlocks()), expected);
    std::string mask;
    BaseOsUtils::GetAllPrivateAddressBlocks()[1].GetMaskString(mask);
    EXPECT_EQ(mask, "255.0.0.0");
    EXPECT_EQ(Texts(BaseOsUtils::GetWgPrivateAddressBlocks()),
              std::vector<std::string>(expected.begin(), expected.begin() + 3));
}

TEST(PrivateAddressBlocks, IsPrivateAddress)
{
    const auto is = [](const char* text) {
        w_in_addr a;
        a << std::string(text);
        return IsPrivateAddress(a);
    };
    EXPECT_TRUE(is("192.168.1.1"));
    EXPECT_TRUE(is("10.0.0.1"));  // the mask 255.0.0.0 covers all of 10/8
    EXPECT_TRUE(is("172.31.255.255"));
    EXPECT_TRUE(is("100.72.9.9"));
    EXPECT_TRUE(is("100.96.0.1"));
    EXPECT_FALSE(is("172.32.0.1"));
    EXPECT_FALSE(is("100.64.0.1"));
    EXPECT_FALSE(is("8.8.8.8"));
}

TEST(VpnAddressesFirstStart, BuiltInBlocksCacheFileAndARequestThatWaitsForTheService)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(FirstStartScenario()), ::testing::ExitedWithCode(0), "");
}

TEST_F(VpnAddresses, AFreshCacheFileIsUsedAndNoRequestStarts)
{
    WriteFile(File(), ThreeBlockFile(Now() - 100));
    EXPECT_EQ(Texts(BaseOsUtils::GetVpnPrivateAddressBlocks()),
              (std::vector<std::string>{"198.18.0.0/16", "198.19.0.0/24", "198.19.1.0/24"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(gCalls.load(), 0);
    // A loaded list is answered from memory without looking at the file again.
    ::unlink(File().c_str());
    EXPECT_EQ(BaseOsUtils::GetVpnPrivateAddressBlocks().size(), 3u);
}

TEST_F(VpnAddresses, AStaleCacheFileIsUsedAndARequestStarts)
{
    WriteFile(File(), ThreeBlockFile(Now() - 14401));
    SetAnswer({"198.18.0.0/16", "198.19.0.0/24", "198.19.1.0/24"}, BaseOsUtils::kVpnRequestReceived);
    EXPECT_EQ(BaseOsUtils::GetVpnPrivateAddressBlocks().size(), 3u);
    ASSERT_TRUE(WaitForCalls(1));
    SettleRequestTask();
    // The same answer confirms the list: the file now carries the current time.
    const std::vector<unsigned char> file = ReadFile(File());
    ASSERT_EQ(file.size(), 58u);
    EXPECT_GE(ReadLe64(file, 42), Now() - 5);
}

TEST_F(VpnAddresses, AnEqualAnswerRewritesTheTimeAndKeepsTheList)
{
    WriteFile(File(), ThreeBlockFile(Now() - 5000));
    BaseOsUtils::GetVpnPrivateAddressBlocks();
    SetAnswer({"198.18.0.0/16", "198.19.0.0/24", "198.19.1.0/24"}, BaseOsUtils::kVpnRequestReceived);
    EXPECT_FALSE(BaseOsUtils::_RequestVpnAddresses());
    const std::vector<unsigned char> file = ReadFile(File());
    ASSERT_EQ(file.size(), 58u);
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 42, ThreeBlockFile(0).begin()));
    EXPECT_GE(ReadLe64(file, 42), Now() - 5);
    EXPECT_LE(BaseOsUtils::gVpnAddressesCacheTime.GetElapsedSeconds(), 5);
}

TEST_F(VpnAddresses, TheSameBlocksInAnotherOrderReplaceTheList)
{
    WriteFile(File(), ThreeBlockFile(Now() - 5000));
    BaseOsUtils::GetVpnPrivateAddressBlocks();
    SetAnswer({"198.19.1.0/24", "198.18.0.0/16", "198.19.0.0/24"}, BaseOsUtils::kVpnRequestReceived);
    EXPECT_TRUE(BaseOsUtils::_RequestVpnAddresses());
    EXPECT_EQ(Texts(BaseOsUtils::GetVpnPrivateAddressBlocks()),
              (std::vector<std::string>{"198.19.1.0/24", "198.18.0.0/16", "198.19.0.0/24"}));
    BaseOsUtils::gVpnAddresses.clear();
    BaseOsUtils::ReadVpnAddressesFromCache();
    EXPECT_EQ(Texts(BaseOsUtils::gVpnAddresses),
              (std::vector<std::string>{"198.19.1.0/24", "198.18.0.0/16", "198.19.0.0/24"}));
}

TEST_F(VpnAddresses, AnEmptyAnswerWithAKnownListKeepsItForHalfAnHour)
{
    WriteFile(File(), ThreeBlockFile(Now() - 5000));
    BaseOsUtils::GetVpnPrivateAddressBlocks();
    SetAnswer({}, BaseOsUtils::kVpnRequestNothing);
    EXPECT_FALSE(BaseOsUtils::_RequestVpnAddresses());
    EXPECT_EQ(BaseOsUtils::gVpnAddresses.size(), 3u);
    const std::vector<unsigned char> file = ReadFile(File());
    ASSERT_EQ(file.size(), 58u);
    const int64_t seconds = ReadLe64(file, 42);
    EXPECT_GE(seconds, Now() - 12600 - 5);
    EXPECT_LE(seconds, Now() - 12600);
}

TEST_F(VpnAddresses, AnEmptyAnswerWithoutRegistrarIsRetriedSoonAndNotSaved)
{
    const std::vector<unsigned char> written = ThreeBlockFile(Now() - 5000);
    WriteFile(File(), written);
    BaseOsUtils::GetVpnPrivateAddressBlocks();
    SetAnswer({}, BaseOsUtils::kVpnRequestNoRegistrar);
    EXPECT_FALSE(BaseOsUtils::_RequestVpnAddresses());
    const long long age = BaseOsUtils::gVpnAddressesCacheTime.GetElapsedSeconds();
    EXPECT_GE(age, 14390);
    EXPECT_LE(age, 14395);
    EXPECT_EQ(ReadFile(File()), written);  // the file is untouched
    EXPECT_EQ(BaseOsUtils::gVpnAddresses.size(), 3u);
}

TEST_F(VpnAddresses, WithoutARegistryClientTheRequestCountsAsNoRegistrar)
{
    BaseOsUtils::SetVpnAddressRequest(nullptr);
    BaseOsUtils::gVpnAddresses = {AddressBlock("198.18.0.0/16")};
    EXPECT_FALSE(BaseOsUtils::_RequestVpnAddresses());
    EXPECT_GE(BaseOsUtils::gVpnAddressesCacheTime.GetElapsedSeconds(), 14390);
    EXPECT_EQ(BaseOsUtils::gVpnAddresses.size(), 1u);
}

TEST_F(VpnAddresses, BadBlockTextsFromTheRegistryAreRefused)
{
    LogCapture log;
    SetAnswer({"198.18.0.0/16", "host.example/16", "198.18.0.0", "198.18.0.0/33", "1.2.3/8",
               "198.18.0.0/-1", "/8", "::1/64", "198.18.0.0/16/1"},
              BaseOsUtils::kVpnRequestReceived);
    EXPECT_TRUE(BaseOsUtils::_RequestVpnAddresses());
    EXPECT_EQ(Texts(BaseOsUtils::gVpnAddresses), std::vector<std::string>{"198.18.0.0/16"});
    EXPECT_EQ(log.Count(Log::ERR, "BaseOsUtils::_RequestVpnAddresses: bad address block .* ignored"), 8);
}

TEST_F(VpnAddresses, TheRequestGivesUpAtOnceWhileAnotherThreadHoldsTheList)
{
    BaseOsUtils::gVpnAddressesMutex.Lock();
    std::atomic<int> result{-1};
    std::thread other([&] { result = BaseOsUtils::_RequestVpnAddresses() ? 1 : 0; });
    other.join();
    BaseOsUtils::gVpnAddressesMutex.Unlock();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(gCalls.load(), 0);
}

TEST_F(VpnAddresses, CheckVpnAddresses)
{
    WriteFile(File(), ThreeBlockFile(Now() - 100));
    BaseOsUtils::GetVpnPrivateAddressBlocks();
    // A fresh, loaded list: nothing to do.
    EXPECT_FALSE(BaseOsUtils::CheckVpnAddresses(false));
    // A forced check marks the next one and changes nothing else.
    EXPECT_FALSE(BaseOsUtils::CheckVpnAddresses(true));
    EXPECT_EQ(gCalls.load(), 0);
    EXPECT_EQ(BaseOsUtils::gVpnAddresses.size(), 3u);
    // The next check consults the list and asks the registry again in the background.
    SetAnswer({"198.18.8.0/24"}, BaseOsUtils::kVpnRequestReceived);
    EXPECT_FALSE(BaseOsUtils::CheckVpnAddresses(false));
    ASSERT_TRUE(WaitForCalls(1));
    SettleRequestTask();
    EXPECT_EQ(Texts(BaseOsUtils::gVpnAddresses), std::vector<std::string>{"198.18.8.0/24"});
    // The mark is used up.
    EXPECT_FALSE(BaseOsUtils::CheckVpnAddresses(false));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(gCalls.load(), 1);
}

TEST_F(VpnAddresses, ADamagedCacheFileKeepsTheBlocksReadBeforeTheDamage)
{
    // A well-formed block (its length field matches) that promises three blocks and holds one
    // and a half, and no time.
    std::vector<unsigned char> f;
    AppendLe(f, 8 + 4 + 10 + 5, 4);  // u32 total length: 27
    AppendLe(f, 0, 2);               // u16 flags
    AppendLe(f, 11, 2);              // u16 format version
    AppendLe(f, 3, 4);               // u32 count: 3
    AppendBlock(f, {198, 18, 0, 0}, {255, 255, 0, 0});
    f.insert(f.end(), {2, 198, 19, 0, 0});  // the address of the second block, no netmask
    WriteFile(File(), f);
    BaseOsUtils::gVpnAddressesCacheTime = TimeClass(-100);
    LogCapture log;
    BaseOsUtils::ReadVpnAddressesFromCache();
    EXPECT_EQ(Texts(BaseOsUtils::gVpnAddresses), std::vector<std::string>{"198.18.0.0/16"});
    EXPECT_GE(log.Count(Log::ERR, "BaseOsUtils::ReadVpnAddressesFromCache: damaged cache file .*"), 1);
    // The cache time keeps its earlier value.
    const long long age = BaseOsUtils::gVpnAddressesCacheTime.GetElapsedSeconds();
    EXPECT_GE(age, 100);
    EXPECT_LE(age, 105);
}

TEST_F(VpnAddresses, HostileCacheFilesNeverCrashAndNeverInventBlocks)
{
    std::vector<std::vector<unsigned char>> files;
    // A count of 2^32 - 1 over one block.
    {
        std::vector<unsigned char> f;
        AppendLe(f, 8 + 4 + 10, 4);
        AppendLe(f, 0, 2);
        AppendLe(f, 11, 2);
        AppendLe(f, 0xffffffffu, 4);
        AppendBlock(f, {198, 18, 0, 0}, {255, 255, 0, 0});
        files.push_back(f);
    }
    // Truncated at every length.
    const std::vector<unsigned char> whole = ThreeBlockFile(Now() - 100);
    for (std::size_t n = 0; n < whole.size(); ++n)
        files.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    // An unknown family byte.
    {
        std::vector<unsigned char> f = ThreeBlockFile(Now() - 100);
        f[12] = 0x7f;
        files.push_back(f);
    }
    for (const auto& f : files) {
        WriteFile(File(), f);
        BaseOsUtils::gVpnAddresses.clear();
        BaseOsUtils::ReadVpnAddressesFromCache();
        EXPECT_LE(BaseOsUtils::gVpnAddresses.size(), 3u);
        for (const AddressBlock& b : BaseOsUtils::gVpnAddresses)
            EXPECT_NE(b.GetBlockString().find("198."), std::string::npos) << b.GetBlockString();
    }
    // With no block readable, the built-in blocks are used; no time was read either, so a
    // request starts. It must be over before the test ends: it reads the home directory and the
    // list, which the end of the test takes away.
    WriteFile(File(), std::vector<unsigned char>(whole.begin(), whole.begin() + 14));
    BaseOsUtils::gVpnAddresses.clear();
    EXPECT_EQ(Texts(BaseOsUtils::GetVpnPrivateAddressBlocks()),
              (std::vector<std::string>{"100.72.0.0/16", "100.96.0.0/16"}));
    ASSERT_TRUE(WaitForCalls(1));
    SettleRequestTask();
    EXPECT_EQ(Texts(BaseOsUtils::gVpnAddresses), (std::vector<std::string>{"100.72.0.0/16", "100.96.0.0/16"}));
}
