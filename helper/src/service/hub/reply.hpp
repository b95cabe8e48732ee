#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vantrel {

// One complete HTTP reply of the API; its body string is written once and moved, never copied.
using Reply = boost::beast::http::response<boost::beast::http::string_body>;

} // namespace vantrel
