// The queue of host-route changes: a post returns while earlier changes still run, changes run
// one at a time in the order they were posted, and a change that is waited for (a removal)
// runs only after an add posted before it.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HostRouteQueue.h"

namespace {

// A gate that a job waits at until the test opens it.
class Gate {
public:
    void Wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        mOpened.wait(lock, [&] { return mOpen; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mOpen = true;
        }
        mOpened.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mOpened;
    bool mOpen = false;
};

class Journal {
public:
    void Add(const std::string& what) {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(what);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

}  // namespace

TEST(HostRouteQueue, APostReturnsWhileTheRouteToolOfAnEarlierChangeStillRuns) {
    HostRouteQueue queue;
    Gate tool;
    Journal journal;
    queue.Post([&] {
        tool.Wait();
        journal.Add("add 100.72.9.1");
    });
    const HostRouteQueue::Ticket second = queue.Post([&] { journal.Add("add 100.72.9.2"); });
    journal.Add("answer sent");
    tool.Open();
    queue.WaitFor(second);
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"answer sent", "add 100.72.9.1", "add 100.72.9.2"}));
}

TEST(HostRouteQueue, ARemovalWaitedForRunsOnlyAfterTheAddPostedBeforeIt) {
    HostRouteQueue queue;
    Gate tool;
    Journal journal;
    queue.Post([&] {
        tool.Wait();
        journal.Add("add");
    });
    std::thread remover([&] {
        queue.Run([&] { journal.Add("delete"); });
        journal.Add("removal returned");
    });
    journal.Add("tool released");
    tool.Open();
    remover.join();
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"tool released", "add", "delete", "removal returned"}));
}

TEST(HostRouteQueue, ChangesFromManyThreadsRunOneAtATimeInTheOrderPosted) {
    HostRouteQueue queue;
    std::mutex m;
    std::vector<HostRouteQueue::Ticket> ran;
    std::vector<HostRouteQueue::Ticket> posted;
    int running = 0;
    int mostAtOnce = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // Posting and noting the ticket under one lock, so that "posted" is the post order.
                std::lock_guard<std::mutex> g(m);
                auto* slot = new HostRouteQueue::Ticket(0);
                *slot = queue.Post([&, slot] {
                    {
                        std::lock_guard<std::mutex> g2(m);
                        mostAtOnce = std::max(mostAtOnce, ++running);
                        ran.push_back(*slot);
                    }
                    std::lock_guard<std::mutex> g2(m);
                    --running;
                    delete slot;
                });
                posted.push_back(*slot);
            }
        });
    for (std::thread& t : posters) t.join();
    queue.WaitFor(posted.back());
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(ran, posted);
    EXPECT_EQ(mostAtOnce, 1);
}

TEST(HostRouteQueue, AChangeThatThrowsDoesNotStopTheOnesAfterIt) {
    HostRouteQueue queue;
    bool after = false;
    queue.Post([] { throw std::runtime_error("route tool missing"); });
    queue.Run([&] { after = true; });
    EXPECT_TRUE(after);
}
