#pragma once
// Frequencies the RCC derives; every timed model reads them here and hears when they change.
#include <cstdint>
#include <functional>
#include <vector>

namespace ksim {

class Clocks {
public:
    std::uint64_t sysclk_hz() const { return sysclk_; }
    std::uint64_t hclk_hz() const { return hclk_; }
    std::uint64_t pclk_hz() const { return pclk_; }

    void set(std::uint64_t sysclk, std::uint64_t hclk, std::uint64_t pclk) {
        if (sysclk == sysclk_ && hclk == hclk_ && pclk == pclk_) return;
        sysclk_ = sysclk;
        hclk_ = hclk;
        pclk_ = pclk;
        for (auto& fn : listeners_) fn();
    }
    void subscribe(std::function<void()> fn) { listeners_.push_back(std::move(fn)); }

private:
    std::uint64_t sysclk_ = 8'000'000;
    std::uint64_t hclk_ = 8'000'000;
    std::uint64_t pclk_ = 8'000'000;
    std::vector<std::function<void()>> listeners_;
};

}  // namespace ksim
