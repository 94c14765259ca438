#pragma once
// The page's files, built from web/ by the bundler and compiled into the program (the source of
// web_assets() is generated at build time), so that kelvane-sim is all a user needs.
#include <span>
#include <string_view>

namespace ksim::web {

struct Asset {
    std::string_view path;  // "/index.html"
    std::string_view type;  // its Content-Type
    std::span<const unsigned char> bytes;
};

std::span<const Asset> web_assets();

}  // namespace ksim::web
