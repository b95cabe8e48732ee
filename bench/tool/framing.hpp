#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace vantrel::bench {

// One HTTP/1.1 response found at the start of a receive buffer.
struct FramedResponse {
    std::size_t size = 0;        // head and body, in bytes
    std::size_t body_offset = 0; // where the body begins
    int status = 0;
    bool closes = false; // the server said "connection: close"
};

// Finds the first complete response in `data`: nothing while more bytes are needed, an error
// when the bytes cannot be a response that these benchmarks expect (a status line and a
// Content-Length; neither peer uses chunked coding for these replies).
tl::expected<std::optional<FramedResponse>, std::string> frame_response(std::string_view data);

// The number of request heads ("\r\n\r\n"-terminated) that end in `chunk`, given the last
// three bytes seen before it in `tail`, which is updated. For bodiless requests only.
std::size_t count_request_ends(std::string_view chunk, std::string& tail);

} // namespace vantrel::bench
