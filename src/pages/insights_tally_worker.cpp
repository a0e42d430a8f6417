#include "insights_tally_worker.hh"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

namespace murmel {

// Words counted in slices that either thread takes as it comes free, so
// that a worker held up elsewhere costs the page's thread no waiting.
struct InsightsTallyWorker::Counting {
    static constexpr std::size_t SLICE = 4096;

    std::span<const DictationEntry> entries;
    std::span<CountedDictation> counted;
    std::atomic<std::size_t> next_slice{0};

    void count_slices()
    {
        while (true) {
            const std::size_t first = next_slice.fetch_add(1, std::memory_order_relaxed) * SLICE;
            if (first >= entries.size())
                return;
            const std::size_t length = std::min(SLICE, entries.size() - first);
            count_dictations(entries.subspan(first, length), counted.subspan(first, length));
        }
    }
};

InsightsTallyWorker::InsightsTallyWorker(std::function<void()> ready) : ready_{std::move(ready)} {}

InsightsTallyWorker::~InsightsTallyWorker()
{
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

bool InsightsTallyWorker::started()
{
    // Started on first use: a window whose histories are all small never
    // has this thread.
    if (!thread_.joinable() && !unavailable_) {
        try {
            thread_ = std::jthread{[this](std::stop_token stop) { serve(std::move(stop)); }};
        } catch (const std::system_error&) {
            unavailable_ = true;
        }
    }
    return thread_.joinable();
}

void InsightsTallyWorker::start(std::span<const DictationEntry> entries)
{
    CountedHistory counted(entries.size());
    Counting counting{entries, counted};
    if (!started()) {
        counting.count_slices();
        std::optional<InsightsTally> tally = tally_history(counted);
        {
            std::lock_guard lock{mutex_};
            result_number_ = ++latest_;
            result_ = std::move(tally);
        }
        ready_();
        return;
    }
    std::uint64_t number = 0;
    {
        std::lock_guard lock{mutex_};
        number = ++latest_;   // the tally in hand ends early
        waiting_.reset();
        result_.reset();
        counting_ = &counting;
        ++counting_round_;
    }
    wake_.notify_all();
    counting.count_slices();
    {
        std::unique_lock lock{mutex_};
        counting_ = nullptr;
        helped_.wait(lock, [this] { return helpers_ == 0; });
        waiting_ = std::move(counted);
        waiting_number_ = number;
    }
    wake_.notify_all();
}

void InsightsTallyWorker::cancel()
{
    std::lock_guard lock{mutex_};
    ++latest_;
    waiting_.reset();
    result_.reset();
}

std::optional<InsightsTally> InsightsTallyWorker::take_result()
{
    std::lock_guard lock{mutex_};
    if (result_number_ != latest_)
        return std::nullopt;
    return std::exchange(result_, std::nullopt);
}

bool InsightsTallyWorker::idle()
{
    std::lock_guard lock{mutex_};
    return counting_ == nullptr && helpers_ == 0 && !waiting_ && !tallying_;
}

void InsightsTallyWorker::serve(std::stop_token stop)
{
    std::uint64_t helped_round = 0;
    std::unique_lock lock{mutex_};
    while (true) {
        const bool woken = wake_.wait(lock, stop, [&] {
            return (counting_ != nullptr && counting_round_ != helped_round) || waiting_.has_value();
        });
        if (!woken)
            return;
        if (counting_ != nullptr && counting_round_ != helped_round) {
            Counting* counting = counting_;
            helped_round = counting_round_;
            ++helpers_;
            lock.unlock();
            counting->count_slices();
            lock.lock();
            --helpers_;
            helped_.notify_all();
            continue;
        }
        CountedHistory history = std::move(*waiting_);
        waiting_.reset();
        const std::uint64_t number = waiting_number_;
        tallying_ = true;
        lock.unlock();
        // A later history, a cancel or the end of the worker makes this one
        // pointless: stop early rather than finish it.
        std::optional<InsightsTally> tally = tally_history(history, [&] {
            if (stop.stop_requested())
                return true;
            std::lock_guard asking{mutex_};
            return latest_ != number;
        });
        history = CountedHistory{};   // freed here, not on the page's thread
        lock.lock();
        if (tally && latest_ == number) {
            result_ = std::move(tally);
            result_number_ = number;
            lock.unlock();
            ready_();
            lock.lock();
        }
        tallying_ = false;   // only once the owner was woken
    }
}

}  // namespace murmel
