#include "engine/platform/sim/wasapi_stream.h"

#include "engine/platform/clock.h"
#include "engine/platform/mmcss.h"
#include "engine/platform/thread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace sorvel::sim {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

std::uint64_t monotonic_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * kNanosPerSecond +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

void sleep_until_ns(std::uint64_t deadline) noexcept {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline / kNanosPerSecond);
    ts.tv_nsec = static_cast<long>(deadline % kNanosPerSecond);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

} // namespace

WasapiStream::WasapiStream(const StreamConfig& config, Pacing pacing, unsigned long host_frames,
                           std::shared_ptr<ScriptQueue> scripts, std::shared_ptr<MixTap> tap)
    : config_(config), pacing_(pacing), frames_(config.frames_per_buffer),
      host_frames_(host_frames), scripts_(std::move(scripts)), tap_(std::move(tap)) {
    if (frames_ == 0)
        frames_ = host_frames_;
    input_.assign(frames_ * static_cast<unsigned long>(std::max(config_.capture_channels, 0)),
                  0.0f);
    output_.assign(frames_ * static_cast<unsigned long>(std::max(config_.render_channels, 0)),
                   0.0f);
    if (config_.render_channels > 0) // a float32 render format, double-buffered
        render_client_ = std::make_unique<RenderClient>(
            static_cast<std::uint32_t>(2 * frames_),
            static_cast<std::uint32_t>(config_.render_channels) * 4u,
            static_cast<std::uint32_t>(config_.sample_rate), tap_.get());
}

WasapiStream::~WasapiStream() {
    stop();
}

Hresult WasapiStream::start() {
    std::lock_guard lock(control_mutex_);
    if (lost_.load(std::memory_order_acquire)) // pairs with the release in lose_device()
        return kAudclntEDeviceInvalidated;
    if (started_.load(std::memory_order_relaxed))
        return kAudclntENotStopped;
    stop_requested_.store(false, std::memory_order_relaxed);
    if (hooks_)
        hooks_->stream_starting();
    render_started_ = false;
    if (render_client_)
        render_client_->reset();
    start_ticks_ = qpc_now();
    worst_fill_delay_ns_.store(0, std::memory_order_relaxed); // a statistic of this run
    // The render thread reads these after its creation, which orders them.
    finish_pending_.store(true, std::memory_order_release);
    active_.store(true, std::memory_order_release);
    started_.store(true, std::memory_order_release);
    if (pacing_ == Pacing::RealTime)
        render_thread_ = std::thread([this] { render_thread_main(); });
    return kSOk;
}

Hresult WasapiStream::stop() {
    std::lock_guard lock(control_mutex_);
    if (!started_.load(std::memory_order_relaxed))
        return kSFalse;
    // Release pairs with the render thread's acquire load of stop_requested_.
    stop_requested_.store(true, std::memory_order_release);
    if (hooks_)
        hooks_->stream_stopping();
    if (render_thread_.joinable())
        render_thread_.join();
    else if (hooks_)
        hooks_->interfaces_released(); // a stepped stream's stop path releases them itself
    active_.store(false, std::memory_order_release);
    started_.store(false, std::memory_order_release);
    report_finished();
    return kSOk;
}

int WasapiStream::step(int blocks) {
    std::lock_guard lock(control_mutex_);
    if (pacing_ != Pacing::Stepped)
        return 0;
    int done = 0;
    while (done < blocks && active_.load(std::memory_order_acquire)) {
        ++done;
        if (run_block() != kStreamContinue) {
            active_.store(false, std::memory_order_release);
            report_finished();
        }
    }
    return done;
}

void WasapiStream::lose_device() {
    // Release pairs with the acquire loads in start(), the render loop and step().
    if (lost_.exchange(true, std::memory_order_acq_rel))
        return;
    if (pacing_ == Pacing::Stepped) {
        active_.store(false, std::memory_order_release);
        report_finished();
    }
}

void WasapiStream::set_finished_callback(StreamFinishedCallback callback) noexcept {
    // Release pairs with the acquire in report_finished(), which may run on the render thread.
    finished_callback_.store(callback, std::memory_order_release);
}

bool WasapiStream::active() const noexcept {
    return active_.load(std::memory_order_acquire) && !lost_.load(std::memory_order_acquire);
}

