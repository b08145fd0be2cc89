#include "platform/ThreadTuning.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace vornique {

void NameThisThread(const char* name) {
#if defined(__linux__)
    char shortName[16] = {};
    std::strncpy(shortName, name, sizeof shortName - 1);
    (void)pthread_setname_np(pthread_self(), shortName);
#else
    (void)name;
#endif
}

bool PreferShortSlices(std::chrono::microseconds slice) {
#if defined(__linux__) && defined(SYS_sched_setattr)
    // The kernel's own layout of the attribute block (sched_setattr(2)); the C
    // library offers no wrapper everywhere.
    struct SchedAttr {
        std::uint32_t size;
        std::uint32_t policy;
        std::uint64_t flags;
        std::int32_t nice;
        std::uint32_t priority;
        std::uint64_t runtime;
        std::uint64_t deadline;
        std::uint64_t period;
    };
    SchedAttr attr{};
    attr.size = sizeof attr;
    if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0 || attr.policy != SCHED_OTHER) return false;
    // For the normal policy the run time is the wanted slice; the kernel
    // clamps it to its own bounds, and kernels without custom slices ignore it.
    attr.size = sizeof attr;
    attr.flags = 0;
    attr.runtime = static_cast<std::uint64_t>(std::chrono::nanoseconds(slice).count());
    return ::syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
#else
    (void)slice;
    return false;
#endif
}

}  // namespace vornique
