#pragma once

// Runs the real vornique-server of this build in a working directory of its
// own, on a port of the system's choosing, for the soak, crash and abuse
// tests. The environment (VORNIQUE_INSTANCE_NAME, VORNIQUE_TIMINGS,
// VEDE_SIM_FAULTS, VEDE_LEDGER) is inherited: set it before the first start,
// while the caller has no other threads.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e-server/ChildProcess.h"

namespace vornique::soak {

using namespace std::chrono_literals;

// Runs one program of this build to its end; its standard output, or
// nullopt-like failure text in `error` when it did not exit 0.
inline bool RunTool(const std::string& program, const std::vector<std::string>& args, const std::string& errorFile,
                    std::string& output, std::string& error, std::chrono::milliseconds bound = 120s) {
    test::CChildProcess child(program, args, errorFile);
    if (!child.Started()) {
        error = "cannot start " + program;
        return false;
    }
    output = child.ReadAll(bound);
    const int status = child.Wait(bound);
    if (status != 0) {
        error = program + " exited with " + std::to_string(status) + ": " + child.ErrorText();
        return false;
    }
    return true;
}

// Stores the merchant parameter record and the lanes with vornique-setup.
inline bool PrepareServerDirectory(const std::string& binDir, const std::filesystem::path& dir,
                                   const std::string& record, const std::vector<std::pair<std::string, std::string>>& lanes,
                                   std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string output;
    const std::string errFile = (dir / "setup.err").string();
    if (!RunTool(binDir + "/vornique-setup", {"-C", dir.string(), "import", record}, errFile, output, error)) return false;
    for (const auto& [id, text] : lanes) {
        if (!RunTool(binDir + "/vornique-setup", {"-C", dir.string(), "lane", id, text}, errFile, output, error))
            return false;
    }
    return true;
}

class CServerProcess {
public:
    CServerProcess(std::string binDir, std::filesystem::path dir) : m_binDir(std::move(binDir)), m_dir(std::move(dir)) {}

    // Starts the server and waits for "Listening on port N".
    bool Start(std::string& error, const std::string& errorName = "server.err",
               std::chrono::milliseconds bound = 60s) {
        m_errorFile = (m_dir / errorName).string();
        m_child = std::make_unique<test::CChildProcess>(
            m_binDir + "/vornique-server", std::vector<std::string>{"-C", m_dir.string(), "--port", "0"}, m_errorFile);
        if (!m_child->Started()) {
            error = "cannot start vornique-server";
            return false;
        }
        std::string line;
        if (!m_child->ReadLine(line, bound)) {
            error = "no listening line: " + m_child->ErrorText();
            return false;
        }
        const std::string prefix = "Listening on port ";
        if (line.rfind(prefix, 0) != 0) {
            error = "unexpected first line: " + line;
            return false;
        }
        m_port = std::stoi(line.substr(prefix.size()));
        return m_port > 0;
    }

    // Spawns the server without waiting for it (for kills during start-up).
    void Spawn(const std::string& errorName) {
        m_errorFile = (m_dir / errorName).string();
        m_child = std::make_unique<test::CChildProcess>(
            m_binDir + "/vornique-server", std::vector<std::string>{"-C", m_dir.string(), "--port", "0"}, m_errorFile);
        m_port = -1;
    }

    int Port() const { return m_port; }
    pid_t Pid() const { return m_child ? m_child->Pid() : -1; }
    void Signal(int signal) const {
        if (m_child) m_child->Signal(signal);
    }
    int Wait(std::chrono::milliseconds bound) { return m_child ? m_child->Wait(bound) : -1; }
    // SIGTERM and the exit status (-1 when it did not end within the bound).
    int Stop(std::chrono::milliseconds bound = 120s) {
        Signal(SIGTERM);
        return Wait(bound);
    }
    int Kill() {
        Signal(SIGKILL);
        return Wait(60s);
    }
    std::string ErrorText() const { return m_child ? m_child->ErrorText() : std::string(); }

private:
    std::string m_binDir;
    std::filesystem::path m_dir;
    std::string m_errorFile;
    std::unique_ptr<test::CChildProcess> m_child;
    int m_port = -1;
};

}  // namespace vornique::soak
