// One reply from one thread to another. A sender dropped without sending shows as an empty receive,
// which callers turn into their "dropped response" errors.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "sync/channel.h"

namespace vantor::sync {

namespace detail {
// One ReplySender and one ReplyReceiver share this state. senderAlive clears on send, reset or
// destruction, and receiverAlive clears on reset or destruction. value holds the reply until the
// receiver takes it.
template <class T>
struct OneshotState {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    bool senderAlive = true;
    bool receiverAlive = true;
};
}  // namespace detail

template <class T>
class ReplyReceiver;

template <class T>
class ReplySender {
public:
    ReplySender() = default;
    ReplySender(ReplySender&&) noexcept = default;
    // Resetting first releases any old state, so a receiver waiting on it wakes with no reply
    // instead of blocking forever.
    ReplySender& operator=(ReplySender&& o) noexcept {
        if (this != &o) {
            reset();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~ReplySender() { reset(); }

    // Delivers the reply; false when the receiver has gone away (the reply is dropped).
    bool send(T value) {
        if (!st_) return false;
        // Moving the state into a local spends this sender: a second send returns false and the
        // destructor does nothing. The local also keeps the state alive until the lock is
        // released.
        auto st = std::move(st_);
        std::lock_guard lk(st->m);
        st->senderAlive = false;
        // With the receiver gone the value is never stored. It is destroyed along with the
        // parameter after the lock is released.
        if (!st->receiverAlive) return false;
        st->value.emplace(std::move(value));
        st->cv.notify_all();
        return true;
    }

    // Marks the sender gone and wakes recv, which then returns nullopt unless a value was already
    // sent.
    void reset() {
        if (!st_) return;
        {
            std::lock_guard lk(st_->m);
            st_->senderAlive = false;
            st_->cv.notify_all();
        }
        st_.reset();
    }

private:
    template <class U>
    friend std::pair<ReplySender<U>, ReplyReceiver<U>> oneshot();
    explicit ReplySender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class ReplyReceiver {
public:
    ReplyReceiver() = default;
    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    ReplyReceiver& operator=(ReplyReceiver&& o) noexcept {
        if (this != &o) {
            reset();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~ReplyReceiver() { reset(); }

    // Blocks until the reply arrives; nullopt when the sender was dropped without one.
    std::optional<T> recv() {
        if (!st_) return std::nullopt;
        std::unique_lock lk(st_->m);
        // value is checked alongside senderAlive because send clears senderAlive too. A reply that
        // was sent is still delivered.
        st_->cv.wait(lk, [&] { return st_->value.has_value() || !st_->senderAlive; });
        return take(lk);
    }

    std::expected<T, RecvError> recvUntil(Clock::time_point deadline) {
        if (!st_) return std::unexpected(RecvError::Disconnected);
        std::unique_lock lk(st_->m);
        // wait_until with a predicate returns false only when the deadline passes with no value
        // and the sender still alive.
        if (!st_->cv.wait_until(lk, deadline, [&] { return st_->value.has_value() || !st_->senderAlive; }))
            return std::unexpected(RecvError::Timeout);
        auto v = take(lk);
        // An empty take means the sender went away without sending.
        if (!v) return std::unexpected(RecvError::Disconnected);
        return std::move(*v);
    }

    // The pending reply is swapped out under the lock and destroyed at return, outside the lock. A
    // later send sees receiverAlive false and fails.
    void reset() {
        if (!st_) return;
        std::optional<T> dropped;
        {
            std::lock_guard lk(st_->m);
            st_->receiverAlive = false;
            dropped.swap(st_->value);
        }
        st_.reset();
    }

private:
    template <class U>
    friend std::pair<ReplySender<U>, ReplyReceiver<U>> oneshot();
    explicit ReplyReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}

    // The caller must hold the lock. Swapping leaves value empty, so a second recv returns nullopt
    // at once, because senderAlive is already false.
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        std::optional<T> v;
        v.swap(st_->value);
        return v;
    }
    std::shared_ptr<detail::OneshotState<T>> st_;
};

// The only way to get a connected pair. A default-constructed sender or receiver has no state, so
// its send returns false and its recv returns nullopt.
template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> oneshot() {
    auto st = std::make_shared<detail::OneshotState<T>>();
    return {ReplySender<T>(st), ReplyReceiver<T>(st)};
}

}  // namespace vantor::sync
