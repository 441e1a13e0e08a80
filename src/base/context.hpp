#pragma once
// A cancellable context shared by the tasks of one operation (copies share the same state).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace pelorin::base {

class Context {
public:
    Context() : state_(std::make_shared<State>()) {}

    // Cancels the context; later calls have no effect.
    void cancel() const {
        if (!state_->source.request_stop()) return;
        std::lock_guard lock(state_->mu);
        state_->cv.notify_all();
    }
    bool cancelled() const { return state_->source.stop_requested(); }
    std::stop_token token() const { return state_->source.get_token(); }

    // Waits until the context is cancelled or the time has passed; true when cancelled.
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> d) const {
        std::unique_lock lock(state_->mu);
        return state_->cv.wait_for(lock, d, [&] { return state_->source.stop_requested(); });
    }
    void wait() const {
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return state_->source.stop_requested(); });
    }

private:
    struct State {
        std::stop_source source;
        std::mutex mu;
        std::condition_variable cv;
    };
    std::shared_ptr<State> state_;
};

// Runs a function when the context is cancelled (at once when it already is), for as long as it lives.
using OnCancel = std::stop_callback<std::function<void()>>;

}  // namespace pelorin::base
