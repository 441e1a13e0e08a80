#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/entry.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    int status = pelorin::main::run(args);
    // The loops are not waited for: the process ends here.
    std::fflush(nullptr);
    std::_Exit(status);
}
