#include "platform/files.hpp"

namespace pelorin::platform {

OutFile::OutFile(OutFile&& o) noexcept : h_(o.h_) { o.h_ = -1; }
OutFile& OutFile::operator=(OutFile&& o) noexcept {
    if (this != &o) {
        close();
        h_ = o.h_;
        o.h_ = -1;
    }
    return *this;
}
OutFile::~OutFile() { close(); }

}  // namespace pelorin::platform
