// The strict decoder of the start and stop bodies: what it accepts is JSON of the record's
// shape with the same values, and any record written as JSON, in object or array form, reads
// back unchanged.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "service/hub/request_decoding.hpp"

namespace json = boost::json;

namespace {

// The members of a decoded record as the general JSON parser sees the same text.
bool agrees(std::string_view body, std::initializer_list<std::pair<const char*, const std::string*>> members) {
    json::error_code ec;
    json::value value = json::parse(body, ec);
    if (ec) {
        return false;
    }
    if (value.is_object()) {
        const json::object& object = value.as_object();
        if (object.size() != members.size()) {
            return false;
        }
        for (const auto& [name, expected] : members) {
            const json::value* member = object.if_contains(name);
            if (member == nullptr || !member->is_string() || member->as_string() != *expected) {
                return false;
            }
        }
        return true;
    }
    if (value.is_array()) {
        const json::array& array = value.as_array();
        if (array.size() != members.size()) {
            return false;
        }
        std::size_t i = 0;
        for (const auto& member : members) {
            if (!array[i].is_string() || array[i].as_string() != *member.second) {
                return false;
            }
            ++i;
        }
        return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view body = vantrel::fuzz::as_text(data, size);

    if (auto start = vantrel::decode_start_params(body)) {
        FUZZ_CHECK(vantrel::is_utf8(start->address) && vantrel::is_utf8(start->session_id));
        FUZZ_CHECK(agrees(body, {{"address", &start->address}, {"sessionId", &start->session_id}}));
    }
    if (auto stop = vantrel::decode_stop_params(body)) {
        FUZZ_CHECK(vantrel::is_utf8(stop->session_id));
        FUZZ_CHECK(agrees(body, {{"sessionId", &stop->session_id}}));
    }

    // The input split in two becomes the values of a record written by a JSON writer.
    if (vantrel::is_utf8(body)) {
        std::size_t half = body.size() / 2;
        while (half > 0 && (static_cast<unsigned char>(body[half]) & 0xC0) == 0x80) {
            --half;
        }
        const std::string address(body.substr(0, half));
        const std::string session(body.substr(half));
        const std::string object = json::serialize(json::object{{"address", address}, {"sessionId", session}});
        const std::string array = " \n" + json::serialize(json::array{address, session}) + "\t\r ";
        for (const std::string& text : {object, array}) {
            auto decoded = vantrel::decode_start_params(text);
            FUZZ_CHECK(decoded && decoded->address == address && decoded->session_id == session);
        }
        auto stop = vantrel::decode_stop_params(json::serialize(json::object{{"sessionId", session}}));
        FUZZ_CHECK(stop && stop->session_id == session);
        FUZZ_CHECK(!vantrel::decode_start_params(object + "x"));
    }
    return 0;
}
