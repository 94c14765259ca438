#include "web/onewire_decoder.hpp"

#include <span>

#include "devices/onewire_crc.hpp"

namespace ksim::web {

namespace {

constexpr Picos kPresenceWaitMax = 75 * kPsPerUs;  // tPDHIGH is 15 to 60 us
constexpr Picos kPresenceLowMin = 60 * kPsPerUs;   // tPDLOW is 60 to 240 us
constexpr std::size_t kRomBytes = 8, kScratchpadBytes = 9;

const char* function_name(std::uint8_t command) {
    switch (command) {
        case 0x44: return "Convert T";
        case 0xBE: return "Read Scratchpad";
        case 0x4E: return "Write Scratchpad";
        case 0x48: return "Copy Scratchpad";
        case 0xB8: return "Recall E2";
        case 0xB4: return "Read Power Supply";
        default: return nullptr;
    }
}

// Names the commands and checks the CRC of whatever block carries one and was read whole.
void interpret(OneWireTransaction& t) {
    const std::span<const std::uint8_t> bytes = t.bytes;
    if (bytes.empty()) return;
    std::size_t function_at = 0;
    const auto check = [&t](std::span<const std::uint8_t> block) {
        const bool ok = onewire_crc8(block) == 0;
        t.crc_ok = t.crc_ok.value_or(true) && ok;
    };
    switch (bytes[0]) {
        case 0xCC:
            t.commands.emplace_back("Skip ROM");
            function_at = 1;
            break;
        case 0x33:
        case 0x55:
            t.commands.emplace_back(bytes[0] == 0x33 ? "Read ROM" : "Match ROM");
            if (bytes.size() >= 1 + kRomBytes) check(bytes.subspan(1, kRomBytes));
            function_at = bytes[0] == 0x55 ? 1 + kRomBytes : 0;
            break;
        case 0xF0: t.commands.emplace_back("Search ROM"); return;
        case 0xEC: t.commands.emplace_back("Alarm Search"); return;
        default: return;
    }
    if (function_at == 0 || bytes.size() <= function_at) return;
    const char* name = function_name(bytes[function_at]);
    if (!name) return;
    t.commands.emplace_back(name);
    if (bytes[function_at] == 0xBE && bytes.size() >= function_at + 1 + kScratchpadBytes)
        check(bytes.subspan(function_at + 1, kScratchpadBytes));
}

}  // namespace

void OneWireDecoder::edge(Picos time, bool high) {
    if (high == high_) return;
    idle(time);
    high_ = high;
    last_edge_ = time;
    if (!high) {
        fell_ = time;
        return;
    }
    const Picos low = time - fell_;
    if (low >= kResetMin) {
        finish();
        current_.emplace();
        current_->start = fell_;
        current_->reset = true;
        reset_rose_ = time;
    } else if (reset_rose_ != kNever && fell_ - reset_rose_ <= kPresenceWaitMax && low >= kPresenceLowMin) {
        current_->presence = true;
        reset_rose_ = kNever;
    } else {
        reset_rose_ = kNever;
        if (!current_) {
            current_.emplace();
            current_->start = fell_;
        }
        slot(low < kSlotOneMax);
    }
    current_->end = time;
}

void OneWireDecoder::slot(bool bit) {
    byte_ = static_cast<std::uint8_t>(byte_ >> 1 | (bit ? 0x80 : 0));
    if (++bits_ < 8) return;
    current_->bytes.push_back(byte_);
    byte_ = 0;
    bits_ = 0;
}

void OneWireDecoder::idle(Picos now) {
    if (current_ && high_ && now - last_edge_ >= kIdleEnd) finish();
}

void OneWireDecoder::finish() {
    if (!current_) return;
    current_->extra_bits = bits_;
    byte_ = 0;
    bits_ = 0;
    reset_rose_ = kNever;
    interpret(*current_);
    last_ = std::move(current_);
    current_.reset();
    ++finished_;
}

}  // namespace ksim::web
