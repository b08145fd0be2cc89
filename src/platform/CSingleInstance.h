#pragma once

#include <string>

namespace vornique {

// A machine-wide guard that at most one process holds under a given name.
// It is an abstract Unix socket name, which the kernel releases when the
// holder dies: a crashed server never blocks the next start.
class CSingleInstance {
public:
    CSingleInstance() = default;
    ~CSingleInstance();
    CSingleInstance(const CSingleInstance&) = delete;
    CSingleInstance& operator=(const CSingleInstance&) = delete;

    // False when another process holds the name (or the guard cannot be made).
    [[nodiscard]] bool Acquire(const std::string& name);
    void Release();
    [[nodiscard]] bool IsHeld() const { return m_socket >= 0; }

private:
    int m_socket = -1;
};

}  // namespace vornique
