// The VPN sender waits on its empty queue and stops promptly when asked.

#include <gtest/gtest.h>

#include "BaseThread.h"
#include "TestSupport.h"
#include "VpnSender.h"

namespace {

TEST(VpnSenderTest, WaitsOnItsEmptyQueueAndStopsWhenAsked) {
    auto* sender = new VpnSender();
    sender->GetInstance();
    sender->Start();
    // The first turn waits on the empty queue.
    ASSERT_TRUE(testsupport::WaitFor([&] { return sender->Turns() == 1 && sender->SenderLoc() == -1; }, 10000));
    sender->StopNextLoop(true);
    EXPECT_FALSE(BaseThread::IsRunning(sender));
    // Woken once for the stop: that turn found nothing and the loop ended.
    EXPECT_LE(sender->Turns(), 2u);
    EXPECT_EQ(sender->QueueSize(), 0u);
    VpnSocket* socket = reinterpret_cast<VpnSocket*>(1);
    std::vector<unsigned char> bytes{1};
    int failures = 7;
    sender->GetNextMessage(socket, bytes, failures);
    EXPECT_EQ(socket, nullptr);
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(sender->PopMessageQueue());
    BaseThread::ReleaseInstance(sender, "");
}

TEST(VpnSenderTest, OneInstanceForTheProcess) {
    VpnSender* a = VpnSender::GetSingleton();
    EXPECT_EQ(a, VpnSender::GetSingleton());
    EXPECT_EQ(a->GetMyClassName(), "VpnSender");
}

}  // namespace
