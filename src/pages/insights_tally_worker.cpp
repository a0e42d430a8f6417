/*
 * Tallies a large history off the page's thread. start lets the calling thread and a background
 * thread, created on first use, both pull 4096-entry slices from a shared atomic counter. The
 * caller waits for the helper, then hands its part to the thread, which merges in the helper's
 * part and publishes the result. Each start and cancel increments latest_, and take_result only
 * returns a result numbered with it. If the thread can't be created, start tallies everything
 * inline and reports at once.
 */
#include "insights_tally_worker.hh"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

namespace murmel {

// The history in slices that either thread takes as it comes free, so that
// a worker held up elsewhere costs the page's thread no waiting. Slices come
// in order, and a history mostly does: each thread's tally grows at its end.
struct InsightsTallyWorker::Counting {
    static constexpr std::size_t SLICE = 4096;

    std::span<const DictationEntry> entries;
    std::atomic<std::size_t> next_slice{0};

    void tally_slices(InsightsTally& into)
    {
        while (true) {
            // Each slice index is taken by one thread only. With 10,000 entries, slices start at
            // 0, 4096 and 8192, the last covering 1,808 entries. Index 3 gives 12,288, which ends
            // the loop.
            const std::size_t first = next_slice.fetch_add(1, std::memory_order_relaxed) * SLICE;
            if (first >= entries.size())
                return;
            into.add(entries.subspan(first, std::min(SLICE, entries.size() - first)));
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
            // Remembered, so a failed thread creation is not retried on every start.
            unavailable_ = true;
        }
    }
    return thread_.joinable();
}

void InsightsTallyWorker::start(std::span<const DictationEntry> entries)
{
    Counting counting{entries};
    InsightsTally part;
    if (!started()) {
        counting.tally_slices(part);
        {
            std::lock_guard lock{mutex_};
            result_number_ = ++latest_;
            result_ = std::move(part);
        }
        ready_();
        return;
    }
    std::uint64_t number = 0;
    {
        std::lock_guard lock{mutex_};
        number = ++latest_;   // the tally in hand ends early
        waiting_.reset();
        helped_.reset();
        result_.reset();
        counting_ = &counting;
        ++counting_round_;
    }
    wake_.notify_all();
    counting.tally_slices(part);
    {
        std::unique_lock lock{mutex_};
        counting_ = nullptr;
        // counting lives on this function's stack, so start must not return while a helper is
        // still reading its slices.
        helped_cv_.wait(lock, [this] { return helpers_ == 0; });
        waiting_ = std::move(part);
        waiting_number_ = number;
    }
    wake_.notify_all();
}

void InsightsTallyWorker::cancel()
{
    std::lock_guard lock{mutex_};
    ++latest_;
    waiting_.reset();
    helped_.reset();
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
        // helped_round keeps the thread from helping the same round twice.
        if (counting_ != nullptr && counting_round_ != helped_round) {
            Counting* counting = counting_;
            helped_round = counting_round_;
            ++helpers_;
            lock.unlock();
            InsightsTally part;
            counting->tally_slices(part);
            lock.lock();
            helped_ = std::move(part);
            --helpers_;
            helped_cv_.notify_all();
            continue;
        }
        InsightsTally tally = std::move(*waiting_);
        waiting_.reset();
        std::optional<InsightsTally> helped = std::exchange(helped_, std::nullopt);
        const std::uint64_t number = waiting_number_;
        tallying_ = true;
        lock.unlock();
        if (helped)
            tally.merge(*helped);
        helped.reset();   // freed here, not on the page's thread
        lock.lock();
        // The tally is published only if no newer start or cancel came since and the thread isn't
        // stopping.
        if (latest_ == number && !stop.stop_requested()) {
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
