/*
 * Turns a JSON request body into a start or stop record by feeding the parser's events straight
 * into a fixed row of string slots, without building a JSON tree. The handler follows the outer
 * shape and the current slot and stops the parse at the first event that does not fit.
 * decode_record then requires that the whole body was consumed and every slot filled, and the
 * public functions move the strings out by their index in the name tables.
 */
#include "service/hub/request_decoding.hpp"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <string>

namespace vantrel {

namespace {

namespace json = boost::json;
using json::error_code;

// Collects the string members of a flat record from the parser's events; everything that
// does not fit the record's shape stops the parse.
template <std::size_t N>
class RecordHandler {
public:
    // The parser reads these four limits from its handler and fails by itself when an object,
    // array, key or string exceeds them.
    static constexpr std::size_t max_object_size = N;
    static constexpr std::size_t max_array_size = N;
    static constexpr std::size_t max_key_size = 64;
    static constexpr std::size_t max_string_size = 4096;

    explicit RecordHandler(const std::array<std::string_view, N>& names) : names_(names) {}

    std::array<std::optional<std::string>, N>& values() { return values_; }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code& ec) { return open(Shape::Object, ec); }
    bool on_object_end(std::size_t, error_code& ec) { return close(ec); }
    bool on_array_begin(error_code& ec) { return open(Shape::Array, ec); }
    // A short array is refused here: with N = 2, one element gives a count of 1.
    bool on_array_end(std::size_t count, error_code& ec) { return count == N ? close(ec) : refuse(ec); }

    // The parser may deliver a key in pieces; they gather in key_ until on_key brings the last
    // one.
    bool on_key_part(json::string_view part, std::size_t, error_code&) {
        key_.append(part.data(), part.size());
        return true;
    }
    bool on_key(json::string_view part, std::size_t, error_code& ec) {
        key_.append(part.data(), part.size());
        for (std::size_t i = 0; i < N; ++i) {
            // A slot that is already filled does not match, so a repeated member is refused just
            // like an unknown one.
            if (key_ == names_[i] && !values_[i]) {
                slot_ = i;
                key_.clear();
                return true;
            }
        }
        return refuse(ec);
    }

    bool on_string_part(json::string_view part, std::size_t, error_code& ec) {
        if (!value_expected()) {
            return refuse(ec);
        }
        text_.append(part.data(), part.size());
        return true;
    }
    bool on_string(json::string_view part, std::size_t, error_code& ec) {
        if (!value_expected()) {
            return refuse(ec);
        }
        text_.append(part.data(), part.size());
        // In an array the position picks the slot, while in an object on_key has already set it.
        if (shape_ == Shape::Array) {
            slot_ = elements_++;
        }
        values_[slot_] = std::move(text_);
        // A moved-from string has no guaranteed content, so it is cleared before the next value is
        // appended.
        text_.clear();
        return true;
    }

    // Record values are strings only, so numbers, booleans and null stop the parse.
    bool on_number_part(json::string_view, error_code& ec) { return refuse(ec); }
    bool on_int64(std::int64_t, json::string_view, error_code& ec) { return refuse(ec); }
    bool on_uint64(std::uint64_t, json::string_view, error_code& ec) { return refuse(ec); }
    bool on_double(double, json::string_view, error_code& ec) { return refuse(ec); }
    bool on_bool(bool, error_code& ec) { return refuse(ec); }
    bool on_null(error_code& ec) { return refuse(ec); }
    bool on_comment_part(json::string_view, error_code& ec) { return refuse(ec); }
    bool on_comment(json::string_view, error_code& ec) { return refuse(ec); }

private:
    // None means that no container has opened yet, and Closed that the outer one has ended. Since
    // open() accepts only None, a nested object or array is refused.
    enum class Shape { None, Object, Array, Closed };

    bool value_expected() const { return shape_ == Shape::Object || (shape_ == Shape::Array && elements_ < N); }

    bool open(Shape shape, error_code& ec) {
        if (shape_ != Shape::None) {
            return refuse(ec);
        }
        shape_ = shape;
        return true;
    }
    bool close(error_code&) {
        shape_ = Shape::Closed;
        return true;
    }
    // The parser stops on a false return and reports `ec`, so the two always have to be set
    // together.
    static bool refuse(error_code& ec) {
        ec = json::error::syntax;
        return false;
    }

    // Only a reference is kept, so the name table must outlive the handler.
    const std::array<std::string_view, N>& names_;
    std::array<std::optional<std::string>, N> values_;
    Shape shape_ = Shape::None;
    std::size_t slot_ = 0;
    std::size_t elements_ = 0;
    std::string key_;
    std::string text_;
};

template <std::size_t N>
std::optional<std::array<std::string, N>> decode_record(std::string_view body,
                                                        const std::array<std::string_view, N>& names) {
    json::basic_parser<RecordHandler<N>> parser(json::parse_options{}, names);
    error_code ec;
    // The `false` says that no more input follows, so a truncated body is an error. write_some
    // does not fail on text after the first value, which is why the consumed count is compared
    // with the body size.
    std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    if (ec || used != body.size() || !parser.done()) {
        return std::nullopt;
    }
    std::array<std::string, N> record;
    for (std::size_t i = 0; i < N; ++i) {
        auto& value = parser.handler().values()[i];
        // An object that lacks a member parses without error and is caught here, for example a
        // start body with only "address".
        if (!value) {
            return std::nullopt;
        }
        record[i] = std::move(*value);
    }
    return record;
}

// The order is part of the format: an index here is the slot, the position in the array form, and
// the index that the decode functions below read.
constexpr std::array<std::string_view, 2> START_MEMBERS{"address", "sessionId"};
constexpr std::array<std::string_view, 1> STOP_MEMBERS{"sessionId"};

} // namespace

std::optional<StartParams> decode_start_params(std::string_view body) {
    auto record = decode_record(body, START_MEMBERS);
    if (!record) {
        return std::nullopt;
    }
    return StartParams{std::move((*record)[0]), std::move((*record)[1])};
}

std::optional<StopParams> decode_stop_params(std::string_view body) {
    auto record = decode_record(body, STOP_MEMBERS);
    if (!record) {
        return std::nullopt;
    }
    return StopParams{std::move((*record)[0])};
}

} // namespace vantrel
