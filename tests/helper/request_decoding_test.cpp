/*
 * Feeds JSON request bodies to decode_start_params and decode_stop_params and pins down exactly
 * which ones are accepted. The start tests go through start_of, which flattens a decoded result
 * into a comparable pair, or nullopt for a refusal, so accepted and refused bodies are checked the
 * same way. The stop test calls its decoder directly because it has one value to compare. Each
 * test is a table of bodies, so a change in the decoders' strictness shows up as a failing entry
 * with its body printed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/hub/request_decoding.hpp"

namespace vantrel {
namespace {

using Start = std::pair<std::string, std::string>; // address, sessionId

// Drops the decoder's failure value, so a refused body compares equal to std::nullopt whatever the
// cause. The pair holds the address first, and the tables below rely on that order.
std::optional<Start> start_of(std::string_view body) {
    auto params = decode_start_params(body);
    if (!params) {
        return std::nullopt;
    }
    return Start{params->address, params->session_id};
}

// In an object the members are matched by name, so their order is free. In an array the position
// decides: ["a","s"] gives address "a" and sessionId "s". Only space, tab, carriage return and
// newline may surround the tokens.
TEST(StartParamsDecoding, AcceptsObjectOrArrayForm) {
    struct Case {
        std::string body;
        Start expected;
    };
    const std::vector<Case> cases = {
        {R"({"address":"/run/user/1000/core.sock","sessionId":"0123"})", {"/run/user/1000/core.sock", "0123"}},
        {R"({"sessionId":"s","address":"a"})", {"a", "s"}},
        {R"(["a","s"])", {"a", "s"}},
        {" \t\r\n{ \"address\" : \"a\" ,\n\"sessionId\":\"s\" } \r\n\t ", {"a", "s"}},
        {"[ \"a\" , \"s\" ]\n", {"a", "s"}},
        {R"({"address":"","sessionId":""})", {"", ""}},
        // Values are taken as they come, with every escape JSON has.
        {R"({"address":"\"\\\/\b\f\n\r\t","sessionId":"\u0041\u00e9\u20AC\ud83d\ude00"})",
         {"\"\\/\b\f\n\r\t", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}},
        {R"({"address":"a\u0000b","sessionId":" s "})", {std::string("a\0b", 3), " s "}},
        {"{\"address\":\"caf\xC3\xA9\",\"sessionId\":\"s\"}", {"caf\xC3\xA9", "s"}},
        // Member names may be escaped too; they are compared after decoding.
        {R"({"addr\u0065ss":"a","\u0073essionId":"s"})", {"a", "s"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(start_of(c.body), c.expected) << c.body;
    }
}

// A body must hold both members once each, as strings, with nothing else before or after except
// JSON whitespace. Repeated members are refused even though many JSON readers would keep the last
// one.
TEST(StartParamsDecoding, RefusesEverythingElse) {
    // The entry ending in '\0' adds that byte with operator+, because a plain literal converted to
    // std::string would stop at the NUL and turn into a valid body.
    const std::vector<std::string> bodies = {
        "",
        " ",
        "{}",
        "[]",
        "null",
        R"("a")",
        R"({"address":"a"})",
        R"({"sessionId":"s"})",
        R"({"address":"a","sessionId":"s","extra":"x"})",
        R"({"address":"a","sessionId":"s","address":"b"})",
        R"({"address":"a","address":"b"})",
        R"({"Address":"a","sessionId":"s"})",
        R"({"address":"a","sessionid":"s"})",
        R"({"address":1,"sessionId":"s"})",
        R"({"address":"a","sessionId":null})",
        R"({"address":"a","sessionId":true})",
        R"({"address":["a"],"sessionId":"s"})",
        R"({"address":{"a":"b"},"sessionId":"s"})",
        R"(["a"])",
        R"(["a","s","x"])",
        R"(["a",1])",
        R"([["a","s"]])",
        R"([{"address":"a","sessionId":"s"}])",
        R"({"address":"a","sessionId":"s"}x)",
        R"({"address":"a","sessionId":"s"}{})",
        R"(["a","s"],)",
        R"({"address":"a","sessionId":"s",})",
        R"(["a","s",])",
        "{\"address\":\"a\",\"sessionId\":\"s\"}\f",
        "{\"address\":\"a\",\"sessionId\":\"s\"}\v",
        std::string(R"({"address":"a","sessionId":"s"})") + '\0',
        "\xEF\xBB\xBF{\"address\":\"a\",\"sessionId\":\"s\"}",
        R"({'address':'a','sessionId':'s'})",
        R"({address:"a",sessionId:"s"})",
        R"(/*c*/{"address":"a","sessionId":"s"})",
        R"({"address":"a",/*c*/"sessionId":"s"})",
        R"({"address":"a","sessionId":"s"}//c)",
        // Strings must be valid UTF-8 and escapes must form characters.
        "{\"address\":\"\xFF\",\"sessionId\":\"s\"}",
        "{\"address\":\"\xC3\",\"sessionId\":\"s\"}",
        "{\"address\":\"\xED\xA0\x80\",\"sessionId\":\"s\"}",
        "{\"addr\xFF\":\"a\",\"sessionId\":\"s\"}",
        R"({"address":"\ud800","sessionId":"s"})",
        R"({"address":"\udc00","sessionId":"s"})",
        R"({"address":"\ud800\u0041","sessionId":"s"})",
        R"({"address":"\x41","sessionId":"s"})",
        R"({"address":"\u12","sessionId":"s"})",
        R"({"address":"\U0041","sessionId":"s"})",
        "{\"address\":\"line\nbreak\",\"sessionId\":\"s\"}",
        "{\"address\":\"tab\there\",\"sessionId\":\"s\"}",
        R"({"address":"a","sessionId":"s")",
        R"({"address":"a","sessionId":"s)",
    };
    for (const auto& body : bodies) {
        // PrintToString escapes control and invalid bytes, so a failing body can be told apart in
        // the output.
        EXPECT_EQ(start_of(body), std::nullopt) << ::testing::PrintToString(body);
    }
}

