// Runs two independent pieces of work at once: the second on a helper
// thread, the first on the calling thread, which waits for both. When no
// thread can be started, both run here, one after the other.
#pragma once

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace murmel {

template<typename First, typename Second>
void run_on_two_threads(First&& first, Second&& second)
{
    std::exception_ptr second_failure;
    std::jthread helper;
    try {
        helper = std::jthread{[&second, &second_failure] {
            try {
                second();
            } catch (...) {
                second_failure = std::current_exception();
            }
        }};
    } catch (const std::system_error&) {
        second();   // no helper: do it here
    }
    first();
    if (helper.joinable())
        helper.join();
    if (second_failure)
        std::rethrow_exception(second_failure);
}

}  // namespace murmel
