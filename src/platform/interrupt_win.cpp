#include <mutex>

#include "platform/interrupt.hpp"
#include "platform/win_util.hpp"

namespace pelorin::platform {
namespace {

std::function<void()>* handlerFn = nullptr;
std::once_flag once;

BOOL WINAPI consoleHandler(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
    std::call_once(once, [] {
        if (handlerFn) (*handlerFn)();
    });
    return TRUE;
}

}  // namespace

void onInterrupt(std::function<void()> handler) {
    handlerFn = new std::function<void()>(std::move(handler));
    SetConsoleCtrlHandler(consoleHandler, TRUE);
}

}  // namespace pelorin::platform
