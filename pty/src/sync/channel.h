// Bounded multi-producer channels for the engine's threads. A receiver sees "all senders gone" only
// after it has drained what they sent; dropping the receiver drops what is queued and fails later sends.
#pragma once

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vantor::sync {

using Clock = std::chrono::steady_clock;

enum class TrySendStatus { Ok, Full, Disconnected };
enum class RecvError { Timeout, Disconnected };

namespace detail {

// Wakes a thread that waits on several channels at once (selectReady).
struct Waker {
    std::mutex m;
    std::condition_variable cv;
    bool fired = false;

    void wake() {
        {
            std::lock_guard lk(m);
            fired = true;
        }
        cv.notify_all();
    }
};

template <class T>
struct ChannelState {
    explicit ChannelState(size_t cap) : capacity(cap) {}

    std::mutex m;
    std::condition_variable notEmpty;
    std::condition_variable notFull;
    std::deque<T> queue;
    const size_t capacity;
    size_t senders = 1;
    bool receiverAlive = true;
    std::vector<Waker*> wakers;

    void wakeSelectors() {
        for (Waker* w : wakers) w->wake();
    }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : st_(o.st_) {
        if (st_) {
            std::lock_guard lk(st_->m);
            ++st_->senders;
        }
    }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() { reset(); }

    // Drops this sender; the receiver sees the channel close once the last one is gone.
    void reset() {
        if (!st_) return;
        {
            std::lock_guard lk(st_->m);
            if (--st_->senders == 0) {
                st_->notEmpty.notify_all();
                st_->wakeSelectors();
            }
        }
        st_.reset();
    }

    explicit operator bool() const { return st_ != nullptr; }

    // Blocks while the channel is full. False when the receiver is gone (the value is dropped).
    bool send(T value) {
        if (!st_) return false;
        std::unique_lock lk(st_->m);
        st_->notFull.wait(lk, [&] { return !st_->receiverAlive || st_->queue.size() < st_->capacity; });
        if (!st_->receiverAlive) return false;
        st_->queue.push_back(std::move(value));
        st_->notEmpty.notify_one();
        st_->wakeSelectors();
        return true;
    }

    // Like send, but gives up at the deadline; `value` is moved from only on success.
    TrySendStatus sendUntil(T& value, Clock::time_point deadline) {
        if (!st_) return TrySendStatus::Disconnected;
        std::unique_lock lk(st_->m);
        if (!st_->notFull.wait_until(lk, deadline, [&] { return !st_->receiverAlive || st_->queue.size() < st_->capacity; }))
            return TrySendStatus::Full;
        if (!st_->receiverAlive) return TrySendStatus::Disconnected;
        st_->queue.push_back(std::move(value));
        st_->notEmpty.notify_one();
        st_->wakeSelectors();
        return TrySendStatus::Ok;
    }

    // Never blocks; `value` is moved from only on Ok.
    TrySendStatus trySend(T& value) {
        if (!st_) return TrySendStatus::Disconnected;
        std::lock_guard lk(st_->m);
        if (!st_->receiverAlive) return TrySendStatus::Disconnected;
        if (st_->queue.size() >= st_->capacity) return TrySendStatus::Full;
        st_->queue.push_back(std::move(value));
        st_->notEmpty.notify_one();
        st_->wakeSelectors();
        return TrySendStatus::Ok;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

    std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            reset();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~Receiver() { reset(); }

    // Closes the channel: queued values are dropped (outside the lock, since they may own senders of
    // this very channel) and blocked senders fail.
    void reset() {
        if (!st_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lk(st_->m);
            st_->receiverAlive = false;
            dropped.swap(st_->queue);
            st_->notFull.notify_all();
        }
        dropped.clear();
        st_.reset();
    }

    explicit operator bool() const { return st_ != nullptr; }

    // Blocks until a value arrives; nullopt once every sender is gone and the queue is drained.
    std::optional<T> recv() {
        if (!st_) return std::nullopt;
        std::unique_lock lk(st_->m);
        st_->notEmpty.wait(lk, [&] { return !st_->queue.empty() || st_->senders == 0; });
        if (st_->queue.empty()) return std::nullopt;
        return pop(lk);
    }

    std::expected<T, RecvError> recvUntil(Clock::time_point deadline) {
        if (!st_) return std::unexpected(RecvError::Disconnected);
        std::unique_lock lk(st_->m);
        bool ready = st_->notEmpty.wait_until(lk, deadline, [&] { return !st_->queue.empty() || st_->senders == 0; });
        if (!st_->queue.empty()) return pop(lk);
        return std::unexpected(ready ? RecvError::Disconnected : RecvError::Timeout);
    }

    std::expected<T, RecvError> tryRecv() {
        if (!st_) return std::unexpected(RecvError::Disconnected);
        std::unique_lock lk(st_->m);
        if (!st_->queue.empty()) return pop(lk);
        return std::unexpected(st_->senders == 0 ? RecvError::Disconnected : RecvError::Timeout);
    }

    // True when a receive would not block: a value is queued or every sender is gone.
    bool ready() const {
        if (!st_) return true;
        std::lock_guard lk(st_->m);
        return !st_->queue.empty() || st_->senders == 0;
    }

    size_t queued() const {
        if (!st_) return 0;
        std::lock_guard lk(st_->m);
        return st_->queue.size();
    }

    void addWaker(detail::Waker* w) {
        if (!st_) return;
        std::lock_guard lk(st_->m);
        st_->wakers.push_back(w);
    }
    void removeWaker(detail::Waker* w) {
        if (!st_) return;
        std::lock_guard lk(st_->m);
        std::erase(st_->wakers, w);
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

    // Releases the lock before waking a sender, so the woken sender doesn't block on it again at once.
    T pop(std::unique_lock<std::mutex>& lk) {
        T v = std::move(st_->queue.front());
        st_->queue.pop_front();
        lk.unlock();
        st_->notFull.notify_one();
        return v;
    }

    std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
    assert(capacity > 0);
    auto st = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

enum class Ready { First, Second, Timeout };

// Waits until either receiver is ready (a value queued or all its senders gone) or the deadline passes.
// When both are ready, the first is reported; the caller then takes from it with tryRecv.
template <class A, class B>
Ready selectReady(Receiver<A>& a, Receiver<B>& b, Clock::time_point deadline) {
    detail::Waker w;
    a.addWaker(&w);
    b.addWaker(&w);
    Ready result = Ready::Timeout;
    for (;;) {
        if (a.ready()) {
            result = Ready::First;
            break;
        }
        if (b.ready()) {
            result = Ready::Second;
            break;
        }
        std::unique_lock lk(w.m);
        if (!w.cv.wait_until(lk, deadline, [&] { return w.fired; })) break;
        w.fired = false;
    }
    a.removeWaker(&w);
    b.removeWaker(&w);
    return result;
}

}  // namespace vantor::sync
