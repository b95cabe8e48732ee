#include "entry.hpp"

int main(int argc, char** argv) {
    vantrel::prepare_process();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    auto result = vantrel::helper_main(args);
    if (!result) {
        vantrel::report_error(result.error());
        return 1;
    }
    return 0;
}
