#pragma once

#include <cstddef>
#include <cstdint>

// Entry points shared by the libFuzzer targets (fuzz/FuzzMain.cpp) and the
// replay of kept inputs (tests/fuzz-regressions). Each takes one input, runs
// it through the real parsing code, checks what must hold for any input and
// returns 0.
namespace vornique::fuzz {

int FuzzRequestEnvelope(const std::uint8_t* data, std::size_t size);
int FuzzRequestBody(const std::uint8_t* data, std::size_t size);
int FuzzLoginAnswer(const std::uint8_t* data, std::size_t size);
int FuzzHostAnswer(const std::uint8_t* data, std::size_t size);
int FuzzParamRecord(const std::uint8_t* data, std::size_t size);
int FuzzLanesFile(const std::uint8_t* data, std::size_t size);
int FuzzHex(const std::uint8_t* data, std::size_t size);
int FuzzKeyBlob(const std::uint8_t* data, std::size_t size);

// Structure-aware mutation of request envelopes: when the envelope carries the
// fixed request key, the decrypted body is mutated and sealed again, so the
// mutations reach validation instead of dying in decryption.
using MutateFunction = std::size_t (*)(std::uint8_t* data, std::size_t size, std::size_t maxSize);
std::size_t MutateRequestEnvelope(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned int seed,
                                  MutateFunction mutate);

// A property that failed. The default handler prints the message and aborts
// (libFuzzer then keeps the input); the replay test records a test failure.
using FailureHandler = void (*)(const char* message);
FailureHandler SetFailureHandler(FailureHandler handler);
void ReportFailure(const char* expression, const char* file, int line);

}  // namespace vornique::fuzz

#define FUZZ_EXPECT(condition)                                                  \
    do {                                                                         \
        if (!(condition)) ::vornique::fuzz::ReportFailure(#condition, __FILE__, __LINE__); \
    } while (false)
