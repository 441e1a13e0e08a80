#include "platform/win_util.hpp"  // windows.h first: shellapi.h needs it

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/stdio.hpp"

namespace pelorin::platform {

std::vector<std::string> commandLine(int argc, char** argv) {
    int n = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wargv) return {argv, argv + argc};
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) args.push_back(win::narrow(wargv[i]));
    LocalFree(wargv);
    return args;
}

bool binaryStdin() { return _setmode(_fileno(stdin), _O_BINARY) != -1; }

}  // namespace pelorin::platform
