#include "gdb_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace kelvane_test {

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, bool merge_stderr) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(merge_stderr ? out[1] : err[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

Child::~Child() {
    if (status_ < 0 && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

void Child::read_available(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) return;
    char buffer[8192];
    for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0 || fds[i].fd < 0) continue;
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        if (n == 0) {
            close(fds[i].fd);
            (i == 0 ? out_fd_ : err_fd_) = -1;
        }
    }
}

bool Child::read_until(const std::string& text, const std::string& where, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (where.find(text) == std::string::npos) {
        if ((out_fd_ < 0 && err_fd_ < 0) || Clock::now() >= deadline) return false;
        read_available(std::min(ms_left(deadline), 100));
    }
    return true;
}

bool Child::wait_for_output(const std::string& text, int timeout_ms) { return read_until(text, out_, timeout_ms); }
bool Child::wait_for_error(const std::string& text, int timeout_ms) { return read_until(text, err_, timeout_ms); }

int Child::wait_exit(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (status_ < 0) {
        read_available(out_fd_ < 0 && err_fd_ < 0 ? 0 : std::min(ms_left(deadline), 50));
        int raw = 0;
        if (waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        if (Clock::now() >= deadline) return -1;
        if (out_fd_ < 0 && err_fd_ < 0) usleep(10'000);
    }
    while (out_fd_ >= 0 || err_fd_ >= 0) read_available(100);
    return status_;
}

void Child::signal(int sig) const {
    if (status_ < 0) kill(pid_, sig);
}

SimUnderGdb::SimUnderGdb(const std::vector<std::string>& args)
    : sim([&] {
          std::vector<std::string> argv = {KELVANE_SIM_EXE, "--gdb", "0"};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
      }()) {
    const std::string marker = "waiting for GDB on ";
    if (!sim.wait_for_error(marker, 10'000)) throw std::runtime_error("kelvane-sim did not listen: " + sim.err());
    const auto from = sim.err().find(marker) + marker.size();
    address_ = sim.err().substr(from, sim.err().find(';', from) - from);
}

std::vector<std::string> gdb_argv(const std::string& address, const std::string& elf,
                                  const std::vector<std::string>& commands) {
    std::vector<std::string> argv = {"gdb-multiarch", "-q", "-batch", "-nx", elf, "-ex", "target remote " + address};
    for (const auto& c : commands) {
        argv.push_back("-ex");
        argv.push_back(c);
    }
    return argv;
}

GdbOutput run_gdb(const std::string& address, const std::string& elf, const std::vector<std::string>& commands,
                  int timeout_ms) {
    Child gdb(gdb_argv(address, elf, commands), true);
    const int status = gdb.wait_exit(timeout_ms);
    return {gdb.out(), status};
}

int source_line(const std::string& file, const std::string& text) {
    std::ifstream in(file);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n)
        if (line.find(text) != std::string::npos) return n;
    throw std::runtime_error(text + " not in " + file);
}

}  // namespace kelvane_test
