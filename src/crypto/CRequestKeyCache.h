#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vornique {

// Request keys unwrapped for a request's decryption, kept so that its reply
// can be encrypted without a second private-key operation. The key comes out
// of its key block deterministically, so using a kept key gives the same
// bytes as unwrapping the block again. A key is handed out once (one
// encrypted reply per request); the oldest keys go first when the cache is
// full, and every key leaves memory wiped.
class CRequestKeyCache {
public:
    static constexpr std::size_t DefaultCapacity = 4096;

    explicit CRequestKeyCache(std::size_t capacity = DefaultCapacity);
    ~CRequestKeyCache();
    CRequestKeyCache(const CRequestKeyCache&) = delete;
    CRequestKeyCache& operator=(const CRequestKeyCache&) = delete;

    void Keep(std::span<const std::uint8_t> keyBlob, std::span<const std::uint8_t> key);
    // Moves the kept key of this blob into `key`; false when there is none.
    [[nodiscard]] bool Take(std::span<const std::uint8_t> keyBlob, std::vector<std::uint8_t>& key);
    void Clear();
    std::size_t Size() const;

private:
    struct CEntry {
        std::vector<std::uint8_t> Key;
        std::list<std::string>::iterator Age;
    };
    void EraseLocked(std::unordered_map<std::string, CEntry>::iterator it);

    const std::size_t m_capacity;
    mutable std::mutex m_lock;
    std::unordered_map<std::string, CEntry> m_entries;
    std::list<std::string> m_oldestFirst;
};

}  // namespace vornique
