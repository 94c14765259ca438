#include "gdb/target_description.hpp"

#include <fmt/format.h>

namespace ksim::gdb {

const std::string& armv6m_target_xml() {
    static const std::string xml = [] {
        std::string s =
            "<?xml version=\"1.0\"?>\n"
            "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
            "<target version=\"1.0\">\n"
            "<architecture>arm</architecture>\n"
            "<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
        for (unsigned r = 0; r <= 12; ++r) s += fmt::format("<reg name=\"r{0}\" bitsize=\"32\" regnum=\"{0}\"/>\n", r);
        s += "<reg name=\"sp\" bitsize=\"32\" regnum=\"13\" type=\"data_ptr\"/>\n"
             "<reg name=\"lr\" bitsize=\"32\" regnum=\"14\"/>\n"
             "<reg name=\"pc\" bitsize=\"32\" regnum=\"15\" type=\"code_ptr\"/>\n"
             "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n"
             "</feature>\n"
             "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
             "<reg name=\"msp\" bitsize=\"32\" regnum=\"17\" type=\"data_ptr\"/>\n"
             "<reg name=\"psp\" bitsize=\"32\" regnum=\"18\" type=\"data_ptr\"/>\n"
             "<reg name=\"primask\" bitsize=\"32\" regnum=\"19\"/>\n"
             "<reg name=\"control\" bitsize=\"32\" regnum=\"20\"/>\n"
             "</feature>\n"
             "</target>\n";
        return s;
    }();
    return xml;
}

std::string memory_map_xml(std::span<const MapRegion> regions) {
    std::string s =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
        "<memory-map>\n";
    for (const MapRegion& r : regions) {
        const char* type = r.type == MapRegion::Type::Flash ? "flash" : r.type == MapRegion::Type::Rom ? "rom" : "ram";
        s += fmt::format("<memory type=\"{}\" start=\"0x{:x}\" length=\"0x{:x}\"", type, r.start, r.length);
        if (r.type == MapRegion::Type::Flash) {
            s += fmt::format("><property name=\"blocksize\">0x{:x}</property></memory>\n", r.block_size);
        } else {
            s += "/>\n";
        }
    }
    s += "</memory-map>\n";
    return s;
}

}  // namespace ksim::gdb
