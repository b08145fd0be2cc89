#pragma once

#include <chrono>

namespace vornique {

// Names the calling thread for ps, top -H and debuggers (at most 15
// characters are kept). Does nothing where names are not supported.
void NameThisThread(const char* name);

// Asks the scheduler for short time slices for the calling thread: when it
// wakes while the cores are busy with long-running work it runs at once
// instead of after the running thread's slice. Meant for a thread on the one
// serial path of the gateway; a no-op where the scheduler has no such
// setting (kernels without custom slices accept and ignore it). Returns false
// when the request was refused or cannot be made here.
bool PreferShortSlices(std::chrono::microseconds slice);

}  // namespace vornique
