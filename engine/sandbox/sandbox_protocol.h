#pragma once
// The byte contract between the engine and a sandbox worker process: the shared region's
// layout, the control command codes, the work-file text, the worker's command line and the
// start-up lines the worker prints. Both sides of the link use these definitions, so a field
// moves in one place only.
//
// Threads: every function here is pure and may run on any thread; those that return strings
// allocate and are for control threads. RegionView touches only the mapped bytes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

namespace sandbox {

inline constexpr std::uint32_t kMagic = 0x31485653u; // "SVH1" little-endian
// The region's layout version, written by the host at offset 4 and stated by the worker in its
// ready line ("layout"); each side refuses a peer of another layout. 2: the audio header's block
// status at offset 44, which a worker of layout 1 never writes (every block would read as
// processed).
inline constexpr std::int32_t kVersion = 2;
inline constexpr std::int32_t kChannels = 2;
inline constexpr std::int64_t kHeaderBytes = 64;
inline constexpr std::int64_t kControlBytes = 256;
inline constexpr std::int64_t kPayloadBytes = 1048576;
inline constexpr std::int64_t kFixedBytes = kHeaderBytes + kControlBytes + kPayloadBytes;
// The largest component or controller state either side sends or takes.
inline constexpr std::int64_t kMaxStateBytes = std::int64_t{1} << 30;

// Header field offsets.
inline constexpr std::size_t kOffMagic = 0, kOffVersion = 4, kOffCapacity = 8, kOffChannels = 12,
                             kOffAudioRequestSeq = 16, kOffAudioResponseSeq = 24,
                             kOffAudioFrames = 32, kOffAudioCommand = 36, kOffAudioFault = 40,
                             kOffAudioStatus = 44, kOffHeaderZero = 48;
inline constexpr std::size_t kOffAudio = 64;

// Control block field offsets, relative to the control block.
inline constexpr std::size_t kCtlRequestSeq = 0, kCtlResponseSeq = 8, kCtlCommand = 16,
                             kCtlStatus = 20, kCtlArg1 = 24, kCtlArg2 = 28, kCtlPayloadLength = 32,
                             kCtlOk = 36, kCtlWide1 = 40, kCtlWide2 = 48, kCtlValue = 64,
                             kCtlBeat = 72, kCtlTempo = 80, kCtlLoopStart = 88, kCtlLoopEnd = 96,
                             kCtlFault = 104;

enum class AudioCommand : std::int32_t { Process = 1, Quit = 2 };

enum class ControlCommand : std::int32_t {
    SetParameter = 1,
    GetParameter = 2,
    GetComponentState = 3,
    SetComponentState = 4,
    GetControllerState = 5,
    SetControllerState = 6,
    FlushParameters = 7,
    QueryLatencyTail = 8,
    Reconfigure = 9,
    OfflineMode = 10,
    BusArrangement = 11,
    ProcessContext = 12,
    StatePartIn = 13,
    StatePartOut = 14,
    CommitState = 15,
};

// A state larger than the payload area crosses in parts of at most kPayloadBytes, all under
// one hold of the host's mutex, so no other request comes between them:
//  - Out of the worker: the host writes -1 into the wide field at 48 and sends a state read
//    (3 or 5). The reply carries the whole length there and the first part in the payload
//    (a worker that leaves -1 predates parts: its payload is the whole state). The host asks
//    for each further part with StatePartOut (wide 40 = its offset); each reply carries the
//    part and the whole length again. The worker lets the state go after its last part or at
//    any other command.
//  - Into the worker: StatePartIn for each part in order from offset 0 (wide 40 = offset,
//    wide 48 = whole length, the part in the payload); the worker answers with the count of
//    bytes it holds in wide 40. Then CommitState (first integer = the command the state is
//    for, 4 or 6; wide 48 = whole length; wide 40 = -1) hands the gathered state to the
//    plug-in: the worker writes the whole length into wide 40 once the plug-in had it, and
//    ok is the plug-in's answer.

// What the worker caught around the plug-in call of a request, sent with its response (the
// audio header's fault field, the control block's fault field): the call then counts as
// failed. ProcessThrew is the plug-in's process (a block, or a flush's 0-frame call).
enum class CallFault : std::int32_t { None = 0, Threw = 1, ProcessThrew = 2 };

// What the worker says of an audio request's block, sent with its response (the audio header's
// status field). Any value but Processed leaves the block unprocessed: the host keeps its own
// input and does not read the samples back. A worker that never writes the field (it stays 0
// from the region's creation) reports every block processed.
enum class BlockStatus : std::int32_t {
    Processed = 0,
    // The plug-in answered the block with failure.
    Failed = 1,
    // The plug-in is not active (its last reconfigure failed).
    Inactive = 2,
};

// Transport flag bits of the process-context command.
inline constexpr std::int64_t kTransportValid = 1, kTransportPlaying = 2, kTransportLoop = 4;

inline constexpr const char* kBootstrapText =
    "import sys;sys.path.insert(0,sys.argv[1]);from core.plugin_host_worker import "
    "worker_main;raise SystemExit(worker_main(sys.argv[2]))";
inline constexpr const char* kFrozenFlag = "--plugin-host";

constexpr std::int64_t region_size(std::int32_t capacity) noexcept {
    return 8 * static_cast<std::int64_t>(capacity) + kFixedBytes;
}
constexpr std::int64_t control_offset(std::int32_t capacity) noexcept {
    return kHeaderBytes + 8 * static_cast<std::int64_t>(capacity);
}
constexpr std::int64_t payload_offset(std::int32_t capacity) noexcept {
    return control_offset(capacity) + kControlBytes;
}

// A payload length as the peer reported it: read unsigned, capped at the payload area.
constexpr std::uint32_t capped_payload_length(std::int32_t reported) noexcept {
    const auto n = static_cast<std::uint32_t>(reported);
    return n > static_cast<std::uint32_t>(kPayloadBytes) ? static_cast<std::uint32_t>(kPayloadBytes)
                                                         : n;
}

// Typed access to a mapped region. The two sequence pairs are the only fields shared while
// both sides run: a side writes every other field of a request or response before it stores
// the sequence that publishes it, and reads them only after it saw that sequence. Other
// fields are plain bytes (memcpy), ordered by those stores and loads.
class RegionView {
public:
    RegionView() noexcept = default;
    RegionView(std::uint8_t* base, std::int32_t capacity) noexcept
        : base_(base), capacity_(capacity), control_(base + control_offset(capacity)) {}

