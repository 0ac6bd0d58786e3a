/*
 * Runs the worker's end of the link: it checks the work file and shared region, has the factory
 * make the plug-in, then loops, blocking on the request descriptor. Each wake compares two
 * sequence numbers in the region with the last ones answered, control first and audio second, so a
 * signal alone starts no work. Replies go into the region before their sequence is published, and
 * one write to the response descriptor then wakes the host. StateStaging lives across requests,
 * because a state larger than one payload takes several of them.
 */
#include "engine/sandbox/sandbox_worker.h"

#include "engine/sandbox/private_folder.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <new>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvel {

namespace {

// Loops because write may accept only part of the text. An interrupted call is retried; any other
// failure ends it silently, so callers never learn that the text was cut short.
void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Leaves text untouched when the file cannot be opened. An empty file still counts as read and
// gives an empty text, which is left to the parser to judge.
bool read_file(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// A state crossing in parts (see sandbox_protocol.h): the one gathered from the host before
// the plug-in gets it, and the one the plug-in gave until the host has read every part.
struct StateStaging {
    std::vector<std::uint8_t> in;
    // Whole length declared by the part at offset 0; every later part and the commit must repeat
    // it.
    std::int64_t in_length = 0;
    std::vector<std::uint8_t> out;
};

// Swapping with a temporary gives the memory back, which clear() would keep; a state can be large.
void release(std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t>().swap(bytes);
}

constexpr auto kPartBytes = static_cast<std::size_t>(sandbox::kPayloadBytes);

// One more part of a state from the host; false (and nothing kept) when it does not follow
// the parts before it or the whole would exceed the largest state.
bool take_state_part(const sandbox::RegionView& region, StateStaging& staging) {
    const std::int64_t offset = region.control<std::int64_t>(sandbox::kCtlWide1);
    const std::int64_t length = region.control<std::int64_t>(sandbox::kCtlWide2);
    // The cast turns a negative length into a huge one (-1 becomes 4294967295), so the one
    // comparison with kPartBytes below refuses it too.
    const auto part =
        static_cast<std::uint32_t>(region.control<std::int32_t>(sandbox::kCtlPayloadLength));
    // Offset 0 starts afresh, even in the middle of another transfer.
    if (offset == 0) {
        release(staging.in);
        staging.in_length = length;
        if (length <= 0 || length > sandbox::kMaxStateBytes)
            return false;
        try {
            // Reserving the whole length here confines allocation failure to this try block: the
            // checks below never let the parts exceed that length, so the insert does not have to
            // grow the vector.
            staging.in.reserve(static_cast<std::size_t>(length));
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // With length 10 and 6 bytes gathered, only offset 6 fits: a part of 4 ends at 10 and passes,
    // a part of 5 ends at 11 and drops the whole transfer. The sum is reached only once offset
    // equals the gathered size, so a wild offset cannot overflow it.
    const bool follows = part <= kPartBytes && length == staging.in_length &&
                         offset == static_cast<std::int64_t>(staging.in.size()) &&
                         offset + part <= length;
    if (!follows) {
        release(staging.in);
        return false;
    }
    staging.in.insert(staging.in.end(), region.payload(), region.payload() + part);
    return true;
}

// Arguments and reply share the same control fields, so a case must read what it needs before it
// writes a result there. The caller publishes the response sequence only after this returns.
void answer_control(const sandbox::RegionView& region, SandboxedPlugin& plugin,
                    StateStaging& staging) {
    using sandbox::ControlCommand;
    const auto command =
        static_cast<ControlCommand>(region.control<std::int32_t>(sandbox::kCtlCommand));
    // A transfer in parts ends at the first request that is not one of its own.
    if (command != ControlCommand::StatePartIn && command != ControlCommand::CommitState)
        release(staging.in);
    // Any other command between two reads, even GetParameter, frees the waiting state; the next
    // StatePartOut then finds nothing held and is refused.
    if (command != ControlCommand::StatePartOut)
        release(staging.out);
    bool ok = false;
    std::int32_t latency = 0;
    std::int64_t tail = 0;
    std::vector<std::uint8_t> bytes;
    // Copies the payload into the worker's own memory, with the host's length passed through
    // capped_payload_length first, so the plug-in is never handed a pointer into the region.
    const auto payload_in = [&] {
        const std::uint32_t n = sandbox::capped_payload_length(
            region.control<std::int32_t>(sandbox::kCtlPayloadLength));
        return std::vector<std::uint8_t>(region.payload(), region.payload() + n);
    };
    const auto payload_out = [&](const std::uint8_t* data, std::size_t size) {
        const std::size_t n = std::min(size, kPartBytes);
        std::copy_n(data, n, region.payload());
        region.set_control<std::int32_t>(
            sandbox::kCtlPayloadLength,
            plugin.reported_payload_length(static_cast<std::int32_t>(n)));
    };
    // A state reply: its whole length and first part; the rest waits for the host's reads.
    const auto state_out = [&](std::vector<std::uint8_t>& state) {
        const auto length = static_cast<std::int64_t>(state.size());
        payload_out(state.data(), state.size());
        region.set_control<std::int64_t>(sandbox::kCtlWide2, plugin.reported_state_length(length));
        if (state.size() > kPartBytes && length <= sandbox::kMaxStateBytes)
            staging.out = std::move(state);
    };
    const auto latency_out = [&] {
        // The short circuit skips the query when the command itself failed; latency and tail are
        // then sent as 0.
        ok = ok && plugin.latency_tail(latency, tail);
        // Latency fills only four bytes of this eight-byte field, which may still hold a request
        // argument such as Reconfigure's frame count. Zeroing it first keeps old bytes out of the
        // other half.
        region.set_control<std::int64_t>(sandbox::kCtlWide1, 0);
        region.set_control<std::int32_t>(sandbox::kCtlWide1, latency);
        region.set_control<std::int64_t>(sandbox::kCtlWide2, tail);
    };
    switch (command) {
    case ControlCommand::SetParameter:
        ok = plugin.set_parameter(
            static_cast<std::uint32_t>(region.control<std::int32_t>(sandbox::kCtlArg1)),
            region.control<double>(sandbox::kCtlValue),
            region.control<std::int32_t>(sandbox::kCtlArg2));
        break;
    case ControlCommand::GetParameter: {
        double value = 0.0;
        ok = plugin.get_parameter(
            static_cast<std::uint32_t>(region.control<std::int32_t>(sandbox::kCtlArg1)), value);
        region.set_control<double>(sandbox::kCtlValue, value);
        break;
    }
    case ControlCommand::GetComponentState:
        ok = plugin.component_state(bytes);
        state_out(bytes);
        break;
    case ControlCommand::SetComponentState:
        ok = plugin.set_component_state(payload_in());
        break;
    case ControlCommand::GetControllerState:
        ok = plugin.controller_state(bytes);
        state_out(bytes);
        break;
    case ControlCommand::StatePartOut: {
        const std::int64_t offset = region.control<std::int64_t>(sandbox::kCtlWide1);
        const auto held = static_cast<std::int64_t>(staging.out.size());
        // Offset 0 is refused because the first part already went out with the state reply. With
        // nothing held, held is 0 and every offset fails.
        ok = offset > 0 && offset < held;
        if (!ok)
            break;
        const auto at = static_cast<std::size_t>(offset);
        payload_out(staging.out.data() + at, staging.out.size() - at);
        region.set_control<std::int64_t>(sandbox::kCtlWide2, held);
        // The copy that reaches the end frees the state, so the last part can be fetched only
        // once, while earlier offsets may be repeated until then.
        if (at + kPartBytes >= staging.out.size())
            release(staging.out);
        break;
    }
    case ControlCommand::StatePartIn:
        ok = take_state_part(region, staging);
        // Reports the bytes gathered so far, which is the offset the next part must carry; after a
        // refusal it is 0.
        region.set_control<std::int64_t>(sandbox::kCtlWide1,
                                         static_cast<std::int64_t>(staging.in.size()));
        break;
    case ControlCommand::CommitState: {
        const auto target =
            static_cast<ControlCommand>(region.control<std::int32_t>(sandbox::kCtlArg1));
        const std::int64_t length = region.control<std::int64_t>(sandbox::kCtlWide2);
        // The declared, remembered and gathered lengths must all agree, and the target must be one
        // of the two state setters. Otherwise the parts are dropped and the host has to begin
        // again at offset 0.
        const bool whole = length > 0 && length == staging.in_length &&
                           length == static_cast<std::int64_t>(staging.in.size()) &&
                           (target == ControlCommand::SetComponentState ||
                            target == ControlCommand::SetControllerState);
        if (!whole) {
            release(staging.in);
            break;
        }
        // Taking the bytes out of staging first uses them up whether or not the plug-in accepts
        // them, so a repeated commit finds nothing and is refused.
        const std::vector<std::uint8_t> state = std::move(staging.in);
        release(staging.in);
        ok = target == ControlCommand::SetComponentState ? plugin.set_component_state(state)
                                                         : plugin.set_controller_state(state);
        region.set_control<std::int64_t>(sandbox::kCtlWide1, length);
        break;
    }
    case ControlCommand::SetControllerState:
        ok = plugin.set_controller_state(payload_in());
        break;
    case ControlCommand::FlushParameters:
        ok = plugin.flush_parameters();
        break;
    case ControlCommand::QueryLatencyTail:
        // Set beforehand so that latency_tail's own answer decides the result.
        ok = true;
        latency_out();
        break;
    case ControlCommand::Reconfigure: {
        const std::int64_t frames = region.control<std::int64_t>(sandbox::kCtlWide1);
        // Checked as 64 bits before narrowing, so a huge count cannot wrap into a valid one, and
        // no block size above the region's capacity reaches the plug-in.
        ok = frames > 0 && frames <= region.capacity() &&
             plugin.reconfigure(region.control<double>(sandbox::kCtlValue),
                                static_cast<std::int32_t>(frames));
        latency_out();
        break;
    }
    case ControlCommand::OfflineMode:
        ok = plugin.set_offline(region.control<std::int64_t>(sandbox::kCtlWide1) != 0);
        latency_out();
        break;
    case ControlCommand::BusArrangement: {
        const std::string text = plugin.arrangement();
        // Text has no follow-up reads: whatever exceeds one payload is cut off.
        payload_out(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        ok = true;
        break;
    }
    case ControlCommand::ProcessContext: {
        HostTransportSnapshot s;
        // The numbers below are copied even when the valid bit is clear; s.valid travels with
        // them.
        const std::int64_t flags = region.control<std::int64_t>(sandbox::kCtlWide2);
        s.valid = (flags & sandbox::kTransportValid) != 0;
        s.playing = (flags & sandbox::kTransportPlaying) != 0;
        s.loop_active = (flags & sandbox::kTransportLoop) != 0;
        s.time_sig_numerator = region.control<std::int32_t>(sandbox::kCtlArg1);
        s.time_sig_denominator = region.control<std::int32_t>(sandbox::kCtlArg2);
        s.position_samples = region.control<std::int64_t>(sandbox::kCtlWide1);
        s.sample_rate = region.control<double>(sandbox::kCtlValue);
        s.ppq_position = region.control<double>(sandbox::kCtlBeat);
        s.tempo_bpm = region.control<double>(sandbox::kCtlTempo);
        s.loop_start_ppq = region.control<double>(sandbox::kCtlLoopStart);
        s.loop_end_ppq = region.control<double>(sandbox::kCtlLoopEnd);
        plugin.set_context(s);
        ok = true;
        break;
    }
    default:
        ok = false;
        break;
    }
    // Taking the fault clears it, so one raised by a control call is not reported again with the
    // next audio block. It also overrides the result: a call that returned true but left a fault
    // is answered with ok 0.
    const sandbox::CallFault fault = plugin.take_fault();
    region.set_control<std::int32_t>(sandbox::kCtlFault, static_cast<std::int32_t>(fault));
    region.set_control<std::int32_t>(sandbox::kCtlOk, ok && fault == sandbox::CallFault::None);
    region.set_control<std::int32_t>(sandbox::kCtlStatus, 1);
}

} // namespace

void print_ready_line(const SandboxReadyInfo& info) {
    write_all(STDOUT_FILENO, "{\"t\":\"ready\",\"name\":\"" + json_escape(info.name) +
                                 "\",\"instrument\":" + (info.instrument ? "true" : "false") +
                                 ",\"layout\":" + std::to_string(sandbox::kVersion) + "}\n");
}

void print_fatal_line(const std::string& error) {
    write_all(STDOUT_FILENO, "{\"t\":\"fatal\",\"error\":\"" + json_escape(error) + "\"}\n");
}

int run_sandbox_worker(const std::string& work_file_path, const SandboxedPluginFactory& factory) {
    std::string text;
    WorkFileFields fields;
    // The cap of 1 << 24, or 16777216 frames, keeps the later cast to int32_t from overflowing.
    if (!read_file(work_file_path, text) || !parse_work_file_text(text, fields) ||
        fields.max_frames > (1 << 24)) {
        print_fatal_line("cannot read the sandbox work file");
        return 2;
    }
    // Before anything that may hang: the host's folder goes with the host.
    arm_sandbox_folder_removal(fields.shm_path, work_file_path);
    const int fd = ::open(fields.shm_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    const auto capacity = static_cast<std::int32_t>(fields.max_frames);
    const auto size = static_cast<std::size_t>(sandbox::region_size(capacity));
    struct stat st {};
    // The size must match exactly: touching mapped pages beyond the end of a shorter file would
    // kill the worker with SIGBUS.
    if (fd < 0 || ::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) != size) {
        print_fatal_line("cannot open the sandbox shared region");
        return 2;
    }
    // The mapping outlives the closed descriptor and is never undone here, so it is still there
    // when the plug-in is destroyed on return.
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (view == MAP_FAILED) {
        print_fatal_line("cannot map the sandbox shared region");
        return 2;
    }
    const sandbox::RegionView region(static_cast<std::uint8_t*>(view), capacity);
    // The view was built with the work file's capacity, so the header has to state the same one
    // before anything else is read through it.
    if (region.header<std::uint32_t>(sandbox::kOffMagic) != sandbox::kMagic ||
        region.header<std::int32_t>(sandbox::kOffCapacity) != capacity) {
        print_fatal_line("sandbox shared region has an unexpected header");
        return 2;
    }
    // A host of another layout reads or writes fields this worker does not.
    if (const auto version = region.header<std::int32_t>(sandbox::kOffVersion);
        version != sandbox::kVersion) {
        print_fatal_line("sandbox shared region has layout " + std::to_string(version) +
                         "; this worker speaks layout " + std::to_string(sandbox::kVersion));
        return 2;
    }
    SandboxReadyInfo ready;
    std::string error;
    std::unique_ptr<SandboxedPlugin> plugin = factory(fields, region, ready, error);
    if (!plugin) {
        print_fatal_line(error.empty() ? "cannot load the plug-in" : error);
        return 2;
    }
    // Printed only once the plug-in exists; every earlier return has printed a fatal line instead.
    print_ready_line(ready);

    const int request_fd = static_cast<int>(fields.request_handle);
    const int response_fd = static_cast<int>(fields.response_handle);
    const std::size_t control_seq = region.control_base() + sandbox::kCtlRequestSeq;
    const std::size_t control_response = region.control_base() + sandbox::kCtlResponseSeq;
    // Both counters start at 0, so a first request must carry some other number to be noticed.
    std::int64_t audio_answered = 0;
    std::int64_t control_answered = 0;
    StateStaging staging;
    const std::uint64_t one = 1;
    for (;;) {
        std::uint64_t count = 0;
        const ssize_t n = ::read(request_fd, &count, sizeof count);
        if (n < 0 && errno == EINTR)
            continue;
        // Anything but a full eight-byte read, end of file included, counts as the host being
        // gone. The value read is unused, since the sequences say what is pending.
        if (n != static_cast<ssize_t>(sizeof count))
            return 3;
        bool answered = false;
        const std::int64_t control = region.load_sequence(control_seq);
        // If the sequence moves from 4 to 6 before the worker wakes, the command runs once and 6
        // is answered. Control goes before audio, so a parameter set in the same wake reaches the
        // plug-in before the block.
        if (control != control_answered) {
            answer_control(region, *plugin, staging);
            control_answered = control;
            region.publish_response(control_response, control);
            answered = true;
        }
        const std::int64_t audio = region.load_sequence(sandbox::kOffAudioRequestSeq);
        if (audio != audio_answered) {
            audio_answered = audio;
            // Quit returns at once, without publishing a response.
            if (region.header<std::int32_t>(sandbox::kOffAudioCommand) ==
                static_cast<std::int32_t>(sandbox::AudioCommand::Quit))
                return 0;
            const std::int32_t frames = region.header<std::int32_t>(sandbox::kOffAudioFrames);
            // The block lies in a region sized for capacity frames, so a count of 0, a negative
            // one or one above capacity is answered Failed without calling the plug-in.
            const sandbox::BlockStatus status = frames > 0 && frames <= capacity
                                                    ? plugin->process(region.audio(), frames)
                                                    : sandbox::BlockStatus::Failed;
            region.set_header<std::int32_t>(sandbox::kOffAudioFault,
                                            static_cast<std::int32_t>(plugin->take_fault()));
            region.set_header<std::int32_t>(sandbox::kOffAudioStatus,
                                            static_cast<std::int32_t>(status));
            region.publish_response(sandbox::kOffAudioResponseSeq, audio);
            answered = true;
        }
        if (!answered)
            continue;
        // One signal covers both replies of a wake. Its result is ignored; a lost host ends the
        // loop through the read above.
        [[maybe_unused]] const ssize_t w = ::write(response_fd, &one, sizeof one);
        // Comes after the signal, so a slow restart does not delay the reply the host is waiting
        // for.
        plugin->serve_requests();
    }
}

} // namespace sorvel
