// The JSON reply writer: every reply record, whatever its strings hold, parses back to the
// same record, with its members in declared order and absent optional members left out.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "service/hub/responses.hpp"

namespace json = boost::json;

namespace {

// The object's member names in the order the text has them.
std::vector<std::string> member_names(const json::object& object) {
    std::vector<std::string> names;
    // A Boost.JSON object iterates in insertion order, and the parser inserts members as it reads
    // them, so this order is that of the text.
    for (const auto& member : object) {
        names.emplace_back(member.key());
    }
    return names;
}

// Parses through the error_code overload, so bad JSON, including extra text after the value, fails
// a check instead of throwing. The object is returned as a copy because `value` ends with the
// function.
json::object parsed_object(const std::string& text) {
    json::error_code ec;
    json::value value = json::parse(text, ec);
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(value.is_object());
    return value.as_object();
}

// Fuzz bytes as a string the API could carry: the records hold UTF-8 text.
std::string text(FuzzedDataProvider& input) { return vantrel::lossy_utf8(input.ConsumeRandomLengthString(256)); }

// A header that is absent reads as an empty string and so fails its comparison. The content length
// is in bytes, not characters: a two-byte UTF-8 letter counts as two.
void check_reply(const vantrel::Reply& reply, const std::string& body, unsigned status) {
    FUZZ_CHECK(reply.result_int() == status);
    FUZZ_CHECK(reply.body() == body);
    FUZZ_CHECK(reply["content-type"] == "application/json");
    FUZZ_CHECK(reply["content-length"] == std::to_string(body.size()));
}

} // namespace

// Turns the input into a status, a kind of record and its fields, writes the record as JSON,
// compares the parsed text with the record, and then expects the same text as the reply's body.
// The provider yields the lowest value once its data runs out, so even an empty input is a full
// case: status 200 and an ErrorReply without details.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // The statuses the API sends JSON with.
    static constexpr unsigned STATUSES[] = {200, 400, 403, 404, 405, 409, 411, 413, 500};
    const unsigned status = input.PickValueInArray(STATUSES);
    switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0: {
        // Braced initialisers are evaluated left to right, so the code is always drawn before the
        // message and a saved input replays the same way.
        vantrel::ErrorReply record{text(input), text(input), std::nullopt};
        if (input.ConsumeBool()) {
            record.details = vantrel::ErrorDetails{input.ConsumeIntegral<std::int32_t>()};
        }
        const std::string body = vantrel::to_json(record);
        const json::object object = parsed_object(body);
        // at() and the as_ accessors throw on a missing member or another kind of value. Nothing
        // here catches that, so it ends the run just as a failed check does.
        FUZZ_CHECK(object.at("code").as_string() == record.code);
        FUZZ_CHECK(object.at("message").as_string() == record.message);
        if (record.details) {
            // The extra parentheses keep the commas inside the braces from splitting the macro's
            // argument. Comparing whole vectors also rules out additional members.
            FUZZ_CHECK((member_names(object) == std::vector<std::string>{"code", "message", "details"}));
            const json::object& details = object.at("details").as_object();
            FUZZ_CHECK(details.size() == 1 && details.at("osError").as_int64() == record.details->os_error);
        } else {
            FUZZ_CHECK((member_names(object) == std::vector<std::string>{"code", "message"}));
        }
        check_reply(vantrel::json_response(record, status), body, status);
        // error_response takes no details, so it can be compared only for records without them,
        // where it must give the same reply as json_response.
        if (!record.details) {
            check_reply(vantrel::error_response(record.code, record.message, status), body, status);
        }
        break;
    }
    case 1: {
        vantrel::StartReply record{text(input), input.ConsumeIntegral<std::uint32_t>()};
        const std::string body = vantrel::to_json(record);
        const json::object object = parsed_object(body);
        FUZZ_CHECK((member_names(object) == std::vector<std::string>{"sessionId", "pid"}));
        FUZZ_CHECK(object.at("sessionId").as_string() == record.session_id);
        // The parser stores a number that fits as a signed 64-bit integer, as the largest pid
        // here, 4294967295, does. to_number converts it and throws if the value would change.
        FUZZ_CHECK(object.at("pid").to_number<std::uint64_t>() == record.pid);
        check_reply(vantrel::json_response(record, status), body, status);
        break;
    }
    default: {
        vantrel::StopReply record{text(input), input.ConsumeBool(), std::nullopt};
        if (input.ConsumeBool()) {
            // The text may be empty, and an empty reason is still present: the member must then be
            // written as "", and only nullopt leaves it out. It is drawn whatever `stopped` holds,
            // so all four combinations occur.
            record.reason = text(input);
        }
        const std::string body = vantrel::to_json(record);
        const json::object object = parsed_object(body);
        FUZZ_CHECK(object.at("sessionId").as_string() == record.session_id);
        FUZZ_CHECK(object.at("stopped").as_bool() == record.stopped);
        if (record.reason) {
            FUZZ_CHECK((member_names(object) == std::vector<std::string>{"sessionId", "stopped", "reason"}));
            FUZZ_CHECK(object.at("reason").as_string() == *record.reason);
        } else {
            FUZZ_CHECK((member_names(object) == std::vector<std::string>{"sessionId", "stopped"}));
        }
        check_reply(vantrel::json_response(record, status), body, status);
    }
    }
    return 0;
}
