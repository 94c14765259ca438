#pragma once
// kelvane-sim --gdb and gdb-multiarch as child processes, for the tests that debug images on
// the virtual board with the real client. Every wait has a deadline, so a hang fails the test.
#include <string>
#include <vector>

namespace kelvane_test {

class Child {
public:
    // Runs argv[0] from PATH, stdin from /dev/null, stdout and stderr kept (stderr into stdout
    // when `merge_stderr`).
    explicit Child(const std::vector<std::string>& argv, bool merge_stderr = false);
    ~Child();  // kills it if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads until `text` has appeared on stdout (or stderr), the child ends or `timeout_ms` passes.
    bool wait_for_output(const std::string& text, int timeout_ms);
    bool wait_for_error(const std::string& text, int timeout_ms);
    // Its exit status (128 + signal when killed by one); -1 if it did not end within the wait
    // (it is then killed).
    int wait_exit(int timeout_ms);
    void signal(int sig) const;

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    bool read_until(const std::string& text, const std::string& where, int timeout_ms);
    void read_available(int timeout_ms);

    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int status_ = -1;
    std::string out_;
    std::string err_;
};

// kelvane-sim --gdb 0 with `args` (the image last), waiting until it listens.
class SimUnderGdb {
public:
    explicit SimUnderGdb(const std::vector<std::string>& args);
    const std::string& address() const { return address_; }
    Child sim;

private:
    std::string address_;
};

struct GdbOutput {
    std::string text;  // stdout and stderr
    int status;
};

// gdb-multiarch in batch mode on `elf`, connected to `address`, running `commands`.
GdbOutput run_gdb(const std::string& address, const std::string& elf, const std::vector<std::string>& commands,
                  int timeout_ms = 120'000);
std::vector<std::string> gdb_argv(const std::string& address, const std::string& elf,
                                  const std::vector<std::string>& commands);

// The line number of the first line of `file` holding `text` (for breakpoints on source lines).
int source_line(const std::string& file, const std::string& text);

}  // namespace kelvane_test
