#pragma once
// Tests that run an outside program (qemu-system-arm, sigrok-cli, gdb-multiarch) need it
// installed. One policy for all of them: with the environment variable CI set (CI=true, as CI
// services set it) a missing program fails the test; elsewhere the test is skipped with a message
// naming the program and the Debian package that brings it (scripts/install-deps.sh installs it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kelvane_test {

inline bool program_installed(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool running_in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::string(ci) != "false" && std::string(ci) != "0";
}

}  // namespace kelvane_test

// Ends the test here when `program` is missing: a failure in CI, a skip elsewhere.
#define KELVANE_REQUIRE_PROGRAM(program, package)                                                    \
    do {                                                                                               \
        if (!kelvane_test::program_installed(program)) {                                               \
            if (kelvane_test::running_in_ci())                                                         \
                GTEST_FAIL() << (program) << " is not installed (Debian package " << (package) << ")"; \
            GTEST_SKIP() << (program) << " is not installed (Debian package " << (package)             \
                         << "); skipped here, a failure with CI set";                                   \
        }                                                                                              \
    } while (false)
