// The page's messages: what each type takes, and every way a message is refused unchanged.
#include <gtest/gtest.h>

#include <string>

#include "web/messages.hpp"

namespace {

using ksim::web::Command;
using ksim::web::parse_message;

TEST(WebMessages, TakesEachTypeWithItsField) {
    struct Case {
        const char* text;
        Command::Kind kind;
        double value;
        bool flag;
        const char* console;
    };
    const Case cases[] = {
        {R"({"type":"temperature","value":-10.125})", Command::Kind::Temperature, -10.125, false, ""},
        {R"({"value":125,"type":"temperature"})", Command::Kind::Temperature, 125, false, ""},
        {R"({"type":"plugged","value":false})", Command::Kind::Plugged, 0, false, ""},
        {R"({"type":"button","pressed":true})", Command::Kind::Button, 0, true, ""},
        {R"({"type":"console","text":"abc\r"})", Command::Kind::Console, 0, false, "abc\r"},
        {R"({"type":"console","text":"\u00e9"})", Command::Kind::Console, 0, false, "\xc3\xa9"},
        {R"( {"type":"pause"} )", Command::Kind::Pause, 0, false, ""},
        {R"({"type":"run"})", Command::Kind::Run, 0, false, ""},
        {R"({"type":"step"})", Command::Kind::Step, 0, false, ""},
        {R"({"type":"speed","value":0})", Command::Kind::Speed, 0, false, ""},
        {R"({"type":"speed","value":10})", Command::Kind::Speed, 10, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_message(c.text);
        ASSERT_TRUE(parsed.command) << parsed.error;
        EXPECT_EQ(parsed.command->kind, c.kind);
        EXPECT_EQ(parsed.command->value, c.value);
        EXPECT_EQ(parsed.command->flag, c.flag);
        EXPECT_EQ(parsed.command->text, c.console);
    }
}

TEST(WebMessages, RefusesWithTheReason) {
    const std::string too_long = R"({"type":"console","text":")" + std::string(300, 'a') + R"("})";
    const std::string oversized = R"({"type":"pause","pad":")" + std::string(2000, ' ') + R"("})";
    struct Case {
        std::string text;
        const char* reason;  // a part of the error
    };
    const Case cases[] = {
        {"", "not valid JSON"},
        {"{\"type\":\"pause\"", "not valid JSON"},
        {"[1,2]", "JSON object"},
        {R"({"value":1})", "'type'"},
        {R"({"type":7})", "'type'"},
        {R"({"type":"reboot"})", "unknown type 'reboot'"},
        {R"({"type":"pause","value":1})", "takes no fields"},
        {R"({"type":"temperature"})", "exactly the field 'value'"},
        {R"({"type":"temperature","celsius":1})", "exactly the field 'value'"},
        {R"({"type":"temperature","value":1,"extra":2})", "exactly the field 'value'"},
        {R"({"type":"temperature","value":"20"})", "must be a number"},
        {R"({"type":"temperature","value":-55.01})", "from -55 to 125"},
        {R"({"type":"temperature","value":1e999})", "not valid JSON"},
        {R"({"type":"speed","value":-1})", "from 0 to 1000"},
        {R"({"type":"plugged","value":1})", "true or false"},
        {R"({"type":"button","pressed":null})", "true or false"},
        {R"({"type":"console","text":""})", "1 to 256 bytes"},
        {too_long, "1 to 256 bytes"},
        {R"({"type":"console","text":["a"]})", "must be a string"},
        {"{\"type\":\"console\",\"text\":\"\xff\"}", "not valid JSON"},
        {oversized, "at most 1024 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const auto parsed = parse_message(c.text);
        EXPECT_FALSE(parsed.command);
        EXPECT_NE(parsed.error.find(c.reason), std::string::npos) << parsed.error;
    }
}

}  // namespace
