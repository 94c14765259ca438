#pragma once
// What a scenario looks for in the console's text: a plain text, or a regular expression (PCRE2,
// whose syntax agrees with Python's re for what scenario files use, (?P<name>...) included). Both
// search the text as bytes, '\r' and '\n' included.
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ksim {

// A pattern PCRE2 refuses; offset is where in the pattern it stopped.
struct PatternError : std::invalid_argument {
    PatternError(const std::string& what, std::size_t offset) : std::invalid_argument(what), offset(offset) {}
    std::size_t offset;
};

class ConsolePattern {
public:
    static ConsolePattern text(std::string text);
    static ConsolePattern regex(std::string pattern);  // throws PatternError

    struct Match {
        std::size_t begin, end;  // byte offsets in the searched text
        std::string value;       // the first capturing group when there is one, else the whole match
    };
    // The first match that starts at `from` or later.
    std::optional<Match> search(std::string_view haystack, std::size_t from) const;

    bool is_regex() const { return code_ != nullptr; }
    // Whether it can match no text at all (an empty text, "x*"): a wait for it would pass at once.
    bool matches_empty() const;
    const std::string& source() const { return source_; }
    // The pattern as a file would write it: "text" or /regex/.
    std::string describe() const;

private:
    struct Code;
    std::string source_;
    std::shared_ptr<const Code> code_;  // null for plain text
};

}  // namespace ksim
