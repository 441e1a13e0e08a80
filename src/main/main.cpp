#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/entry.hpp"
#include "platform/stdio.hpp"

int main(int argc, char** argv) {
    int status = pelorin::main::run(pelorin::platform::commandLine(argc, argv));
    // The loops are not waited for: the process ends here.
    std::fflush(nullptr);
    std::_Exit(status);
}
