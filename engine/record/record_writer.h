#pragma once
// One take of a recording: the audio thread pushes whole frames of some input channels into a
// lock-free ring, and a writer thread of the take's own drains the ring into a 32-bit float WAV
// file. The audio thread never waits on the disk; a frame it cannot store (full ring, or a take
// at the largest size a WAV header can state) is counted as dropped, never lost silently. A
// failed file write stops the writing for good (the ring is still drained, so the audio side
// keeps running) and makes the take report failure.
//
// Threads: start and stop on a control thread; write and push on the audio thread, never
// overlapping stop (the engine takes a take out of its active list, or marks it cut short so
// that the audio thread only counts its frames as dropped, before stopping it); the readers on
// any thread.
#include "engine/platform/regular_file.h"
#include "engine/platform/text.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace sorvel {

// Test-only fault injection for a writer; production code never sets these.
struct RecordWriterTestHooks {
    // While set, the writer thread takes nothing from the ring (a stalled disk), unless stop
    // was requested. Relaxed: a plain flag polled by the writer loop.
    std::atomic<bool> stall_writer{false};
    // Data bytes the take is taken to hold already before its first sample, so the limit of
    // the header's 32-bit sizes is reached without a file of that size. Set before start.
    std::uint64_t preloaded_data_bytes = 0;
    // Sample data writes that would take the file's data past this many bytes fail as a full
    // disk would. Set before start; the default never fails.
    std::uint64_t fail_data_writes_past_bytes = UINT64_MAX;
    // Called by stop on its own (control) thread before it joins the writer thread, so a test
    // sees where the take is finished. Set on that thread while the take runs.
    std::function<void()> before_stop;
};

class RecordWriter {
public:
    // Single producer (audio thread), single consumer (writer thread). Indices are running
    // counts of samples; the element of index i lives at samples[i & mask]. The ring holds
    // write_index - read_index samples, at most capacity - 1.
    struct Ring {
        explicit Ring(std::uint64_t capacity_samples);
        std::unique_ptr<float[]> samples;
        std::uint64_t capacity = 0; // a power of two
        std::uint64_t mask = 0;
        // Written only by the writer thread; released after the samples were copied out, and
        // read by the audio thread with acquire before it reuses their slots.
        std::atomic<std::uint64_t> read_index{0};
        // Written only by the audio thread; released after the samples were copied in, and
        // read by the writer thread with acquire before it copies them out.
        std::atomic<std::uint64_t> write_index{0};
    };

    // The largest sample data a take may hold: the RIFF size (data + 36) must fit 32 bits.
    static constexpr std::uint64_t kMaxDataBytes = 4294967259ull;
    static constexpr std::size_t kHeaderBytes = 44;
    static constexpr std::uint64_t kWriterChunkSamples = 4096;

    RecordWriter() = default;
    // [control] Stops a running take, or abandons a prepared one, first.
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // [control] prepare, then begin; a writer that fails either is abandoned, so a refused
    // start leaves no file changed or created behind. False when already recording or
    // prepared, when channels is not positive, or as prepare and begin. Allocates; a thread
    // that cannot be created is a thrown std::system_error.
    bool start(const std::string& path, std::int32_t channels, double sample_rate);

    // [control] Everything of a start that can fail without touching the file: opens it
    // without changing it (an existing take keeps its contents, a missing one is created
    // empty), checks that it can take the header, sizes the ring to ten seconds of samples and
    // starts the writer thread, which waits. False, with nothing left open or created, when
    // already recording or prepared, when channels is not positive, or when the file cannot
    // be opened or has no room for the header. Allocates; a thread that cannot be created is
    // a thrown std::system_error, with nothing left either.
    bool prepare(const std::string& path, std::int32_t channels, double sample_rate);
    // [control, prepared] Writes the header of an empty take over the start of the file and
    // cuts the file there; the take then records. False (the writer stays prepared for
    // abandon) when the header cannot be written, which the room prepare found makes a
    // failing device's case only.
    bool begin();
    // [control] Drops a take prepared but not begun: the writer thread joined, the file
    // closed, and removed when prepare created it. Nothing otherwise.
    void abandon() noexcept;
    // [control, prepared or recording] The file of the take; new_name is empty.
    const FileIdentity& file_identity() const noexcept { return identity_; }

