#pragma once
// The sample files of one synth. Each file's head (the largest region offset plus the preload
// size, or the whole file with whole-file loading on) is loaded before the instrument plays,
// through the shared sample cache. The rest of a longer file is streamed on the pool's loader
// thread when a voice first needs it, and freed again once no voice has read it for a while.
//
// Lock-free state between the synth's audio thread and the loader thread, per file: the
// stream state, the reader count, the frames available and the time of last use (see
// begin_stream and the loader's side in file_pool.cpp); plus the pool's outstanding-request
// count. The audio thread never allocates, locks or waits here; it wakes the loader with a
// semaphore post.
#include "engine/sfz/audio_buffer.h"
#include "engine/sfz/parser.h"
#include "engine/sfz/sample_file.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::sfz {

enum class StreamState : std::uint8_t {
    Idle,      // nothing streamed
    Pending,   // a voice asked for the rest of the file
    Streaming, // the loader is decoding it; `available` grows
    Done,      // `available` frames are final
    Failed,    // the stream could not be read; `available` frames stay readable
    Freeing,   // the garbage collector is releasing the streamed data
};

struct SampleFile {
    // Fixed while the instrument is loaded.
    std::string path;
    Direction direction = Direction::Forward;
    std::uint32_t max_offset = 0;
    SampleInfo info;
    std::uint32_t frames = 0; // the length as far as known (shorter than the header when the
                              // data ended early)
    bool usable = false;

    // The loaded head. Replaced only on the control side while the synth does not render.
    std::shared_ptr<const AudioBuffer> preloaded;

    // The streamed whole file. Voices read the buffer `streamed` points to. Its room is what
    // the data so far justifies (a header may claim more frames than the file holds); when
    // it runs out, the loader publishes a larger copy and goes on there. The buffers stay in
    // stream_buffers, which only the loader and the collector touch, until the collector
    // frees the stream with no reader left, so a voice may go on reading an older copy.
    std::atomic<StreamState> stream_state{StreamState::Idle};
    std::atomic<std::uint32_t> readers{0};
    std::atomic<std::uint32_t> available{0};
    std::atomic<std::uint64_t> last_used{0}; // clock ticks when the last reader left
    std::atomic<const AudioBuffer*> streamed{nullptr};
    std::vector<std::unique_ptr<AudioBuffer>> stream_buffers;

    // [control] or [audio] True when the loaded head holds every frame.
    bool fully_preloaded() const noexcept { return preloaded && preloaded->frames() >= frames; }
};

class FilePool {
public:
    static constexpr std::uint32_t kDefaultPreloadSize = 8192;
    // Streamed data unused for this long is freed by the loader's periodic collection.
    static constexpr double kGarbageIdleSeconds = 10.0;

    FilePool();
    ~FilePool();
    FilePool(const FilePool&) = delete;
    FilePool& operator=(const FilePool&) = delete;

    // [control, synth not rendering] The file for a path and direction (added once), raising
    // its largest offset. Load it with load_added.
    SampleFile& add(const std::string& path, Direction direction, std::uint32_t offset);
    // [control, synth not rendering] Loads the head of every file added since the last call;
    // a file that cannot be read is left unusable and reported.
    void load_added(LoadReport& report);
    // [control, synth not rendering] Waits for background loads, stops the loader and
    // forgets every file.
    void clear();

    // [control, synth not rendering] Each re-fetches the heads of the loaded files.
    void set_preload_size(std::uint32_t frames);
    void set_ram_loading(bool on);
    std::uint32_t preload_size() const noexcept { return preload_size_; }
    bool ram_loading() const noexcept { return ram_loading_; }

    // [control] Blocks until every requested stream has finished.
    void wait_for_background_loading();
    // [control] Frees streamed data that no voice read for idle_seconds; the files freed.
    // The loader thread runs the same collection every second or so.
    std::size_t collect_garbage(double idle_seconds);

    // [audio] A voice needs the rest of the file: counts it as a reader and requests the
    // stream when none exists. True when the streamed data is or will become readable; the
    // voice then calls end_stream when it stops.
    bool begin_stream(SampleFile& file) noexcept;
    // [audio] The voice no longer reads the streamed data.
    void end_stream(SampleFile& file) noexcept;
    // [audio] Counts a block in which a voice had to play frames not loaded yet.
    // (A statistic: relaxed, orders nothing.)
    void note_underrun() noexcept { underruns_.fetch_add(1, std::memory_order_relaxed); }

    // [any] Blocks that played frames not loaded yet, since construction.
    std::uint64_t underruns() const noexcept { return underruns_.load(std::memory_order_relaxed); }
    // [control, synth not rendering]
    std::size_t file_count() const noexcept { return files_.size(); }
    const SampleFile& file(std::size_t i) const noexcept { return *files_[i]; }

private:
    std::uint32_t head_frames(const SampleFile& file) const noexcept;
    static void take_head(SampleFile& file, std::shared_ptr<const AudioBuffer> head,
                          std::uint32_t want) noexcept;
    void load_head(SampleFile& file, LoadReport* report);
    void refetch_heads();
    void ensure_loader();
    void stop_loader();
    void loader_main();
    void stream(SampleFile& file);
    static bool stream_forward(SampleFile& file, SampleReader& reader);
    static void publish_stream_buffer(SampleFile& file, std::unique_ptr<AudioBuffer> buffer);
    std::size_t collect_garbage_locked(double idle_seconds);

    std::vector<std::unique_ptr<SampleFile>> files_;
    std::size_t loaded_count_ = 0;
    // The heads loaded before whole-file loading went on; held until it goes off.
    std::vector<std::shared_ptr<const AudioBuffer>> heads_during_ram_loading_;
    std::uint32_t preload_size_ = kDefaultPreloadSize;
    bool ram_loading_ = false;

    std::thread loader_;
    sem_t wake_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint32_t> outstanding_{0};
    std::atomic<std::uint64_t> underruns_{0};
    std::mutex loader_mutex_; // the loader's scan, streams and collections; add and clear
    std::mutex idle_mutex_;   // with idle_cv_: waiting for outstanding_ to reach 0
    std::condition_variable idle_cv_;
};

} // namespace sorvel::sfz