bool WasapiStream::started() const noexcept {
    return started_.load(std::memory_order_acquire);
}

bool WasapiStream::device_lost() const noexcept {
    return lost_.load(std::memory_order_acquire);
}

double WasapiStream::input_latency() const noexcept {
    return config_.capture_channels > 0 ? static_cast<double>(host_frames_) / config_.sample_rate
                                        : 0.0;
}

double WasapiStream::output_latency() const noexcept {
    return config_.render_channels > 0 ? static_cast<double>(host_frames_) / config_.sample_rate
                                       : 0.0;
}

std::uint64_t WasapiStream::blocks_run() const noexcept {
    return blocks_run_.load(std::memory_order_relaxed); // a count only; orders nothing
}

bool WasapiStream::uses_endpoint(const std::string& id) const noexcept {
    return (!config_.render_endpoint.empty() && config_.render_endpoint == id) ||
           (!config_.capture_endpoint.empty() && config_.capture_endpoint == id);
}

int WasapiStream::run_block() {
    BlockScript script;
    {
        std::lock_guard lock(scripts_->mutex);
        if (!scripts_->blocks.empty()) {
            script = scripts_->blocks.front();
            scripts_->blocks.pop_front();
        }
    }
    const auto stall_frames =
        static_cast<std::uint64_t>(config_.sample_rate * script.stall_ms / 1000.0);
    if (script.stall_ms > 0) {
        position_frames_ += stall_frames;
        if (pacing_ == Pacing::RealTime)
            sleep_until_ns(monotonic_ns() + std::uint64_t{script.stall_ms} * 1'000'000);
        else if (tap_) // a stepped endpoint ran dry meanwhile; a paced one plays on its clock
            tap_->play(nullptr, stall_frames, 0);
    }
    StreamTimeInfo time;
    time.current_time = static_cast<double>(start_ticks_) / static_cast<double>(kQpcFrequency) +
                        static_cast<double>(position_frames_) / config_.sample_rate +
                        script.time_offset_seconds;
    time.output_buffer_dac_time = time.current_time + output_latency();
    time.input_buffer_adc_time = time.current_time - input_latency();
    std::fill(output_.begin(), output_.end(), 0.0f);
    int result = kStreamContinue;
    if (render_client_) {
        if (script.stall_ms > 0 && pacing_ == Pacing::Stepped)
            render_client_->consume(stall_frames);
        block_time_ = &time;
        block_flags_ = script.flags;
        callback_result_ = kStreamContinue;
        render_client_->set_faults(script.render_faults);
        render_output();
        result = callback_result_;
    } else {
        result = config_.callback(input_.empty() ? nullptr : input_.data(), nullptr, frames_, &time,
                                  script.flags, config_.user_data);
    }
    if (tap_ && !output_.empty() && script.device_fault != DeviceFault::DropBlock) {
        const int plays = script.device_fault == DeviceFault::RepeatBlock ? 2 : 1;
        for (int i = 0; i < plays; ++i)
            tap_->play(output_.data(), frames_, config_.render_channels);
    }
    position_frames_ += frames_;
    blocks_run_.fetch_add(1, std::memory_order_relaxed); // a count only
    return result;
}

// The host interface's render step: the first block of a run preloads one buffer of silence and
// starts the render client (a paced device starts its clock there); every block then fills one
// buffer through the callback and answers the processing loop's latency query. A stepped device
// then plays one buffer; a paced one plays on its own clock.
void WasapiStream::render_output() {
    RenderClient& client = *render_client_;
    const auto frames = static_cast<std::uint32_t>(frames_);
    if (!render_started_) {
        preloading_ = true;
        if (hooks_)
            hooks_->process_output_buffer(client, frames, &fill_from_callback, this);
        else
            plain_process_output_buffer(client, frames, &fill_from_callback, this);
        preloading_ = false;
        render_started_ = true;
        if (pacing_ == Pacing::RealTime)
            client.run_on_wall_clock(qpc_now(), frames);
        if (hooks_)
            hooks_->render_started();
    }
    if (hooks_) {
        hooks_->process_output_buffer(client, frames, &fill_from_callback, this);
        std::uint32_t padding = 0;
        hooks_->latency_padding(client, &padding);
    } else {
        plain_process_output_buffer(client, frames, &fill_from_callback, this);
    }
    if (pacing_ == Pacing::Stepped)
        client.consume(frames);
}