    // [audio] push when recording with a ring; else nothing.
    void write(const float* input, std::uint64_t frames, std::int32_t input_channels,
               std::int32_t first_channel, std::int32_t channels) noexcept;

    // [audio] Copies channels [first_channel, first_channel + channels) of each interleaved
    // input frame into the ring; returns the samples stored. Frames that do not fit the ring or
    // the size limit are counted in dropped_frames. An argument that does not describe a
    // channel range of the input, or a channel count other than the take's, stores nothing.
    std::uint64_t push(const float* input, std::uint64_t frames, std::int32_t input_channels,
                       std::int32_t first_channel, std::int32_t channels) noexcept;

    // [audio] Counts frames of the take's span that never reached push (delivered by the
    // device while the audio thread could not hand them over) as dropped.
    void count_dropped(std::uint64_t frames) noexcept {
        // Relaxed: one writer (the audio thread); read for reporting only.
        dropped_frames_.store(dropped_frames_.load(std::memory_order_relaxed) + frames,
                              std::memory_order_relaxed);
    }

    // [control] Joins the writer thread after it drained the ring, rewrites the header with
    // frames_written and closes the file; a failed header rewrite or close counts as a write
    // error. Nothing when not recording. Called from the writer thread itself it throws
    // std::system_error (resource deadlock).
    void stop();

    // [any]
    bool is_recording() const noexcept { return is_recording_.load(std::memory_order_acquire); }
    // [any] Whole frames the file accepted so far.
    std::int64_t frames_written() const noexcept {
        return frames_written_.load(std::memory_order_relaxed);
    }
    // [any] Frames of pushed blocks that were not stored.
    std::uint64_t dropped_frames() const noexcept {
        return dropped_frames_.load(std::memory_order_relaxed);
    }
    // [any] True once a write of the file failed.
    bool write_failed() const noexcept { return write_failed_.load(std::memory_order_relaxed); }
    // [any, after stop] The take holds every pushed frame, at least one, and no write failed.
    bool ok() const noexcept {
        return frames_written() > 0 && !write_failed() && dropped_frames() == 0;
    }
    // [control]
    const std::string& file_path() const noexcept { return file_path_; }
    std::int32_t channels() const noexcept { return channels_; }
    double sample_rate() const noexcept { return sample_rate_; }
    // [control, stopped] or [any] for the ring's capacity while recording; null when stopped.
    const Ring* ring() const noexcept { return ring_.get(); }
    // [control, not recording] Test-only fault injection.
    RecordWriterTestHooks& test_hooks() noexcept { return hooks_; }

    // [any] The take file's 44-byte header for a take of this many frames (sizes in 32-bit
    // unsigned arithmetic, the rate truncated toward zero), little-endian.
    static void make_header(unsigned char (&out)[kHeaderBytes], std::int32_t channels,
                            double sample_rate, std::uint64_t frames) noexcept;
    // [any] Ring capacity in samples for ten seconds of the take (at least 1024, a power of
    // two).
    static std::uint64_t ring_capacity_for(std::int32_t channels, double sample_rate) noexcept;

private:
    void writer_loop() noexcept;
    // [loader] Writes n samples of the scratch to the file; false after a failure.
    bool write_samples(const float* samples, std::uint64_t n) noexcept;

    std::unique_ptr<Ring> ring_;
    std::thread writer_thread_;
    // Release on start (after the ring is installed) pairs with the acquire load in write.
    std::atomic<bool> is_recording_{false};
    // Release in stop pairs with the acquire load in the writer loop: once seen, the final
    // write_index is visible through the ring's own acquire.
    std::atomic<bool> stop_requested_{false};
    // Relaxed counters: each has one writer and is read for reporting only.
    std::atomic<std::int64_t> frames_written_{0};
    std::atomic<std::uint64_t> dropped_frames_{0};
    std::atomic<bool> write_failed_{false};
    FilePtr file_;
    FileIdentity identity_;
    // Control thread only: prepared and not yet begun or abandoned; prepare made the file.
    bool prepared_ = false;
    bool created_ = false;
    std::uint64_t samples_written_ = 0; // writer thread, then stop after the join
    std::int32_t channels_ = 2;
    double sample_rate_ = 44100.0;
    std::string file_path_;
    RecordWriterTestHooks hooks_;
};

} // namespace sorvel
