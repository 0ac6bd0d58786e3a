#include "engine/sfz/file_pool.h"

#include "engine/platform/clock.h"
#include "engine/platform/thread.h"
#include "engine/sfz/shared_sample_cache.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace sorvel::sfz {

// Ordering between a voice (audio thread) and the loader thread, per file:
// - begin_stream: readers.fetch_add then stream_state.load, both seq_cst, against the
//   collector's stream_state CAS Done -> Freeing then readers.load, both seq_cst. Either the
//   voice sees Freeing (and reads nothing streamed) or the collector sees the reader (and
//   puts Done back): the streamed data is never freed under a reader.
// - A request: outstanding_.fetch_add (relaxed) before stream_state.store(Pending, release);
//   the loader's CAS Pending -> Streaming (acquire) pairs with that store, and its
//   outstanding_.fetch_sub (release) pairs with the acquire load in
//   wait_for_background_loading.
// - Data: the loader writes frames into a buffer, then available.store (release); a voice
//   reads available (acquire) before it reads those frames. A buffer is published with
//   streamed.store (release) after its copied frames are written and before any `available`
//   store that counts frames only it holds; the voice loads `streamed` (acquire) after
//   `available`, so the buffer it sees holds at least the frames it was told of. Done and
//   Failed are stored with release after the last `available` store.
// - end_stream: last_used (relaxed) then readers.fetch_sub (release), against the
//   collector's readers.load (acquire) before it reads last_used.

FilePool::FilePool() {
    sem_init(&wake_, 0, 0);
}

FilePool::~FilePool() {
    clear();
    sem_destroy(&wake_);
}

SampleFile& FilePool::add(const std::string& path, Direction direction, std::uint32_t offset) {
    for (auto& f : files_)
        if (f->path == path && f->direction == direction) {
            f->max_offset = std::max(f->max_offset, offset);
            return *f;
        }
    auto file = std::make_unique<SampleFile>();
    file->path = path;
    file->direction = direction;
    file->max_offset = offset;
    std::lock_guard<std::mutex> lock(loader_mutex_);
    files_.push_back(std::move(file));
    return *files_.back();
}

// The frames of a file's head: the largest region offset plus the preload size, or the
// whole file with whole-file loading on; all of a file whose header gives no count.
std::uint32_t FilePool::head_frames(const SampleFile& f) const noexcept {
    if (!f.info.frames_known)
        return kAllFrames;
    const std::uint64_t head = std::uint64_t{f.max_offset} + preload_size_;
    return ram_loading_ ? f.info.frames
                        : static_cast<std::uint32_t>(std::min<std::uint64_t>(head, f.info.frames));
}

void FilePool::take_head(SampleFile& f, std::shared_ptr<const AudioBuffer> head,
                         std::uint32_t want) noexcept {
    // A file whose data ends before its header says is as long as what was decoded.
    f.frames = head->frames() < want || !f.info.frames_known ? head->frames() : f.info.frames;
    f.preloaded = std::move(head);
    f.usable = true;
}

void FilePool::load_head(SampleFile& f, LoadReport* report) {
    SharedSampleCache& cache = SharedSampleCache::shared();
    const std::string version = SharedSampleCache::file_version(f.path);
    // Whole files are loaded for offline renders, one after another; they stay warm between.
    const auto warmth =
        ram_loading_ ? SharedSampleCache::Warmth::KeepWarm : SharedSampleCache::Warmth::Cold;
    // A head some synth already holds, of this very file version, needs no file opened.
    if (const std::optional<SampleInfo> known = cache.held_info(version)) {
        f.info = *known;
        const std::uint32_t want = head_frames(f);
        if (auto held = cache.find_held(version, f.direction, want, warmth)) {
            take_head(f, std::move(held), want);
            return;
        }
    }
    SampleReader reader;
    if (!reader.open(f.path)) {
        if (report) {
            ++report->missing_samples;
            report->add_message("sample " + f.path + " cannot be read: " + reader.error() +
                                "; its regions are silent");
        }
        f.usable = false;
        return;
    }
    f.info = reader.info();
    const std::uint32_t want = head_frames(f);
    try {
        take_head(f, cache.load_shared_version(version, f.direction, want, reader, warmth), want);
    } catch (...) {
        // A re-fetch that fails keeps the head it had, so playing voices keep their data.
        if (report) {
            ++report->missing_samples;
            report->add_message("sample " + f.path + " cannot be decoded; its regions are silent");
            f.usable = false;
        }
    }
}

