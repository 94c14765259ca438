#include "gdb/encoding.hpp"

namespace ksim::gdb {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
constexpr char kEscape = '}';
constexpr std::uint8_t kEscapeXor = 0x20;
}  // namespace

std::optional<unsigned> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

std::optional<std::uint32_t> parse_hex32(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        const auto d = hex_digit(c);
        if (!d) return std::nullopt;
        value = (value << 4) | *d;
    }
    return value;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

std::string to_hex(std::string_view text) {
    return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto hi = hex_digit(text[i]);
        const auto lo = hex_digit(text[i + 1]);
        if (!hi || !lo) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>((*hi << 4) | *lo));
    }
    return out;
}

std::string register_hex(std::uint32_t value) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return to_hex(bytes);
}

std::optional<std::uint32_t> parse_register_hex(std::string_view text) {
    if (text.size() != 8) return std::nullopt;
    const auto bytes = from_hex(text);
    if (!bytes) return std::nullopt;
    return std::uint32_t{(*bytes)[0]} | std::uint32_t{(*bytes)[1]} << 8 | std::uint32_t{(*bytes)[2]} << 16 |
           std::uint32_t{(*bytes)[3]} << 24;
}

std::optional<std::vector<std::uint8_t>> unescape_binary(std::string_view data) {
    std::vector<std::uint8_t> out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        auto b = static_cast<std::uint8_t>(data[i]);
        if (b == kEscape) {
            if (++i == data.size()) return std::nullopt;
            b = static_cast<std::uint8_t>(data[i]) ^ kEscapeXor;
        }
        out.push_back(b);
    }
    return out;
}

std::string escape_binary(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (char c : data) {
        if (c == '#' || c == '$' || c == kEscape || c == '*') {
            out.push_back(kEscape);
            out.push_back(static_cast<char>(c ^ kEscapeXor));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::pair<std::string_view, std::string_view>> split_at(std::string_view text, char separator) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    return std::pair{text.substr(0, at), text.substr(at + 1)};
}

}  // namespace ksim::gdb