    std::uint8_t* base() const noexcept { return base_; }
    std::int32_t capacity() const noexcept { return capacity_; }
    float* audio() const noexcept { return reinterpret_cast<float*>(base_ + kOffAudio); }
    std::uint8_t* payload() const noexcept { return control_ + kControlBytes; }

    template <class T>
    T header(std::size_t off) const noexcept {
        return read<T>(base_ + off);
    }
    template <class T>
    void set_header(std::size_t off, T v) const noexcept {
        write(base_ + off, v);
    }
    template <class T>
    T control(std::size_t off) const noexcept {
        return read<T>(control_ + off);
    }
    template <class T>
    void set_control(std::size_t off, T v) const noexcept {
        write(control_ + off, v);
    }

    // A request sequence, published with a full barrier; pairs with the peer's acquire load
    // in load_sequence, which then sees every field written before it.
    void publish_request(std::size_t off_in_region, std::int64_t seq) const noexcept {
        seq_ref(off_in_region).exchange(seq, std::memory_order_seq_cst);
    }
    // A response sequence, published with release order; pairs with the requester's acquire
    // load in load_sequence.
    void publish_response(std::size_t off_in_region, std::int64_t seq) const noexcept {
        seq_ref(off_in_region).store(seq, std::memory_order_release);
    }
    // Acquire: pairs with the peer's publish_request or publish_response.
    std::int64_t load_sequence(std::size_t off_in_region) const noexcept {
        return seq_ref(off_in_region).load(std::memory_order_acquire);
    }
    std::size_t control_base() const noexcept {
        return static_cast<std::size_t>(control_offset(capacity_));
    }

private:
    template <class T>
    static T read(const std::uint8_t* p) noexcept {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    template <class T>
    static void write(std::uint8_t* p, T v) noexcept {
        std::memcpy(p, &v, sizeof v);
    }
    std::atomic_ref<std::int64_t> seq_ref(std::size_t off) const noexcept {
        return std::atomic_ref<std::int64_t>(*reinterpret_cast<std::int64_t*>(base_ + off));
    }

    std::uint8_t* base_ = nullptr;
    std::int32_t capacity_ = 0;
    std::uint8_t* control_ = nullptr;
};

// Zeroes a freshly mapped region and writes its header and the control status.
void initialise_region(const RegionView& region) noexcept;

} // namespace sandbox

// [any] The work-file escaping: backslash, double quote and line feed escaped; every other
// byte below 0x20 as \u00XX (lower-case hex); everything else as it is.
std::string json_escape(std::string_view text);

// [any] The work file's one-line JSON object.
std::string build_work_file_text(std::string_view region_path, std::string_view plugin_path,
                                 std::string_view uid, std::int32_t capacity,
                                 std::uint64_t request_handle, std::uint64_t response_handle);

// [any] Start-up line tests: the type marker "t":"<type>" anywhere in the line; a string
// field (empty when missing; \n unescaped to a line feed, other escapes taken literally);
// "instrument" is true only when the bytes true follow "instrument": directly; the worker's
// "layout" as an integer.
bool json_line_has_type(std::string_view line, std::string_view type);
std::string json_find_string(std::string_view line, std::string_view key);
bool json_find_bool(std::string_view line, std::string_view key);
// [any] An integer field ("key":<decimal>); `missing` when the line has none.
std::int64_t json_find_integer(std::string_view line, std::string_view key, std::int64_t missing);

// [any] The Windows command-line quoting of one argument, and the joined command line. The
// worker is started from an argument vector; the joined text is kept for diagnostics only.
std::string quote_command_line_argument(std::string_view arg);
std::string join_command_line(const std::vector<std::string>& args);

// [any] The worker's argument vector: the frozen form when project_folder is empty, else the
// interpreter bootstrap.
std::vector<std::string> worker_arguments(const std::string& executable,
                                          const std::string& work_file_path,
                                          const std::string& project_folder);

// The worker's side of the work file, parsed.
struct WorkFileFields {
    std::string shm_path, plugin_path, uid;
    std::int64_t max_frames = 0;
    std::int64_t request_handle = -1, response_handle = -1;
};
// [any] Parses a work file's text; false when a field is missing or malformed.
bool parse_work_file_text(std::string_view text, WorkFileFields& out);

} // namespace sorvel
