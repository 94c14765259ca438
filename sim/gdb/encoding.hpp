#pragma once
// How the GDB remote protocol writes numbers and bytes inside packets: hex digits, registers as
// little-endian hex, and binary data with '}' escapes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ksim::gdb {

std::optional<unsigned> hex_digit(char c);

// A whole field of 1 to 8 hex digits (addresses, lengths, register numbers).
std::optional<std::uint32_t> parse_hex32(std::string_view text);

std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
// Pairs of hex digits; nullopt on an odd count or a non-hex character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// A 32-bit register in target (little-endian) byte order, and back.
std::string register_hex(std::uint32_t value);
std::optional<std::uint32_t> parse_register_hex(std::string_view text);

// Binary data as X and vFlashWrite carry it: '}' then the byte XOR 0x20. nullopt on a lone '}'.
std::optional<std::vector<std::uint8_t>> unescape_binary(std::string_view data);
// Binary data in a reply: '#', '$', '}' and '*' (run-length marker) escaped.
std::string escape_binary(std::string_view data);

// "a,b" split at the first `separator`.
std::optional<std::pair<std::string_view, std::string_view>> split_at(std::string_view text, char separator);

}  // namespace ksim::gdb
