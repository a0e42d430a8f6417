// Tallies full histories for the Insights page with a thread of its own, so
// that months of dictation never hold up a frame. Counting the words needs
// the entries' texts, which go their way once the history is handed over:
// both threads take slices of the history, count their words and put them
// on their days, each into a tally of its own, so that the page's thread
// does about half; the worker joins the two. One history at a time: a later
// one drops the tally of an earlier one unfinished.
#pragma once

#include "insights_figures.hh"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

namespace murmel {

class InsightsTallyWorker {
public:
    // `ready` runs on the worker's thread each time a tally is done; it
    // only wakes the owner, who then takes the result.
    explicit InsightsTallyWorker(std::function<void()> ready);
    InsightsTallyWorker(const InsightsTallyWorker&) = delete;
    InsightsTallyWorker& operator=(const InsightsTallyWorker&) = delete;
    // Drops the work in hand and waits for the thread to end.
    ~InsightsTallyWorker();

    // Tallies `entries` together with the worker; returns once nothing
    // reads `entries` any more. When no thread can be started, does it all
    // here and now.
    void start(std::span<const DictationEntry> entries);
    // Drops the work in hand and any result not yet taken.
    void cancel();
    // The tally of the last history started, once it is done.
    std::optional<InsightsTally> take_result();
    // Whether the thread has nothing in hand, neither to tally nor to join.
    bool idle();

private:
    struct Counting;
    void serve(std::stop_token stop);
    bool started();

    std::function<void()> ready_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable helped_cv_;
    Counting* counting_ = nullptr;             // slices to tally together, while there are
    std::uint64_t counting_round_ = 0;
    int helpers_ = 0;                          // the worker, while it tallies slices of `counting_`
    std::optional<InsightsTally> helped_;      // the worker's part of the latest history
    bool tallying_ = false;
    std::optional<InsightsTally> waiting_;     // the page's thread's part, to join with `helped_`
    std::uint64_t latest_ = 0;                 // the number of the last history started or cancelled
    std::uint64_t waiting_number_ = 0;
    std::optional<InsightsTally> result_;      // of history number `result_number_`
    std::uint64_t result_number_ = 0;
    bool unavailable_ = false;
    std::jthread thread_;   // last: stopped and joined before the members it uses go
};

}  // namespace murmel
