#include "engine/record/record_writer.h"

#include "engine/platform/regular_file.h"
#include "engine/platform/thread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <unistd.h>

namespace sorvel {

namespace {

void put_u16(unsigned char* p, std::uint32_t v) noexcept {
    p[0] = static_cast<unsigned char>(v & 0xFFu);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xFFu);
}

void put_u32(unsigned char* p, std::uint32_t v) noexcept {
    put_u16(p, v & 0xFFFFu);
    put_u16(p + 2, v >> 16);
}

} // namespace

RecordWriter::Ring::Ring(std::uint64_t capacity_samples)
    : samples(new float[capacity_samples]()), capacity(capacity_samples),
      mask(capacity_samples - 1) {}

RecordWriter::~RecordWriter() {
    abandon();
    try {
        stop();
    } catch (...) {
        // Only a join from the writer thread itself throws, and the writer never destroys
        // its own writer.
    }
}

void RecordWriter::make_header(unsigned char (&out)[kHeaderBytes], std::int32_t channels,
                               double sample_rate, std::uint64_t frames) noexcept {
    const auto ch = static_cast<std::uint32_t>(channels);
    const auto rate = sample_rate > 0.0 && sample_rate < 4294967296.0
                          ? static_cast<std::uint32_t>(sample_rate)
                          : 0u;
    const std::uint32_t align = ch * 4u;
    const std::uint32_t data = ch * static_cast<std::uint32_t>(frames) * 4u;
    std::memcpy(out, "RIFF", 4);
    put_u32(out + 4, data + 36u);
    std::memcpy(out + 8, "WAVEfmt ", 8);
    put_u32(out + 16, 16u);
    put_u16(out + 20, 3u);
    put_u16(out + 22, ch);
    put_u32(out + 24, rate);
    put_u32(out + 28, align * rate);
    put_u16(out + 32, align);
    put_u16(out + 34, 32u);
    std::memcpy(out + 36, "data", 4);
    put_u32(out + 40, data);
}

std::uint64_t RecordWriter::ring_capacity_for(std::int32_t channels, double sample_rate) noexcept {
    const double wanted = static_cast<double>(channels) * sample_rate * 10.0;
    // Beyond 2^40 samples no allocation could succeed anyway; the cap keeps the shift defined.
    const std::uint64_t n =
        wanted > 0.0 ? static_cast<std::uint64_t>(std::min(wanted, static_cast<double>(1ull << 40)))
                     : 0;
    if (n < 1024)
        return 1024;
    std::uint64_t capacity = 1024;
    while (capacity < n)
        capacity <<= 1;
    return capacity;
}

bool RecordWriter::start(const std::string& path, std::int32_t channels, double sample_rate) {
    if (!prepare(path, channels, sample_rate))
        return false;
    if (begin())
        return true;
    abandon();
    return false;
}

bool RecordWriter::prepare(const std::string& path, std::int32_t channels, double sample_rate) {
    if (is_recording() || prepared_ || channels <= 0)
        return false;
    // Only a regular file (or a new one) is opened, without waiting on a FIFO, and nothing of
    // it changes before begin.
    std::string error;
    bool created = false;
    const int fd = open_regular_file_unchanged(path, created, error);
    if (fd < 0)
        return false;
    FileIdentity identity;
    FilePtr file;
    if (identify_open_file(fd, identity) && reserve_file_start(fd, kHeaderBytes, error))
        file.reset(::fdopen(fd, "wb"));
    // The file prepare made goes again with everything else on every way out below.
    struct Undo {
        const std::string& path;
        bool created;
        bool armed = true;
        ~Undo() {
            if (armed && created)
                ::unlink(path.c_str());
        }
    } undo{path, created};
    if (!file) {
        ::close(fd);
        return false;
    }
    // Unbuffered: a write's result is what the file accepted, so frames_written never counts
    // samples that a later flush could still lose.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    auto ring = std::make_unique<Ring>(ring_capacity_for(channels, sample_rate));

    channels_ = channels;
    sample_rate_ = sample_rate;
    file_path_ = path;
    identity_ = std::move(identity);
    frames_written_.store(0, std::memory_order_relaxed);
    dropped_frames_.store(0, std::memory_order_relaxed);
    write_failed_.store(false, std::memory_order_relaxed);
    samples_written_ = 0;
    file_ = std::move(file);
    ring_ = std::move(ring);
    stop_requested_.store(false, std::memory_order_relaxed);
    try {
        // The thread finds the ring empty until begin lets the audio thread push.
        writer_thread_ = std::thread([this] { writer_loop(); });
    } catch (...) {
        file_.reset();
        ring_.reset();
        throw;
    }
    undo.armed = false;
    created_ = created;
    prepared_ = true;
    return true;
}

bool RecordWriter::begin() {
    if (!prepared_)
        return false;
    unsigned char header[kHeaderBytes];
    make_header(header, channels_, sample_rate_, 0);
    const int fd = ::fileno(file_.get());
    // The header first, into the room prepare found; then the file ends after it. The
    // stream's position follows, for the writer thread's appends.
    if (::pwrite(fd, header, kHeaderBytes, 0) != static_cast<ssize_t>(kHeaderBytes) ||
        ::ftruncate(fd, kHeaderBytes) != 0 || std::fseek(file_.get(), kHeaderBytes, SEEK_SET) != 0)
        return false;
    prepared_ = false;
    created_ = false;
    // Release pairs with the acquire load in is_recording() on the audio thread: the ring is
    // complete before a push can see the writer running.
    is_recording_.store(true, std::memory_order_release);
    return true;
}

