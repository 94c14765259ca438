#define PCRE2_CODE_UNIT_WIDTH 8
#include "session/scenario_pattern.hpp"

#include <fmt/format.h>
#include <pcre2.h>

namespace ksim {

struct ConsolePattern::Code {
    Code(pcre2_code* c, std::uint32_t g) : code(c), groups(g) {}
    Code(const Code&) = delete;
    Code& operator=(const Code&) = delete;
    ~Code() { pcre2_code_free(code); }
    pcre2_code* code;
    std::uint32_t groups;
};

ConsolePattern ConsolePattern::text(std::string text) {
    ConsolePattern p;
    p.source_ = std::move(text);
    return p;
}

ConsolePattern ConsolePattern::regex(std::string pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &error,
                                     &offset, nullptr);
    if (code == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw PatternError(fmt::format("bad regex: {} at offset {}", reinterpret_cast<const char*>(message), offset),
                           offset);
    }
    std::uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    ConsolePattern p;
    p.source_ = std::move(pattern);
    p.code_ = std::make_shared<const Code>(code, groups);
    return p;
}

std::optional<ConsolePattern::Match> ConsolePattern::search(std::string_view haystack, std::size_t from) const {
    if (from > haystack.size()) return std::nullopt;
    if (!code_) {
        const auto at = haystack.find(source_, from);
        if (at == std::string_view::npos) return std::nullopt;
        return Match{at, at + source_.size(), source_};
    }
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_->code, nullptr), pcre2_match_data_free);
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(haystack.data()), haystack.size(), from, 0,
                               data.get(), nullptr);
    if (rc < 0) return std::nullopt;  // no match, or a resource limit: either way nothing found
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    Match m{ovector[0], ovector[1], {}};
    const unsigned group = code_->groups > 0 ? 1 : 0;
    if (ovector[2 * group] != PCRE2_UNSET)
        m.value.assign(haystack.substr(ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]));
    return m;
}

bool ConsolePattern::matches_empty() const {
    if (!code_) return source_.empty();
    std::uint32_t length = 0;
    pcre2_pattern_info(code_->code, PCRE2_INFO_MINLENGTH, &length);
    return length == 0;
}

std::string ConsolePattern::describe() const {
    std::string out = code_ ? "/" : "\"";
    for (const char c : source_) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '"' && !code_) out += "\\\"";
        else out += c;
    }
    return out + (code_ ? "/" : "\"");
}

}  // namespace ksim