void FilePool::load_added(LoadReport& report) {
    for (; loaded_count_ < files_.size(); ++loaded_count_)
        load_head(*files_[loaded_count_], &report);
    ensure_loader();
}

void FilePool::refetch_heads() {
    wait_for_background_loading();
    for (std::size_t i = 0; i < loaded_count_; ++i)
        if (files_[i]->usable)
            load_head(*files_[i], nullptr);
    SharedSampleCache::shared().prune_expired();
    ensure_loader();
}

void FilePool::set_preload_size(std::uint32_t frames) {
    if (frames == preload_size_)
        return;
    preload_size_ = frames;
    refetch_heads();
}

void FilePool::set_ram_loading(bool on) {
    if (on == ram_loading_)
        return;
    // Whole-file loading is an offline render's: the heads stay held meanwhile, so that
    // switching back finds them in the shared cache instead of decoding them again.
    std::vector<std::shared_ptr<const AudioBuffer>> heads;
    if (on)
        for (const auto& f : files_)
            if (f->preloaded)
                heads.push_back(f->preloaded);
    ram_loading_ = on;
    refetch_heads();
    heads_during_ram_loading_ = std::move(heads);
}

void FilePool::clear() {
    wait_for_background_loading();
    stop_loader();
    files_.clear();
    heads_during_ram_loading_.clear();
    loaded_count_ = 0;
    SharedSampleCache::shared().prune_expired();
}

void FilePool::ensure_loader() {
    if (loader_.joinable())
        return;
    const bool streams = std::any_of(files_.begin(), files_.end(), [](const auto& f) {
        return f->usable && !f->fully_preloaded();
    });
    if (!streams)
        return;
    stop_.store(false, std::memory_order_relaxed); // no loader runs yet
    loader_ = std::thread([this] { loader_main(); });
}

void FilePool::stop_loader() {
    if (!loader_.joinable())
        return;
    stop_.store(true, std::memory_order_release); // pairs with the loader's acquire load
    sem_post(&wake_);
    loader_.join();
    while (sem_trywait(&wake_) == 0) {
    }
}

void FilePool::wait_for_background_loading() {
    std::unique_lock<std::mutex> lock(idle_mutex_);
    // Pairs with the loader's release decrement after a finished stream.
    idle_cv_.wait(lock, [this] { return outstanding_.load(std::memory_order_acquire) == 0; });
}

bool FilePool::begin_stream(SampleFile& f) noexcept {
    // seq_cst pair with the collector's CAS Done -> Freeing and its readers load.
    f.readers.fetch_add(1, std::memory_order_seq_cst);
    switch (f.stream_state.load(std::memory_order_seq_cst)) {
    case StreamState::Idle:
        // Counted before the request is visible, so the loader's decrement comes after it.
        outstanding_.fetch_add(1, std::memory_order_relaxed);
        // Pairs with the loader's CAS Pending -> Streaming (acquire).
        f.stream_state.store(StreamState::Pending, std::memory_order_release);
        sem_post(&wake_); // the one system call: a loader wake-up
        return true;
    case StreamState::Pending:
    case StreamState::Streaming:
    case StreamState::Done:
        return true;
    case StreamState::Failed:
    case StreamState::Freeing:
        break;
    }
    f.readers.fetch_sub(1, std::memory_order_release); // pairs with the collector's acquire load
    return false;
}

void FilePool::end_stream(SampleFile& f) noexcept {
    f.last_used.store(qpc_now(), std::memory_order_relaxed); // published by the release below
    f.readers.fetch_sub(1, std::memory_order_release); // pairs with the collector's acquire load
}

void FilePool::loader_main() {
    set_current_thread_name("sfz loader");
    ScopedThreadRole role(ThreadRole::Loader);
    for (;;) {
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += 1;
        const bool woken = sem_clockwait(&wake_, CLOCK_MONOTONIC, &until) == 0;
        if (stop_.load(std::memory_order_acquire)) // pairs with stop_loader's release store
            return;
        std::lock_guard<std::mutex> lock(loader_mutex_);
        if (woken) {
            for (auto& f : files_)
                // A hint only: stream() takes the request with an acquire CAS.
                if (f->stream_state.load(std::memory_order_relaxed) == StreamState::Pending)
                    stream(*f);
        } else {
            collect_garbage_locked(kGarbageIdleSeconds);
        }
    }
}

