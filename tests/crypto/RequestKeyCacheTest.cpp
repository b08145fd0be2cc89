/*
 * Tests CRequestKeyCache, which maps a request's blob to its key. Keep stores a pair, and Take
 * hands out the key and removes the entry. A capacity passed to the constructor bounds the entries
 * by dropping the oldest first, and empty input is not stored.
 */
#include "crypto/CRequestKeyCache.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace vornique {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Blobs are 140 bytes filled with n and keys are 16 bytes of 0xA0 + n, so each n gives a distinct
// pair.
Bytes Blob(std::uint8_t n) { return Bytes(140, n); }
Bytes Key(std::uint8_t n) { return Bytes(16, static_cast<std::uint8_t>(0xA0 + n)); }

TEST(RequestKeyCache, AKeptKeyIsHandedOutOnce) {
    CRequestKeyCache cache;
    cache.Keep(Blob(1), Key(1));
    Bytes key;
    EXPECT_FALSE(cache.Take(Blob(2), key));
    ASSERT_TRUE(cache.Take(Blob(1), key));
    EXPECT_EQ(key, Key(1));
    // The first Take removed the entry, so the second fails and the size drops to zero.
    EXPECT_FALSE(cache.Take(Blob(1), key));
    EXPECT_EQ(cache.Size(), 0u);
}

TEST(RequestKeyCache, KeepingABlobAgainReplacesItsKey) {
    CRequestKeyCache cache(2);
    cache.Keep(Blob(1), Key(1));
    cache.Keep(Blob(1), Key(9));
    cache.Keep(Blob(2), Key(2));
    EXPECT_EQ(cache.Size(), 2u);  // the repeat did not push Blob(2) out
    Bytes key;
    ASSERT_TRUE(cache.Take(Blob(1), key));
    EXPECT_EQ(key, Key(9));
}

// Requests that never get an encrypted reply (refused ones) must not make the
// cache grow without bound: the oldest keys go first.
TEST(RequestKeyCache, TheOldestKeysGoWhenFull) {
    CRequestKeyCache cache(3);
    // Five keeps into a capacity of three: the fourth evicts Blob(1) and the fifth evicts Blob(2).
    for (std::uint8_t n = 1; n <= 5; ++n) cache.Keep(Blob(n), Key(n));
    EXPECT_EQ(cache.Size(), 3u);
    Bytes key;
    EXPECT_FALSE(cache.Take(Blob(1), key));
    EXPECT_FALSE(cache.Take(Blob(2), key));
    for (std::uint8_t n = 3; n <= 5; ++n) {
        ASSERT_TRUE(cache.Take(Blob(n), key)) << int(n);
        EXPECT_EQ(key, Key(n));
    }
}

TEST(RequestKeyCache, ClearDropsEveryKeyAndEmptyInputIsIgnored) {
    CRequestKeyCache cache;
    cache.Keep(Blob(1), Key(1));
    // Neither an empty blob nor an empty key is stored, so only the first Keep counts toward Size.
    cache.Keep(Bytes{}, Key(2));
    cache.Keep(Blob(3), Bytes{});
    EXPECT_EQ(cache.Size(), 1u);
    cache.Clear();
    Bytes key;
    EXPECT_FALSE(cache.Take(Blob(1), key));

    CRequestKeyCache none(0);
    none.Keep(Blob(1), Key(1));
    EXPECT_FALSE(none.Take(Blob(1), key));
}

}  // namespace
}  // namespace vornique
