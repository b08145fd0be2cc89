#include "vede/sim/PreciseTimers.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace vornique::vede {

void PreciseTimers() {
#if defined(__linux__)
    // One nanosecond: a slack of 0 would mean "the default" again.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

}  // namespace vornique::vede
