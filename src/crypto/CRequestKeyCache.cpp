/*
 * Keeps request keys in a hash map keyed by the key blob's bytes, plus a list of those same blob
 * strings in insertion order so the oldest can be evicted first. Each entry stores an iterator to
 * its own list node, so removing an entry unlinks it from the list without a search. Every public
 * method holds the one mutex for all its work on the map and list.
 */
#include "crypto/CRequestKeyCache.h"

#include <openssl/crypto.h>

namespace vornique {

namespace {

// The whole blob is copied byte for byte into the string, so two blobs share an entry only if they
// are identical.
std::string BlobKey(std::span<const std::uint8_t> blob) { return std::string(blob.begin(), blob.end()); }

}  // namespace

CRequestKeyCache::CRequestKeyCache(std::size_t capacity) : m_capacity(capacity) {}

CRequestKeyCache::~CRequestKeyCache() { Clear(); }

// The caller must hold m_lock; the key is wiped, then its list node, then the map entry removed.
void CRequestKeyCache::EraseLocked(std::unordered_map<std::string, CEntry>::iterator it) {
    OPENSSL_cleanse(it->second.Key.data(), it->second.Key.size());
    m_oldestFirst.erase(it->second.Age);
    m_entries.erase(it);
}

void CRequestKeyCache::Keep(std::span<const std::uint8_t> keyBlob, std::span<const std::uint8_t> key) {
    // A capacity of 0 turns caching off; empty blobs or keys are never stored.
    if (m_capacity == 0 || keyBlob.empty() || key.empty()) return;
    std::string blob = BlobKey(keyBlob);
    std::lock_guard guard(m_lock);
    // Keeping a blob again replaces its key and makes it the newest entry.
    if (const auto found = m_entries.find(blob); found != m_entries.end()) EraseLocked(found);
    while (m_entries.size() >= m_capacity) EraseLocked(m_entries.find(m_oldestFirst.front()));
    m_oldestFirst.push_back(blob);
    // Age points at the node just pushed, which std::prev of end() names.
    CEntry entry{std::vector<std::uint8_t>(key.begin(), key.end()), std::prev(m_oldestFirst.end())};
    m_entries.emplace(std::move(blob), std::move(entry));
}

bool CRequestKeyCache::Take(std::span<const std::uint8_t> keyBlob, std::vector<std::uint8_t>& key) {
    const std::string blob = BlobKey(keyBlob);
    std::lock_guard guard(m_lock);
    const auto found = m_entries.find(blob);
    if (found == m_entries.end()) return false;
    // Whatever the caller's vector held is wiped before being overwritten.
    OPENSSL_cleanse(key.data(), key.size());
    key = std::move(found->second.Key);
    EraseLocked(found);
    return true;
}

void CRequestKeyCache::Clear() {
    std::lock_guard guard(m_lock);
    for (auto& [blob, entry] : m_entries) OPENSSL_cleanse(entry.Key.data(), entry.Key.size());
    m_entries.clear();
    m_oldestFirst.clear();
}

std::size_t CRequestKeyCache::Size() const {
    std::lock_guard guard(m_lock);
    return m_entries.size();
}

}  // namespace vornique
