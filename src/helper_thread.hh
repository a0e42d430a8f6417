// A second thread for work that splits into two independent halves: large
// log reads and line fits. It lives as long as its owner, so a refresh
// starts no thread, and what it allocates comes from one malloc arena that
// the next refresh reuses instead of a new thread's arena each time.
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace murmel {

class HelperThread {
public:
    HelperThread() = default;
    HelperThread(const HelperThread&) = delete;
    HelperThread& operator=(const HelperThread&) = delete;
    ~HelperThread()
    {
        {
            std::lock_guard lock{mutex_};
            stopping_ = true;
        }
        wake_.notify_all();
    }

    // Runs `second` on the helper and `first` on the calling thread, and
    // returns when both are done, rethrowing what either threw. When no
    // thread can be started, both run here, one after the other.
    template<typename First, typename Second>
    void run_both(First&& first, Second&& second)
    {
        if (!started()) {
            second();
            first();
            return;
        }
        {
            std::lock_guard lock{mutex_};
            job_ = [](void* work) { (*static_cast<Second*>(work))(); };
            work_ = &second;
            failure_ = nullptr;
        }
        wake_.notify_all();
        std::exception_ptr first_failure;
        try {
            first();
        } catch (...) {
            first_failure = std::current_exception();
        }
        std::unique_lock lock{mutex_};
        done_.wait(lock, [this] { return job_ == nullptr; });
        if (first_failure)
            std::rethrow_exception(first_failure);
        if (failure_)
            std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    // Starts the thread on first use: owners that never split work cost none.
    bool started()
    {
        if (!thread_.joinable() && !unavailable_) {
            try {
                thread_ = std::jthread{[this] { serve(); }};
            } catch (const std::system_error&) {
                unavailable_ = true;
            }
        }
        return thread_.joinable();
    }

    void serve()
    {
        std::unique_lock lock{mutex_};
        while (true) {
            wake_.wait(lock, [this] { return job_ != nullptr || stopping_; });
            if (job_ == nullptr)
                return;
            void (*const job)(void*) = job_;
            void* const work = work_;
            lock.unlock();
            std::exception_ptr failure;
            try {
                job(work);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            failure_ = failure;
            job_ = nullptr;
            work_ = nullptr;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    void (*job_)(void*) = nullptr;   // the work in hand, while there is one
    void* work_ = nullptr;
    std::exception_ptr failure_;
    bool stopping_ = false;
    bool unavailable_ = false;
    std::jthread thread_;   // last: joined before the members it uses go
};

}  // namespace murmel
