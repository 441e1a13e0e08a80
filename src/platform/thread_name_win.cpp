#include <windows.h>

#include "platform/thread_name.hpp"
#include "platform/win_util.hpp"

namespace pelorin::platform {

void nameThisThread(std::string_view name) {
    // SetThreadDescription came with Windows 10 1607: looked up so that older systems still start.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set) set(GetCurrentThread(), win::wide(name).c_str());
}

}  // namespace pelorin::platform