void RecordWriter::abandon() noexcept {
    if (!prepared_)
        return;
    prepared_ = false;
    // Release pairs with the acquire load in writer_loop, which leaves at once: the ring is
    // empty, since nothing could push before begin.
    stop_requested_.store(true, std::memory_order_release);
    if (writer_thread_.joinable())
        writer_thread_.join();
    file_.reset();
    ring_.reset();
    if (created_)
        ::unlink(file_path_.c_str());
    created_ = false;
}

void RecordWriter::write(const float* input, std::uint64_t frames, std::int32_t input_channels,
                         std::int32_t first_channel, std::int32_t channels) noexcept {
    if (is_recording() && ring_)
        push(input, frames, input_channels, first_channel, channels);
}

std::uint64_t RecordWriter::push(const float* input, std::uint64_t frames,
                                 std::int32_t input_channels, std::int32_t first_channel,
                                 std::int32_t channels) noexcept {
    Ring* ring = ring_.get();
    if (ring == nullptr || input == nullptr || input_channels <= 0 || first_channel < 0 ||
        channels <= 0 || channels != channels_ ||
        static_cast<std::int64_t>(input_channels) <
            static_cast<std::int64_t>(first_channel) + channels)
        return 0;
    const auto ch = static_cast<std::uint64_t>(channels);
    // Relaxed: only this thread writes write_index.
    const std::uint64_t w = ring->write_index.load(std::memory_order_relaxed);
    // Acquire pairs with the release store of read_index in writer_loop: the writer has copied
    // the samples out of the slots that count as free.
    const std::uint64_t r = ring->read_index.load(std::memory_order_acquire);
    const std::uint64_t free_frames = (ring->capacity + r - w - 1) / ch;
    // Every sample ever pushed reaches the file unless a write fails, so the running write
    // index bounds the take's data size.
    const std::uint64_t data_bytes = hooks_.preloaded_data_bytes + w * 4;
    const std::uint64_t room_frames =
        data_bytes < kMaxDataBytes ? (kMaxDataBytes - data_bytes) / (ch * 4) : 0;
    const std::uint64_t count = std::min({free_frames, room_frames, frames});

    const float* src = input + first_channel;
    const auto stride = static_cast<std::uint64_t>(input_channels);
    std::uint64_t idx = w;
    for (std::uint64_t f = 0; f < count; ++f, src += stride)
        for (std::uint64_t c = 0; c < ch; ++c)
            ring->samples[(idx++) & ring->mask] = src[c];
    // Release pairs with the acquire load of write_index in writer_loop.
    ring->write_index.store(idx, std::memory_order_release);
    if (count < frames)
        count_dropped(frames - count);
    return count * ch;
}

bool RecordWriter::write_samples(const float* samples, std::uint64_t n) noexcept {
    std::uint64_t allowed = n;
    const std::uint64_t written_bytes = samples_written_ * 4;
    if (written_bytes + n * 4 > hooks_.fail_data_writes_past_bytes)
        allowed = hooks_.fail_data_writes_past_bytes > written_bytes
                      ? (hooks_.fail_data_writes_past_bytes - written_bytes) / 4
                      : 0;
    const std::size_t accepted = std::fwrite(samples, sizeof(float), allowed, file_.get());
    samples_written_ += accepted;
    // Relaxed: a report for control threads, updated only here.
    frames_written_.store(
        static_cast<std::int64_t>(samples_written_ / static_cast<std::uint64_t>(channels_)),
        std::memory_order_relaxed);
    return accepted == n;
}

void RecordWriter::writer_loop() noexcept {
    ScopedThreadRole role(ThreadRole::Loader);
    alignas(32) float scratch[kWriterChunkSamples] = {};
    Ring* ring = ring_.get();
    bool writing = true;
    for (;;) {
        // Acquire pairs with the release store in stop: the last push came before it.
        const bool stopping = stop_requested_.load(std::memory_order_acquire);
        // Acquire pairs with the release store of write_index in push.
        const std::uint64_t w = ring->write_index.load(std::memory_order_acquire);
        const std::uint64_t r = ring->read_index.load(std::memory_order_relaxed);
        if (stopping && w == r)
            return;
        const bool stalled = !stopping && hooks_.stall_writer.load(std::memory_order_relaxed);
        const std::uint64_t n = stalled ? 0 : std::min(w - r, kWriterChunkSamples);
        for (std::uint64_t i = 0; i < n; ++i)
            scratch[i] = ring->samples[(r + i) & ring->mask];
        if (n > 0) {
            // Release pairs with the acquire load of read_index in push: the copy is done
            // before the slots are reused.
            ring->read_index.store(r + n, std::memory_order_release);
            // After a failure the ring is still drained, so the audio side never stalls on a
            // dead file; the take is already marked failed.
            if (writing && file_ && !write_samples(scratch, n)) {
                writing = false;
                write_failed_.store(true, std::memory_order_relaxed);
            }
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void RecordWriter::stop() {
    if (!is_recording())
        return;
    if (writer_thread_.get_id() == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    if (hooks_.before_stop)
        hooks_.before_stop();
    // Release pairs with the acquire load in writer_loop.
    stop_requested_.store(true, std::memory_order_release);
    is_recording_.store(false, std::memory_order_relaxed);
    if (writer_thread_.joinable())
        writer_thread_.join();
    if (file_) {
        unsigned char header[kHeaderBytes];
        make_header(header, channels_, sample_rate_, static_cast<std::uint64_t>(frames_written()));
        const bool header_ok = std::fseek(file_.get(), 0, SEEK_SET) == 0 &&
                               std::fwrite(header, 1, kHeaderBytes, file_.get()) == kHeaderBytes;
        const bool closed = std::fclose(file_.release()) == 0;
        if (!header_ok || !closed)
            write_failed_.store(true, std::memory_order_relaxed);
    }
    ring_.reset();
}

} // namespace sorvel
