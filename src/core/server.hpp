#pragma once
// The local web interface: listener, guards, routes and the page.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace httplib {
class Server;
}

namespace pelorin::core {

// A bound TCP listener: an HTTP server whose socket is bound and listening but not yet served.
struct Listener {
    std::shared_ptr<httplib::Server> server;
    int port = 0;
    // Time allowed for a client to send its request headers (and any other read).
    std::chrono::seconds readTimeout{10};
    std::chrono::milliseconds quitDelay{300};
};

// Binds host:port as the only listener on that address (port 0: any free port).
base::Result<Listener> listenOn(const std::string& host, int port);

// The Host check: "127.0.0.1:47321" exactly, or anything starting "localhost:47321".
bool hostAllowed(std::string_view host);

// JSON headers and text: the value, <, > and & escaped, and a line feed.
std::string jsonBody(const std::string& dumped);

// The page with the text table and the current language put in.
std::string pageHTML();

// The answer page of the Google sign-in.
std::string oauthPage(bool ok, const std::string& message);

std::string htmlEscape(std::string_view s);

}  // namespace pelorin::core