void WasapiStream::fill_from_callback(std::uint8_t* data, std::uint32_t frames, void* self_ptr) {
    auto* self = static_cast<WasapiStream*>(self_ptr);
    const std::size_t bytes = std::size_t{frames} * self->render_client_->block_align();
    if (self->preloading_) {
        std::memset(data, 0, bytes);
        return;
    }
    self->callback_result_ = self->config_.callback(
        self->input_.empty() ? nullptr : self->input_.data(), self->output_.data(), frames,
        self->block_time_, self->block_flags_, self->config_.user_data);
    std::memcpy(data, self->output_.data(), bytes);
}

void WasapiStream::render_thread_main() {
    set_current_thread_name("sim-wasapi-render");
    MmcssRegistration task;
    if (hooks_)
        hooks_->mmcss_registering(current_thread_id());
    task = mmcss_join_task(config_.thread_priority == kWasapiThreadPriorityProAudio ? "Pro Audio"
                                                                                    : "Audio",
                           MmcssPriority::High);
    if (hooks_)
        hooks_->mmcss_registered(task.handle != 0);
    // A render side runs at once (the preload starts the device clock), then at each end of a
    // device period; a capture-only stream one period after the other.
    std::uint64_t wake = monotonic_ns() + (render_client_ ? 0 : period_ns());
    while (!stopping()) {
        sleep_until_ns(wake);
        if (stopping() || !run_wake())
            break;
        const std::uint64_t now = monotonic_ns();
        raise_worst_fill_delay(now - std::min(now, wake));
        wake = next_wake(wake, now);
    }
    if (hooks_ && lost_.load(std::memory_order_acquire))
        hooks_->thread_failed();
    if (task.handle != 0) {
        const bool reverted = mmcss_revert(task);
        if (hooks_)
            hooks_->mmcss_reverted(reverted);
    }
    if (hooks_)
        hooks_->interfaces_released();
    active_.store(false, std::memory_order_release);
    report_finished();
}

bool WasapiStream::stopping() const noexcept {
    // Acquire loads pair with the release stores of stop() and lose_device().
    return stop_requested_.load(std::memory_order_acquire) || lost_.load(std::memory_order_acquire);
}

std::uint64_t WasapiStream::period_ns() const noexcept {
    return static_cast<std::uint64_t>(static_cast<double>(frames_) * 1e9 / config_.sample_rate);
}

// One wake of the render thread: a block, and for a render side as many more as the endpoint
// buffer has room for, so a thread that woke late catches up by filling rather than by holding
// the device back. False when the callback ended the stream.
bool WasapiStream::run_wake() {
    if (run_block() != kStreamContinue)
        return false;
    if (!render_client_)
        return true;
    const auto frames = static_cast<std::uint32_t>(frames_);
    // Bounded by the buffer, so render calls that keep failing cannot spin the thread.
    for (std::uint32_t more = render_client_->buffer_frames() / frames;
         more > 0 && !stopping() && render_client_->has_room_for(frames); --more)
        if (run_block() != kStreamContinue)
            return false;
    return true;
}

std::uint64_t WasapiStream::next_wake(std::uint64_t last_wake, std::uint64_t now) noexcept {
    if (render_client_) // the endpoint's buffer event
        return render_client_->next_period_ticks() * (kNanosPerSecond / kQpcFrequency);
    // A stall leaves a capture-only schedule behind; carry on from now rather than catching up.
    const std::uint64_t period = period_ns();
    return now > last_wake + period ? now + period : last_wake + period;
}

void WasapiStream::raise_worst_fill_delay(std::uint64_t ns) noexcept {
    // Only the render thread writes; relaxed: a statistic that orders nothing.
    if (ns > worst_fill_delay_ns_.load(std::memory_order_relaxed))
        worst_fill_delay_ns_.store(ns, std::memory_order_relaxed);
}

void WasapiStream::report_finished() {
    // One report per start: the exchange makes stop(), the render thread and a device loss
    // agree on who calls back. Acquire pairs with the release in start().
    if (!finish_pending_.exchange(false, std::memory_order_acq_rel))
        return;
    // Acquire pairs with the release in set_finished_callback().
    if (StreamFinishedCallback cb = finished_callback_.load(std::memory_order_acquire))
        cb(config_.user_data);
}

} // namespace sorvel::sim
