// One libFuzzer target: VORNIQUE_FUZZ_ENTRY names its harness function and
// VORNIQUE_FUZZ_MUTATOR, when defined, its custom mutator.

#include <cstddef>
#include <cstdint>

#include "FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return vornique::fuzz::VORNIQUE_FUZZ_ENTRY(data, size);
}

#ifdef VORNIQUE_FUZZ_MUTATOR
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
    return vornique::fuzz::VORNIQUE_FUZZ_MUTATOR(data, size, maxSize, seed, &LLVMFuzzerMutate);
}
#endif
