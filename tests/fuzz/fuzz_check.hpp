#pragma once
// A fuzz target's assertion: a broken check prints what broke and aborts, which libFuzzer reports
// as a crash with its input and the replay as a failed test.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace ksim::fuzz {

[[noreturn]] inline void check_failed(const char* file, int line, const char* condition, const std::string& detail) {
    std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", file, line, condition, detail.c_str());
    std::abort();
}

}  // namespace ksim::fuzz

#define FUZZ_CHECK(condition, ...)                                                          \
    do {                                                                                    \
        if (!(condition))                                                                   \
            ::ksim::fuzz::check_failed(__FILE__, __LINE__, #condition, fmt::format(__VA_ARGS__)); \
    } while (0)

namespace ksim::fuzz {

// A message for the user: one line that starts with `prefix`, printable, not a dump of the input.
inline void check_one_line_error(const std::string& message, const std::string& prefix) {
    constexpr std::size_t kMaxLength = 240;
    FUZZ_CHECK(message.starts_with(prefix) && message.size() > prefix.size(), "'{}' does not start with '{}'",
               message, prefix);
    FUZZ_CHECK(message.size() <= prefix.size() + kMaxLength, "a message of {} characters", message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        FUZZ_CHECK(c >= 0x20 && c != 0x7F, "control character 0x{:02X} at {} of the message", c, i);
    }
}

}  // namespace ksim::fuzz
