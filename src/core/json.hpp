#pragma once
// JSON text as the program writes it for browsers and its own files.
#include <string>

namespace pelorin::core {

// JSON text made safe inside an HTML page: <, > and & (which only occur inside JSON strings) are
// written as \u003c, \u003e and \u0026, so that no text can end a script block of the page.
inline std::string jsonForHTML(const std::string& json) {
    std::string out;
    out.reserve(json.size() + 16);
    for (char c : json) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace pelorin::core
