/*
 * Builds HTTP/1.1 request text by plain concatenation, without escaping or checking the arguments.
 */
#include "http_request.hpp"

#include <string>

namespace vantrel::testing {

std::string get_request(std::string_view target, std::string_view extra_headers) {
    std::string request = "GET ";
    request += target;
    request += " HTTP/1.1\r\nHost: localhost\r\n";
    // Each extra line must bring its own CRLF, because the next one appended is the blank line
    // ending the headers.
    request += extra_headers;
    request += "\r\n";
    return request;
}

std::string post_request(std::string_view target, std::string_view body) {
    std::string request = "POST ";
    request += target;
    request += " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: ";
    request += std::to_string(body.size());
    request += "\r\n\r\n";
    request += body;
    return request;
}

} // namespace vantrel::testing
