#pragma once

#include "command_line.hpp"

namespace vantrel::ctl {

// `package-message NAME [VALUE...]`: prints one of the sentences the package's maintainer
// scripts say, in the administrator's language, each line after "vantrel: ". The scripts pass
// the values (paths, the Core as `running-core` names it); they go into the text by name,
// escaped for the terminal, never through a shell or a format string. 2 for an unknown NAME or
// the wrong number of values.
int package_message(const CommandLine& line);

} // namespace vantrel::ctl
