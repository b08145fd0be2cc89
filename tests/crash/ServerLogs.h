#pragma once

// Counting what the crash tests look for in a server's logs.

#include <cstddef>
#include <string>

namespace vornique::test {

inline std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace vornique::test
