/*
 * Runs the helper: the process is prepared first, then the arguments after the program name go to
 * helper_main, and the resulting status decides the exit code, 0 on success or 1 after a report on
 * standard error.
 */
#include <exception>

#include "entry.hpp"
#include "service/linux/unexpected_exception.hpp"

int main(int argc, char** argv) {
    // Comes first so that no descriptor opened later can land on 0 to 2.
    vantrel::prepare_process();
    vantrel::Status result;
    try {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) {
            args.emplace_back(argv[i]);
        }
        result = vantrel::helper_main(args);
    } catch (...) {
        // Whatever slipped through still ends in the report, never in std::terminate.
        result = vantrel::fail(vantrel::ErrorChain("the helper ended with an unexpected exception",
                                                   {vantrel::exception_text(std::current_exception())}));
    }
    if (!result) {
        vantrel::report_error(result.error());
        return 1;
    }
    return 0;
}
