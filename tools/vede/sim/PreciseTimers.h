#pragma once

namespace vornique::vede {

// Asks the kernel to end this thread's timed waits when asked rather than up
// to 50 µs later (the default timer slack): the delay fault stands for a host
// that holds each request exactly that long. Nothing where there is no such
// setting.
void PreciseTimers();

}  // namespace vornique::vede
