#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace vornique::vede::test {

// A vede-host-sim child process. Started with its arguments; its first line
// of output gives the port. Ended by its PID only.
class CHostSimProcess {
public:
    static std::string Path() { return std::string(VORNIQUE_BIN_DIR) + "/vede-host-sim"; }

    CHostSimProcess() = default;
    ~CHostSimProcess() { Kill(); }
    CHostSimProcess(const CHostSimProcess&) = delete;
    CHostSimProcess& operator=(const CHostSimProcess&) = delete;

    // False when the process did not start or printed no "listening on" line.
    bool Start(const std::vector<std::string>& args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> all{Path()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, Path().c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            m_pid = -1;
            close(out[0]);
            return false;
        }
        m_firstLine = ReadLine(out[0]);
        // Only the first line is ever written to standard output.
        close(out[0]);
        const std::string prefix = "listening on 127.0.0.1:";
        if (m_firstLine.rfind(prefix, 0) != 0) {
            Kill();
            return false;
        }
        m_port = static_cast<std::uint16_t>(std::stoi(m_firstLine.substr(prefix.size())));
        return true;
    }

    // SIGTERM and wait: the host's orderly stop. Returns the exit status.
    int Stop() { return End(SIGTERM); }
    // SIGKILL and wait: a crash.
    int Kill() { return End(SIGKILL); }

    [[nodiscard]] std::uint16_t Port() const { return m_port; }
    [[nodiscard]] const std::string& FirstLine() const { return m_firstLine; }
    [[nodiscard]] bool Running() const { return m_pid > 0; }

    // Runs the program to its end and returns its exit status and output.
    static int RunToEnd(const std::vector<std::string>& args, std::string& output) {
        CHostSimProcess process;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        std::vector<std::string> all{Path()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, Path().c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            return -1;
        }
        char buffer[4096];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    static std::string ReadLine(int fd) {
        std::string line;
        char c;
        pollfd pfd{fd, POLLIN, 0};
        // Bounded: a host that never starts must not hang the test.
        while (poll(&pfd, 1, 30000) > 0 && read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }

    int End(int signal) {
        if (m_pid <= 0) return -1;
        kill(m_pid, signal);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
    std::string m_firstLine;
};

}  // namespace vornique::vede::test
