#pragma once
// A bounded queue between tasks: blocking send and receive, non-blocking trySend, close.
// Waiters are woken after the lock is let go, so a woken task does not block on it at once; a
// channel must therefore outlive every task that uses it (owners join their tasks first).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace pelorin::base {

template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : capacity_(capacity) {}

    // Waits while the queue is full; false when the channel is closed or the token stops.
    bool send(T value, std::stop_token stop = {}) {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, stop, [&] { return closed_ || q_.size() < capacity_; })) return false;
        if (closed_) return false;
        q_.push_back(std::move(value));
        lock.unlock();
        cv_.notify_all();
        return true;
    }

    // Never waits: false when the queue is full or closed.
    bool trySend(T value) {
        std::unique_lock lock(mu_);
        if (closed_ || q_.size() >= capacity_) return false;
        q_.push_back(std::move(value));
        lock.unlock();
        cv_.notify_all();
        return true;
    }

    // Waits for a value; empty when the channel is closed and drained, or the token stops.
    std::optional<T> receive(std::stop_token stop = {}) {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, stop, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        lock.unlock();
        cv_.notify_all();
        return v;
    }

    // As receive, giving up after the time.
    template <class Rep, class Period>
    std::optional<T> receiveFor(std::chrono::duration<Rep, Period> d, std::stop_token stop = {}) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, stop, d, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        lock.unlock();
        cv_.notify_all();
        return v;
    }

    std::optional<T> tryReceive() {
        std::unique_lock lock(mu_);
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        lock.unlock();
        cv_.notify_all();
        return v;
    }

    void close() {
        std::unique_lock lock(mu_);
        closed_ = true;
        lock.unlock();
        cv_.notify_all();
    }

    std::size_t size() const {
        std::lock_guard lock(mu_);
        return q_.size();
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<T> q_;
    bool closed_ = false;
};

}  // namespace pelorin::base
