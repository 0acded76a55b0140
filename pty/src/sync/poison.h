// Locks that remember a holder's failure: a guard released while an exception unwinds through it
// poisons the lock, and later users get "<name> lock poisoned" unless they ask to ignore it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "error.h"

namespace vantor::sync {

// Guards a value behind a mutex or reader-writer lock that remembers whether a holder failed. Each
// guard notes how many exceptions were in flight when it locked. If its destructor runs while more
// are in flight and it still owns the lock, it sets the shared atomic flag. lock, read and write
// take the lock first and only then check the flag, so the previous holder's failure is always
// seen. On a poisoned lock the new guard is released as the error is returned, and nothing in
// these classes clears the flag.
template <class T>
class PoisonMutex {
public:
    class Guard {
    public:
        // The moved-from guard's lock no longer owns the mutex, so only the new guard can poison
        // on release.
        Guard(Guard&& o) noexcept : owner_(o.owner_), lk_(std::move(o.lk_)), unwinding_(o.unwinding_) {}
        Guard(const Guard&) = delete;
        ~Guard() {
            // Example: a guard taken with no exception in flight records 0, and a throw in its
            // scope makes the count 1, so 1 > 0 poisons. A guard taken during unwinding records 1
            // and poisons only on a further exception.
            if (lk_.owns_lock() && std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        // After an early unlock owns_lock is false, so a later exception in the same scope no
        // longer poisons.
        void unlock() { lk_.unlock(); }

    private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex* o) : owner_(o), lk_(o->m_), unwinding_(std::uncaught_exceptions()) {}
        PoisonMutex* owner_;
        std::unique_lock<std::mutex> lk_;
        int unwinding_;
    };

    PoisonMutex(std::string name, T value = T{}) : name_(std::move(name)), value_(std::move(value)) {}

    Result<Guard> lock() {
        Guard g(this);
        // Checked while holding the lock; on failure g is destroyed with no new exception in
        // flight, so the mutex is released without poisoning.
        if (poisoned_) return fail(name_ + " lock poisoned");
        return g;
    }
    Guard lockIgnorePoison() { return Guard(this); }
    bool isPoisoned() const { return poisoned_; }

private:
    std::string name_;
    std::mutex m_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

// Reader-writer variant: only a writer that fails while holding the lock poisons it.
template <class T>
class PoisonRwLock {
public:
    class ReadGuard {
    public:
        // ReadGuard has no destructor check, so a reader that unwinds never poisons.
        ReadGuard(ReadGuard&&) noexcept = default;
        const T& operator*() const { return owner_->value_; }
        const T* operator->() const { return &owner_->value_; }
        void unlock() { lk_.unlock(); }

    private:
        friend class PoisonRwLock;
        explicit ReadGuard(PoisonRwLock* o) : owner_(o), lk_(o->m_) {}
        PoisonRwLock* owner_;
        std::shared_lock<std::shared_mutex> lk_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&& o) noexcept : owner_(o.owner_), lk_(std::move(o.lk_)), unwinding_(o.unwinding_) {}
        ~WriteGuard() {
            if (lk_.owns_lock() && std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        void unlock() { lk_.unlock(); }

    private:
        friend class PoisonRwLock;
        explicit WriteGuard(PoisonRwLock* o) : owner_(o), lk_(o->m_), unwinding_(std::uncaught_exceptions()) {}
        PoisonRwLock* owner_;
        std::unique_lock<std::shared_mutex> lk_;
        int unwinding_;
    };

    PoisonRwLock(std::string name, T value = T{}) : name_(std::move(name)), value_(std::move(value)) {}

    Result<ReadGuard> read() {
        ReadGuard g(this);
        if (poisoned_) return fail(name_ + " lock poisoned");
        return g;
    }
    ReadGuard readIgnorePoison() { return ReadGuard(this); }

    Result<WriteGuard> write() {
        WriteGuard g(this);
        if (poisoned_) return fail(name_ + " lock poisoned");
        return g;
    }
    bool isPoisoned() const { return poisoned_; }

private:
    std::string name_;
    std::shared_mutex m_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace vantor::sync
