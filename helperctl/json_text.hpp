#pragma once

#include <boost/json/value.hpp>
#include <string>

namespace vantrel::ctl {

// The one way vantrel-helperctl turns a value into JSON text. Its strings come from everywhere
// (pkexec's and sudo's messages in the locale's encoding, a Core's log lines, paths), while a JSON
// text must be UTF-8: every string and member name is written with each invalid sequence
// replaced by U+FFFD.
std::string json_text(const boost::json::value& value);

} // namespace vantrel::ctl
