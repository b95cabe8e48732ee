// vantrel-helperctl: the command-line client of the helper's API on its Unix socket.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/translation.hpp"
#include "command_line.hpp"
#include "commands.hpp"

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> words(argv + 1, argv + argc);
        // Left in the C locale, the program says everything in English, as scripts expect.
        if (vantrel::ctl::speaks_to_people(vantrel::ctl::parse_command_line(words))) {
            vantrel::use_translations();
        }
        return vantrel::ctl::run_helperctl(words);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vantrel-helperctl: %s\n", error.what());
    } catch (...) {
        std::fputs("vantrel-helperctl: unexpected failure\n", stderr);
    }
    return 1;
}
