#include "json_text.hpp"

#include <boost/json/serialize.hpp>

#include "base/utf8.hpp"

namespace vantrel::ctl {

namespace {

namespace json = boost::json;

json::value valid_utf8(const json::value& value) {
    switch (value.kind()) {
    case json::kind::string: return json::value(lossy_utf8(value.get_string()));
    case json::kind::array: {
        json::array out;
        out.reserve(value.get_array().size());
        for (const json::value& element : value.get_array()) {
            out.push_back(valid_utf8(element));
        }
        return out;
    }
    case json::kind::object: {
        json::object out;
        out.reserve(value.get_object().size());
        for (const auto& member : value.get_object()) {
            // Two names that differ only in their invalid bytes become one; the later value wins,
            // as a JSON reader would take it.
            out[lossy_utf8(member.key())] = valid_utf8(member.value());
        }
        return out;
    }
    default: return value;
    }
}

} // namespace

std::string json_text(const boost::json::value& value) { return json::serialize(valid_utf8(value)); }

} // namespace vantrel::ctl
