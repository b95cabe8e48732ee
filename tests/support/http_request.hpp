#pragma once

#include <string>
#include <string_view>

// The requests the tests and the bench send to the helper, built in one place. Plain functions
// of the standard library, so the bench's own build can compile this file alone.
namespace vantrel::testing {

// "GET {target} HTTP/1.1" with a local Host header and the given extra header lines.
std::string get_request(std::string_view target, std::string_view extra_headers = "");
// A POST with a body, its Content-Length and a JSON Content-Type.
std::string post_request(std::string_view target, std::string_view body);

} // namespace vantrel::testing
