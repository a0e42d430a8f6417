// An unbounded, order-preserving queue between two threads.
//
// Senders are cheap to clone and never block; a send after the receiver is
// gone is dropped silently. The receiver takes values without blocking and
// learns when every sender is gone. A thread that sleeps in a main loop can
// ask to be woken on each send (and when the last sender goes).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace murmel {

namespace detail {

template<typename T>
struct ChannelState {
    std::mutex mutex;
    std::deque<T> values;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::function<void()> wake;
};

}  // namespace detail

template<typename T>
class Receiver;

template<typename T>
class Sender {
public:
    Sender(const Sender& other) : state_{other.state_} { attach(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other)
    {
        if (this != &other) {
            detach();
            state_ = other.state_;
            attach();
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept
    {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { detach(); }

    // Queues `value`; returns false (and drops it) when the receiver is gone.
    bool send(T value) const
    {
        std::lock_guard lock{state_->mutex};
        if (!state_->receiver_alive)
            return false;
        state_->values.push_back(std::move(value));
        if (state_->wake)
            state_->wake();
        return true;
    }

private:
    template<typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_{std::move(state)} { attach(); }

    void attach()
    {
        std::lock_guard lock{state_->mutex};
        ++state_->senders;
    }

    // The last sender to go may hold the last reference to the queue: the
    // local `state` outlives the lock, so the mutex is unlocked before the
    // queue is freed.
    void detach()
    {
        if (!state_)
            return;
        std::shared_ptr<detail::ChannelState<T>> state = std::move(state_);
        std::lock_guard lock{state->mutex};
        if (--state->senders == 0 && state->wake)
            state->wake();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template<typename T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept
    {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    std::optional<T> try_receive()
    {
        std::lock_guard lock{state_->mutex};
        if (state_->values.empty())
            return std::nullopt;
        T value = std::move(state_->values.front());
        state_->values.pop_front();
        return value;
    }

    // Takes the first queued value that `wanted` picks, leaving the others
    // in their order: a value that must not wait its turn.
    template<typename Predicate>
    std::optional<T> try_receive_first(Predicate wanted)
    {
        std::lock_guard lock{state_->mutex};
        for (auto each = state_->values.begin(); each != state_->values.end(); ++each) {
            if (wanted(std::as_const(*each))) {
                T value = std::move(*each);
                state_->values.erase(each);
                return value;
            }
        }
        return std::nullopt;
    }

    // True once every sender is gone, whatever is left to take.
    bool senders_gone() const
    {
        std::lock_guard lock{state_->mutex};
        return state_->senders == 0;
    }

    // True once every sender is gone and nothing is left to take.
    bool disconnected() const
    {
        std::lock_guard lock{state_->mutex};
        return state_->senders == 0 && state_->values.empty();
    }

    // `wake` runs on the sending thread, under the queue's lock, after each
    // send and when the last sender goes; it must be quick and must not
    // touch this queue.
    void set_wake(std::function<void()> wake)
    {
        std::lock_guard lock{state_->mutex};
        state_->wake = std::move(wake);
    }

private:
    template<typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_{std::move(state)} {}

    void close()
    {
        if (!state_)
            return;
        std::lock_guard lock{state_->mutex};
        state_->receiver_alive = false;
        state_->values.clear();
        state_->wake = nullptr;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template<typename T>
std::pair<Sender<T>, Receiver<T>> make_channel()
{
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>{state}, Receiver<T>{state}};
}

}  // namespace murmel
