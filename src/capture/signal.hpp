#pragma once
// A one-shot broadcast: raising it wakes every waiter at once, and it stays raised for good.
// Copies share the same state.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace pelorin::capture {

class Signal {
public:
    Signal() : s_(std::make_shared<State>()) {}

    void raise() const {
        if (!s_->source.request_stop()) return;
        std::lock_guard lock(s_->mu);
        s_->cv.notify_all();
    }
    bool raised() const { return s_->source.stop_requested(); }
    // Stops when the signal is raised: for stop callbacks and for waits that take a token.
    std::stop_token token() const { return s_->source.get_token(); }

    // Waits until the signal is raised, the time has passed or `also` stops; true when raised.
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> d, std::stop_token also = {}) const {
        std::unique_lock lock(s_->mu);
        s_->cv.wait_for(lock, also, d, [&] { return s_->source.stop_requested(); });
        return raised();
    }
    void wait() const {
        std::unique_lock lock(s_->mu);
        s_->cv.wait(lock, [&] { return s_->source.stop_requested(); });
    }

private:
    struct State {
        std::stop_source source;
        std::mutex mu;
        std::condition_variable_any cv;
    };
    std::shared_ptr<State> s_;
};

}  // namespace pelorin::capture
