#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/interrupt.hpp"

namespace pelorin::platform {

void onInterrupt(std::function<void()> handler) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked here, so every thread started later inherits the mask and only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, handler = std::move(handler)] {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) handler();
    }).detach();
}

}  // namespace pelorin::platform
