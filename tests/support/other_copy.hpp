#pragma once
// Stands in for another running copy of the program: answers /api/state with a fixed body, counts
// well-formed quit requests and stops listening 300 ms after one, as the program does. A slow copy
// trickles the chosen answer's body, one byte a second.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/net.hpp"

namespace pelorin::test {

// Serves svr on its bound socket on a thread and returns once it accepts connections.
inline std::thread serveBound(httplib::Server& svr) {
    std::thread t([&svr] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return t;
}

// Sends body one byte a second (no Content-Length), until done or the server stops.
inline void trickle(httplib::Response& res, std::string body) {
    res.set_chunked_content_provider("application/json", [body = std::move(body)](std::size_t offset,
                                                                                   httplib::DataSink& sink) {
        if (offset >= body.size()) {
            sink.done();
            return true;
        }
        if (!sink.write(body.data() + offset, 1)) return false;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return true;
    });
}

class OtherCopy {
public:
    enum class Slow { None, State, Quit };

    // port 0: any free port.
    explicit OtherCopy(std::string stateBody, int port = 0, Slow slow = Slow::None) {
        svr.Get("/api/state", [body = std::move(stateBody), slow](const httplib::Request&, httplib::Response& res) {
            if (slow == Slow::State) trickle(res, body);
            else res.set_content(body, "application/json");
        });
        svr.Post("/api/quit", [this, slow](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("X-PL") == "1" && req.body == "{}" &&
                req.get_header_value("Content-Type") == "application/json")
                ++quits;
            if (slow == Slow::Quit) {
                trickle(res, "{\"ok\":true}\n");
                return;
            }
            res.set_content("{\"ok\":true}\n", "application/json");
            quitter = std::thread([this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                stop();
            });
        });
        svr.set_socket_options([](socket_t s) { platform::exclusiveAddress(static_cast<std::uintptr_t>(s)); });
        if (port == 0) {
            this->port = svr.bind_to_any_port("127.0.0.1");
        } else {
            this->port = svr.bind_to_port("127.0.0.1", port) ? port : -1;
        }
        if (this->port > 0) thread = serveBound(svr);
    }
    ~OtherCopy() {
        if (quitter.joinable()) quitter.join();
        stop();
        if (thread.joinable()) thread.join();
    }
    // httplib asserts when a server is stopped twice.
    void stop() {
        if (!stopped.exchange(true)) svr.stop();
    }
    bool bound() const { return port > 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

    httplib::Server svr;
    std::thread thread, quitter;
    int port = 0;
    std::atomic<int> quits{0};
    std::atomic<bool> stopped{false};
};

}  // namespace pelorin::test
