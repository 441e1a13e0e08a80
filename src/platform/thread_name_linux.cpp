#include <pthread.h>

#include <string>

#include "platform/thread_name.hpp"

namespace pelorin::platform {

void nameThisThread(std::string_view name) {
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace pelorin::platform
