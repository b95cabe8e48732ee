/*
 * Checks the parsing of what a ping request carries: the decoding of form components, the query
 * that must hold one digest, and the media type of the body. Each test is a table of inputs and
 * exact results, with refused inputs beside accepted ones. The query test builds on the first,
 * since names and values are expected in decoded form.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/hub/media_type.hpp"
#include "service/hub/ping_query.hpp"

namespace vantrel {
namespace {

TEST(FormDecoding, PlusPercentAndInvalidBytes) {
    struct Case {
        std::string encoded;
        std::string expected;
    };
    // Decoding resumes right after a "%" that stays, so "%%41" gives "%A". Invalid UTF-8 is
    // replaced per sequence and not per byte: the cut-off pair E2 82 becomes a single U+FFFD, and
    // the "b" after it survives.
    const std::vector<Case> cases = {
        {"abc", "abc"},
        {"a+b", "a b"},
        {"%2B", "+"},
        {"%41%62", "Ab"},
        {"%7e%7E", "~~"},
        {"%20", " "},
        {"%00", std::string("\0", 1)},
        // A "%" without two hex digits after it stays.
        {"%", "%"},
        {"a%", "a%"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"%4g", "%4g"},
        {"%%41", "%A"},
        {"100%", "100%"},
        {"%C3%A9", "\xC3\xA9"},
        {"\xC3\xA9", "\xC3\xA9"},
        // Decoded bytes that are not UTF-8 become U+FFFD, one per invalid sequence.
        {"%FF", "\xEF\xBF\xBD"},
        {"a%E2%82b", "a\xEF\xBF\xBD"
                     "b"},
        {"%C3", "\xEF\xBF\xBD"},
        {"%e9t%e9", "\xEF\xBF\xBDt\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_form_component(c.encoded), c.expected) << c.encoded;
    }
}

TEST(PingQuery, DecodesExactlyOneDigest) {
    struct Case {
        std::string query;
        std::optional<std::string> digest;
    };
    const std::string digest(64, 'a');
    // Empty pieces between "&" are skipped, and a piece is split at its first "=", so "x=y" is a
    // whole value. Names are decoded before they are compared, which makes "core%53ha256" match,
    // but case counts. A repeated or unknown name refuses the whole query. The value is not
    // checked for being a digest: even an empty one is accepted.
    const std::vector<Case> cases = {
        {"coreSha256=" + digest, digest},
        {"&&coreSha256=" + digest + "&", digest},
        {"coreSha256=a+b", "a b"},
        {"coreSha256=%20padded%20", " padded "},
        {"coreSha256=x=y", "x=y"},
        {"coreSha256=", ""},
        {"coreSha256", ""},
        {"core%53ha256=v", "v"},
        {"coreSha256=%FF", "\xEF\xBF\xBD"},
        {"", std::nullopt},
        {"&", std::nullopt},
        {"coreSha256=a&coreSha256=a", std::nullopt},
        {"coreSha256=a&extra=1", std::nullopt},
        {"extra=1&coreSha256=a", std::nullopt},
        {"coresha256=a", std::nullopt},
        {"coreSha256 =a", std::nullopt},
        {"=a", std::nullopt},
        {"coreSha256=a&coreSha256", std::nullopt},
    };
    for (const auto& c : cases) {
        auto params = decode_ping_query(c.query);
        // Has to be fatal: past this point a present result guarantees that the expected digest is
        // present too.
        ASSERT_EQ(params.has_value(), c.digest.has_value()) << c.query;
        if (params) {
            EXPECT_EQ(params->core_sha256, *c.digest) << c.query;
        }
    }
}

TEST(MediaType, OnlyApplicationJsonWithOptionalParameters) {
    struct Case {
        std::string value;
        bool expected;
    };
    // Type and subtype ignore case, and blanks are allowed around the semicolon but not before the
    // slash. A parameter needs both a name and a value. Inside quotes a semicolon or an escaped
    // quote belongs to the value, so q="a;b\"c" is one parameter, while a missing closing quote
    // refuses the whole value.
    const std::vector<Case> cases = {
        {"application/json", true},
        {"Application/JSON", true},
        {"APPLICATION/Json", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=UTF-8", true},
        {"application/json ; charset=\"utf-8\"", true},
        {"application/json; charset=utf-8; q=\"a;b\\\"c\"", true},
        {"text/plain", false},
        {"text/json", false},
        {"application/xml", false},
        {"application/jsonp", false},
        {"application/problem+json", false},
        {"application/*", false},
        {"*/*", false},
        {"application", false},
        {"application/", false},
        {"/json", false},
        {"", false},
        {"application /json", false},
        {"application/json charset=utf-8", false},
        {"application/json; charset", false},
        {"application/json; charset=", false},
        {"application/json; =utf-8", false},
        {"application/json; charset=\"utf-8", false},
        {"application/json, text/plain", false},
        {"application/json; charset=utf\xC3\xA9", false},
        {"application/json\x7f", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_json_media_type(c.value), c.expected) << ::testing::PrintToString(c.value);
    }
}

} // namespace
} // namespace vantrel