// Stop takes a single session id, as {"sessionId":"s"} or ["s"]. An address that start would
// require is an extra member here and gets the body refused.
TEST(StopParamsDecoding, OneSessionIdMember) {
    struct Case {
        std::string body;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {R"({"sessionId":"0123456789abcdef0123456789abcdef"})", "0123456789abcdef0123456789abcdef"},
        {R"(["s"])", "s"},
        {" [ \"s\" ] ", "s"},
        {R"({"sessionId":"a\nb"})", "a\nb"},
        {R"({})", std::nullopt},
        {R"([])", std::nullopt},
        {R"(["s","t"])", std::nullopt},
        {R"({"sessionId":"s","sessionId":"s"})", std::nullopt},
        {R"({"sessionId":"s","address":"a"})", std::nullopt},
        {R"({"address":"a"})", std::nullopt},
        {R"({"sessionId":42})", std::nullopt},
        {R"("s")", std::nullopt},
        {R"({"sessionId":"s"} [])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto params = decode_stop_params(c.body);
        // The assertion on has_value must come before the comparison: it ends the test on a
        // mismatch, so *c.expected is read only when it holds a value.
        ASSERT_EQ(params.has_value(), c.expected.has_value()) << c.body;
        if (params) {
            EXPECT_EQ(params->session_id, *c.expected) << c.body;
        }
    }
}

// The first body is 12 + 4000 + 18 = 4030 bytes, which stays below the 4096 byte limit that the
// routes enforce.
TEST(StartParamsDecoding, LongValuesUpToTheBodyLimit) {
    const std::string address(4000, 'a');
    const std::string body = R"({"address":")" + address + R"(","sessionId":"s"})";
    EXPECT_EQ(start_of(body), (Start{address, "s"}));
    // Escapes that split a long string into parts still give one value.
    std::string escaped;
    std::string expected;
    // Each round adds four characters of JSON, a, b, backslash and n, which decode to three bytes.
    // After 600 rounds 2400 characters must come back as one string of 1800 bytes.
    for (int i = 0; i < 600; ++i) {
        escaped += "ab\\n";
        expected += "ab\n";
    }
    EXPECT_EQ(start_of(R"([")" + escaped + R"(","s"])"), (Start{expected, "s"}));
}

} // namespace
} // namespace vantrel
