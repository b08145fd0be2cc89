#include "platform/ThreadTuning.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vornique {
namespace {

std::string ThreadName() {
    char name[32] = {};
    EXPECT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
    return name;
}

TEST(ThreadTuning, NamesAreCutToWhatTheSystemKeeps) {
    std::thread([] {
        NameThisThread("vq-host");
        EXPECT_EQ(ThreadName(), "vq-host");
        NameThisThread("a-name-longer-than-fifteen");
        EXPECT_EQ(ThreadName(), "a-name-longer-t");
    }).join();
}

// Short slices are a hint: whether or not the kernel takes it, the thread
// keeps the normal policy and its nice value (no privilege is asked for).
TEST(ThreadTuning, ShortSlicesKeepPolicyAndPriority) {
    std::thread([] {
        const int niceBefore = getpriority(PRIO_PROCESS, 0);
        (void)PreferShortSlices(std::chrono::microseconds(100));
        EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), niceBefore);
    }).join();
}

}  // namespace
}  // namespace vornique
