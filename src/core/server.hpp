#pragma once
// The local web interface: the listening socket, guards, routes and the page.
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pelorin::core {

// The program's icon (PNG), built in.
std::span<const unsigned char> iconFile();

// A bound and listening TCP socket with the event loop it belongs to (defined with the server).
struct BoundSocket;

// A TCP socket bound and listening but not yet served, and the settings the server uses with it.
// Connections that arrive before serving starts wait in the socket's queue.
struct Listener {
    std::shared_ptr<BoundSocket> socket;
    int port = 0;
    // The whole time a client has for one request, headers and body together, counted from the
    // moment the server starts reading it (an idle kept-alive connection is closed after it too).
    std::chrono::milliseconds readTimeout{10000};
    std::chrono::milliseconds quitDelay{300};
};

// Binds host:port as the only listener on that address (port 0: any free port).
base::Result<Listener> listenOn(const std::string& host, int port);

// The Host check: "127.0.0.1:47321" exactly, or anything starting "localhost:47321".
bool hostAllowed(std::string_view host);

// A JSON answer's body: the JSON text made safe for HTML, and a line feed.
std::string jsonBody(const std::string& dumped);

// The page with the text table and the current language put in, its script and style tags
// carrying nonce (pageHTML(): a fresh one).
std::string pageHTML();
std::string pageHTML(std::string_view nonce);
// A fresh random nonce for one answer of the page (Base64, 24 characters).
std::string pageNonce();
// The Content-Security-Policy of the page sent with nonce: its own script and style, pictures from
// itself and blob: addresses, videos and requests to itself, nothing else.
std::string pageCSP(std::string_view nonce);

// The answer page of the Google sign-in.
std::string oauthPage(bool ok, const std::string& message);

// Text with &, ', <, > and " written as HTML entities.
std::string htmlEscape(std::string_view s);

// The first value of key in a query string ("a=1&b=2"): everything after the key's first "=",
// percent-decoded with "+" as a blank; "" when the key is missing.
std::string queryValue(std::string_view query, std::string_view key);

}  // namespace pelorin::core
