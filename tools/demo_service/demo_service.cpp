// The demo service's public face and its thread: what a test or the demo
// command asks of it, carried out on the service thread.
#include "demo_service_impl.hh"

#include "dbus/dbus_names.hh"

#include "demo_files.hh"

namespace murmel::demo {

namespace {

// A variant handed in by the caller, held the GLib way: a floating one is
// adopted, any other one gains a reference.
VariantPtr hold_variant(GVariant* value)
{
    // g_variant_ref_sink takes over a floating reference and adds one to any other, so the
    // VariantPtr owns exactly one reference; null stays null.
    return VariantPtr{value != nullptr ? g_variant_ref_sink(value) : nullptr};
}

// Message bodies are tuples; a bare value travels as a tuple of one.
VariantPtr as_body(GVariant* value)
{
    // A null body becomes the empty tuple (), a tuple is kept as it is, and anything else is
    // wrapped, so a string "hello" is sent as ("hello"); the new tuple takes its own reference to
    // the element.
    VariantPtr held = hold_variant(value);
    if (held == nullptr)
        return take_variant(g_variant_new_tuple(nullptr, 0));
    if (g_variant_is_of_type(held.get(), G_VARIANT_TYPE_TUPLE))
        return held;
    GVariant* element = held.get();
    return take_variant(g_variant_new_tuple(&element, 1));
}

template<typename Result>
gboolean run_job(gpointer data) noexcept
{
    // A packaged task keeps any exception for the waiting thread.
    (*static_cast<std::packaged_task<Result()>*>(data))();
    return G_SOURCE_REMOVE;
}

template<typename Result>
void drop_job(gpointer data) noexcept
{
    // GLib calls this once the job has run or its source is dropped unrun; destroying an unrun
    // packaged_task makes the waiting future throw std::future_error (broken_promise) instead of
    // blocking forever.
    delete static_cast<std::packaged_task<Result()>*>(data);
}

ReceivedCall copy_call(const ReceivedCall& call)
{
    // A new reference on the parameters lets the copy outlive a later clear_calls.
    return ReceivedCall{call.interface, call.method,
                        VariantPtr{call.parameters != nullptr ? g_variant_ref(call.parameters.get()) : nullptr}};
}

}  // namespace

template<typename Work>
std::invoke_result_t<Work&> DemoService::Impl::on_service_thread(Work work)
{
    using Result = std::invoke_result_t<Work&>;
    auto task = std::make_unique<std::packaged_task<Result()>>(std::move(work));
    std::future<Result> result = task->get_future();
    // A caller that already owns the service context runs the work inline, because queueing it and
    // then blocking in result.get() would keep the context from ever running it.
    if (g_main_context_is_owner(context_.get())) {
        (*task)();
        return result.get();
    }
    // The task now belongs to GLib; get() blocks until the service thread has run it and rethrows
    // anything the work threw.
    g_main_context_invoke_full(context_.get(), G_PRIORITY_DEFAULT, &run_job<Result>, task.release(),
                               &drop_job<Result>);
    return result.get();
}

DemoService::Impl::Impl(DemoOptions options)
    : options_{std::move(options)},
      context_{g_main_context_new()},
      loop_{g_main_loop_new(context_.get(), FALSE)},
      restart_{options_.restart}
{
    status_.state = options_.start_ready ? "ready" : "loading";
    const double now = now_in_unix_seconds();
    history_ = generate_history(options_.history_size, now, demo_recording_directory());
    // History entries use recording numbers 1 to size, so a history of 5 makes the next dictation
    // number 6.
    next_recording_number_ = static_cast<int>(history_.size()) + 1;
    // A log that cannot be written makes construction throw before any thread exists.
    if (!options_.state_directory.empty() && !write_performance_log(options_.state_directory, generate_performance_log(now)))
        throw std::runtime_error("cannot write the performance log under " + options_.state_directory);
    if (options_.write_recordings) {
        for (std::size_t index = 0; index < history_.size(); ++index)
            write_recording(history_[index], static_cast<std::uint32_t>(index + 1));
    }
    passwords_[DEMO_ACCOUNT_EMAIL] = DEMO_ACCOUNT_PASSWORD;

    std::promise<void> started;
    std::future<void> ready = started.get_future();
    thread_ = std::thread([this, started = std::move(started)]() mutable { thread_main(std::move(started)); });
    try {
        // Waits for start_up; on failure the thread is joined before rethrowing, since destroying
        // a joinable std::thread calls std::terminate.
        ready.get();
    } catch (...) {
        thread_.join();
        throw;
    }
}

DemoService::Impl::~Impl()
{
    try {
        // Errors are logged rather than thrown out of the destructor, and the thread is joined
        // either way.
        on_service_thread([this] { shut_down(); });
    } catch (const std::exception& error) {
        g_critical("demo service: %s", error.what());
    }
    thread_.join();
}

void DemoService::Impl::thread_main(std::promise<void> started)
{
    // As the thread default, this context receives the sources and callbacks that start_up
    // creates.
    g_main_context_push_thread_default(context_.get());
    try {
        start_up();
        started.set_value();
    } catch (...) {
        shut_down();
        started.set_exception(std::current_exception());
    }
    // The loop runs only when start_up obtained a connection; a failed start goes straight to
    // draining.
    if (connection_ != nullptr)
        g_main_loop_run(loop_.get());
    // Let unregistration and closing finish their callbacks on this context.
    while (g_main_context_iteration(context_.get(), FALSE)) {}
    g_main_context_pop_thread_default(context_.get());
}

// ---- the public face --------------------------------------------------------

DemoService::DemoService(DemoOptions options) : impl_{std::make_unique<Impl>(std::move(options))} {}

DemoService::~DemoService() = default;

void DemoService::fail_method(const std::string& method, const std::string& error_name, const std::string& message)
{
    // Checked on the calling thread, so a bad name throws before anything is queued;
    // insert_or_assign lets a later override replace an earlier one for the same method.
    if (!g_dbus_is_interface_name(error_name.c_str()))
        throw std::invalid_argument("not a D-Bus error name: " + error_name);
    impl_->on_service_thread([this, method, error_name, message] {
        impl_->overrides_.insert_or_assign(method, Failure{DbusError{error_name, message}});
    });
}

void DemoService::remove_method(const std::string& method)
{
    impl_->on_service_thread([this, method] { impl_->overrides_.insert_or_assign(method, Removed{}); });
}

void DemoService::reply_with(const std::string& method, GVariant* body)
{
    impl_->on_service_thread([this, method, canned = as_body(body)]() mutable {
        impl_->overrides_.insert_or_assign(method, CannedReply{std::move(canned)});
    });
}

void DemoService::restore_methods()
{
    impl_->on_service_thread([this] { impl_->overrides_.clear(); });
}

void DemoService::hold_replies(const std::string& method)
{
    impl_->on_service_thread([this, method] { impl_->held_methods_.insert(method); });
}

void DemoService::release_replies()
{
    impl_->on_service_thread([this] {
        impl_->held_methods_.clear();
        // The held methods are cleared and the calls moved out first, so the answers go out from a
        // private list with the count already updated.
        auto calls = std::move(impl_->held_calls_);
        impl_->held_calls_.clear();
        impl_->update_held_count();
        for (auto& call : calls)
            impl_->answer(std::move(call));
    });
}

bool DemoService::wait_for_held_call(std::chrono::milliseconds timeout)
{
    std::unique_lock lock{impl_->mutex_};
    // True as soon as some call is held, false if none is held when the timeout runs out.
    return impl_->changed_.wait_for(lock, timeout, [this] { return impl_->held_count_ > 0; });
}

void DemoService::emit_signal(const std::string& name, GVariant* body)
{
    VariantPtr held = as_body(body);
    // Wrapping and the name check both happen on the calling thread, so a bad name throws before
    // the service thread sees anything.
    if (!g_dbus_is_member_name(name.c_str()))
        throw std::invalid_argument("not a D-Bus member name: " + name);
    impl_->on_service_thread([this, name, held = std::move(held)]() mutable { impl_->emit(name.c_str(), held.release()); });
}

void DemoService::dictate(const std::string& text, double audio_seconds, double processing_seconds)
{
    impl_->on_service_thread([this, text, audio_seconds, processing_seconds] {
        impl_->add_dictation(text, audio_seconds, processing_seconds);
    });
}

void DemoService::set_recording(bool recording)
{
    impl_->on_service_thread([this, recording] { impl_->emit("Recording", g_variant_new("(b)", recording)); });
}

void DemoService::release_name()
{
    impl_->on_service_thread([this] {
        // Skipped when the name is not owned, so a second call does nothing.
        if (impl_->owns_service_name_)
            impl_->release_bus_name(SERVICE_BUS_NAME);
        impl_->owns_service_name_ = false;
    });
}

void DemoService::own_name()
{
    impl_->on_service_thread([this] {
        impl_->request_name(SERVICE_BUS_NAME);
        impl_->owns_service_name_ = true;
    });
}

void DemoService::set_restart_outcome(RestartOutcome outcome)
{
    impl_->on_service_thread([this, outcome] {
        // NotOffered withdraws the systemd side; either other outcome offers it only if it was not
        // yet offered, so a switch between Succeeds and Refused changes just the answer.
        if (outcome == RestartOutcome::NotOffered)
            impl_->withdraw_systemd();
        else if (impl_->restart_ == RestartOutcome::NotOffered)
            impl_->offer_systemd();
        impl_->restart_ = outcome;
    });
}

std::vector<std::string> DemoService::calls() const
{
    std::lock_guard lock{impl_->mutex_};
    std::vector<std::string> methods;
    methods.reserve(impl_->received_.size());
    // Names only, in the order received since the last clear_calls.
    for (const ReceivedCall& call : impl_->received_)
        methods.push_back(call.method);
    return methods;
}

std::vector<ReceivedCall> DemoService::calls_with_arguments() const
{
    std::lock_guard lock{impl_->mutex_};
    std::vector<ReceivedCall> copies;
    copies.reserve(impl_->received_.size());
    for (const ReceivedCall& call : impl_->received_)
        copies.push_back(copy_call(call));
    return copies;
}

void DemoService::clear_calls()
{
    std::lock_guard lock{impl_->mutex_};
    impl_->received_.clear();
}

bool DemoService::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock{impl_->mutex_};
    // Counts all calls since the last clear_calls: with three already received, wait_for_calls(3,
    // ...) returns true at once.
    return impl_->changed_.wait_for(lock, timeout, [this, count] { return impl_->received_.size() >= count; });
}

std::string DemoService::unique_name() const
{
    return impl_->unique_name_;
}

}  // namespace murmel::demo

