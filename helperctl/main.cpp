// vantrel-helperctl: the command-line client of the helper's API on its Unix socket.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "commands.hpp"

int main(int argc, char** argv) {
    try {
        return vantrel::ctl::run_helperctl(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vantrel-helperctl: %s\n", error.what());
    } catch (...) {
        std::fputs("vantrel-helperctl: unexpected failure\n", stderr);
    }
    return 1;
}