void FilePool::stream(SampleFile& f) {
    StreamState expected = StreamState::Pending;
    // Acquire pairs with begin_stream's release store of Pending.
    if (!f.stream_state.compare_exchange_strong(expected, StreamState::Streaming,
                                                std::memory_order_acquire))
        return;
    StreamState result = StreamState::Failed;
    try {
        SampleReader reader;
        if (reader.open(f.path)) {
            if (f.direction == Direction::Forward) {
                if (stream_forward(f, reader))
                    result = StreamState::Done;
            } else {
                auto whole = std::make_unique<AudioBuffer>(
                    read_sample_frames(reader, Direction::Reverse, f.frames));
                const std::uint32_t frames = whole->frames();
                publish_stream_buffer(f, std::move(whole));
                // Pairs with the voice's acquire load before it reads the frames.
                f.available.store(frames, std::memory_order_release);
                result = StreamState::Done;
            }
        }
    } catch (...) {
        // A failed stream is a failed load of this sample; voices keep its head.
    }
    // Pairs with the voice's acquire load: Done or Failed means `available` is final.
    f.stream_state.store(result, std::memory_order_release);
    // Pairs with wait_for_background_loading's acquire load.
    outstanding_.fetch_sub(1, std::memory_order_release);
    std::lock_guard<std::mutex> lock(idle_mutex_);
    idle_cv_.notify_all();
}

bool FilePool::stream_forward(SampleFile& f, SampleReader& reader) {
    auto buffer = std::make_unique<AudioBuffer>();
    if (!buffer->reset(std::min(reader.info().channels, AudioBuffer::kMaxChannels),
                       first_reservation(reader.info(), f.frames)))
        return false;
    for (;;) {
        publish_stream_buffer(f, std::move(buffer));
        AudioBuffer& current = *f.stream_buffers.back();
        const DecodeResult result = decode_into(reader, current, f.frames, [&f](std::uint32_t n) {
            // Pairs with the voice's acquire load before it reads the frames.
            f.available.store(n, std::memory_order_release);
        });
        if (result != DecodeResult::Full)
            return result == DecodeResult::Ended;
        // Voices may be reading `current`: go on in a larger copy instead of moving it.
        buffer = std::make_unique<AudioBuffer>();
        if (!buffer->copy_from(current, grown_capacity(current.capacity(), f.frames)))
            return false;
    }
}

void FilePool::publish_stream_buffer(SampleFile& f, std::unique_ptr<AudioBuffer> buffer) {
    f.stream_buffers.push_back(std::move(buffer));
    // Pairs with the voice's acquire load after it read `available`.
    f.streamed.store(f.stream_buffers.back().get(), std::memory_order_release);
}

std::size_t FilePool::collect_garbage(double idle_seconds) {
    std::lock_guard<std::mutex> lock(loader_mutex_);
    return collect_garbage_locked(idle_seconds);
}

std::size_t FilePool::collect_garbage_locked(double idle_seconds) {
    const std::uint64_t now = qpc_now();
    const auto idle_ticks = static_cast<std::uint64_t>(std::max(0.0, idle_seconds) *
                                                       static_cast<double>(kQpcFrequency));
    std::size_t freed = 0;
    for (auto& fp : files_) {
        SampleFile& f = *fp;
        // A hint only: the CAS below decides.
        if (f.stream_state.load(std::memory_order_relaxed) != StreamState::Done)
            continue;
        // Acquire pairs with end_stream's release decrement, so last_used is current.
        if (f.readers.load(std::memory_order_acquire) != 0)
            continue;
        const std::uint64_t used = f.last_used.load(std::memory_order_relaxed); // see above
        if (now > used && now - used < idle_ticks)
            continue;
        // seq_cst pair with begin_stream's readers increment and state load.
        StreamState expected = StreamState::Done;
        if (!f.stream_state.compare_exchange_strong(expected, StreamState::Freeing,
                                                    std::memory_order_seq_cst))
            continue;
        if (f.readers.load(std::memory_order_seq_cst) != 0) {
            // A voice came in: it reads the data, which stays. Pairs with its state load.
            f.stream_state.store(StreamState::Done, std::memory_order_release);
            continue;
        }
        // No voice reads `available` without being a reader; published by the release below.
        f.available.store(0, std::memory_order_relaxed);
        f.streamed.store(nullptr, std::memory_order_relaxed);
        f.stream_buffers.clear();
        // Release pairs with begin_stream's load: a later request sees the data gone.
        f.stream_state.store(StreamState::Idle, std::memory_order_release);
        ++freed;
    }
    SharedSampleCache::shared().prune_expired();
    return freed;
}

} // namespace sorvel::sfz
