// PluginSandboxHost's state transfers: a component or controller state of any size up to the
// protocol's largest, in one exchange or in parts through the payload area (see
// sandbox_protocol.h), never cut.
#include "engine/sandbox/plugin_sandbox_host.h"

#include <algorithm>
#include <new>
#include <string>

namespace sorvel {

namespace {

// A part fills the payload area at most, so a state of 2500000 bytes crosses as 1048576, 1048576
// and 402848 bytes.
constexpr std::int64_t kPartBytes = sandbox::kPayloadBytes;
// Each of these much state gives a state command its limit once more.
constexpr double kStateBytesPerLimit = 256.0 * 1048576.0;

// The payload length of the current reply, read unsigned as the peer may report anything.
std::int64_t reported_payload(const sandbox::RegionView& region) {
    // A reported -1 reads as 4294967295 here, not as a negative count, so it fails the size checks
    // of read_state before anything is copied.
    return static_cast<std::uint32_t>(region.control<std::int32_t>(sandbox::kCtlPayloadLength));
}

// Any command but the two component ones gives "controller", so pass only the four state commands.
const char* state_kind(sandbox::ControlCommand command) {
    using sandbox::ControlCommand;
    return command == ControlCommand::GetComponentState ||
                   command == ControlCommand::SetComponentState
               ? "component"
               : "controller";
}

std::string too_large_text(const char* what, std::int64_t bytes) {
    return std::string("a ") + what + " state of " + std::to_string(bytes) +
           " bytes is larger than the sandbox carries (" + std::to_string(sandbox::kMaxStateBytes) +
           " bytes)";
}

} // namespace

// The limit grows in proportion to the size: 512 MiB gives three times limits_.state. A negative
// size counts as 0, so the result never falls below limits_.state.
double PluginSandboxHost::state_limit(std::int64_t bytes) const noexcept {
    return limits_.state *
           (1.0 + static_cast<double>(std::max<std::int64_t>(bytes, 0)) / kStateBytesPerLimit);
}

// Once the host has failed, the text of that failure stays and the refusal is dropped. The swap
// hands the old text to the parameter, which is destroyed after the guard, so no string memory is
// freed while the spin lock is held.
void PluginSandboxHost::note_refusal(std::string text) {
    SpinLockGuard guard(error_lock_);
    if (failed())
        return;
    last_error_.swap(text);
    error_in_place_ = false;
}

// Run at the start of each transfer, so that a refusal left by an earlier one is not taken for
// this one's. The text of a failed host stays.
void PluginSandboxHost::clear_refusal() noexcept {
    SpinLockGuard guard(error_lock_);
    if (failed())
        return;
    last_error_.clear();
    error_in_place_ = false;
}

// Asks for the state, checks the announced length against the first part, then fetches the rest by
// offset. An empty vector is returned for a state of zero bytes as well as for every failure, so
// the vector alone does not tell them apart.
std::vector<std::uint8_t> PluginSandboxHost::read_state(sandbox::ControlCommand command) {
    const char* what = state_kind(command);
    const RuledLock lock(mutex_);
    if (!ready_for_exchange(Caller::Control))
        return {};
    clear_refusal();
    const auto refuse = [&](std::string text) {
        if (!failed())
            note_refusal(std::move(text));
        return std::vector<std::uint8_t>{};
    };
    // The field may still hold a length from an earlier transfer. Without the reset, a worker that
    // does not write it would seem to report that old length.
    region_.set_control<std::int64_t>(sandbox::kCtlWide2, -1);
    // The size is not known before the reply, so the largest state moved so far sets the time
    // allowed.
    if (!send_control(command, state_limit(largest_state_), Caller::Control))
        return refuse(std::string("the plug-in refused to save its ") + what + " state");
    const std::int64_t first = reported_payload(region_);
    const std::int64_t reported = region_.control<std::int64_t>(sandbox::kCtlWide2);
    // A worker that leaves the whole length unset sends every state in one reply.
    const std::int64_t length = reported == -1 ? first : reported;
    // Checked before the reserve below, so a wild length from the worker never becomes an
    // allocation.
    if (length > kMaxStateBytes)
        return refuse(too_large_text(what, length));
    const std::string inconsistent =
        std::string("sandbox worker sent an inconsistent ") + what + " state";
    // The first part must be exactly as long as the length implies: 1048576 bytes for a state of
    // 3000000. This also keeps the copy below within the payload area, and refuses a worker that
    // reports more than one part's worth without giving a whole length.
    if (length < 0 || first != std::min(length, kPartBytes))
        return refuse(inconsistent);
    std::vector<std::uint8_t> bytes;
    try {
        // With the whole length reserved, the inserts below do not reallocate, so running out of
        // memory can only show here, where it becomes a refusal.
        bytes.reserve(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        return refuse(std::string("not enough memory for a ") + what + " state of " +
                      std::to_string(length) + " bytes");
    }
    bytes.insert(bytes.end(), region_.payload(), region_.payload() + first);
    // The bytes gathered so far are the next offset. An accepted part is never empty, as the check
    // below demands the exact remainder or a full part, so the loop always advances.
    while (static_cast<std::int64_t>(bytes.size()) < length) {
        const auto offset = static_cast<std::int64_t>(bytes.size());
        region_.set_control<std::int64_t>(sandbox::kCtlWide1, offset);
        // The plug-in has already saved its state by now, so a part gets the plain control limit
        // and not one scaled by size.
        if (!send_control(sandbox::ControlCommand::StatePartOut, limits_.control, Caller::Control))
            return refuse(inconsistent);
        const std::int64_t part = reported_payload(region_);
        // A part of another size, or a whole length that changed between replies, would leave the
        // gathered bytes out of step, so the entire state is dropped.
        if (part != std::min(length - offset, kPartBytes) ||
            region_.control<std::int64_t>(sandbox::kCtlWide2) != length)
            return refuse(inconsistent);
        bytes.insert(bytes.end(), region_.payload(), region_.payload() + part);
    }
    // Raised only after a complete transfer; it lengthens the limit of later reads.
    largest_state_ = std::max(largest_state_, length);
    return bytes;
}

bool PluginSandboxHost::write_state(sandbox::ControlCommand command,
                                    const std::vector<std::uint8_t>& bytes) {
    const char* what = state_kind(command);
    const auto length = static_cast<std::int64_t>(bytes.size());
    const RuledLock lock(mutex_);
    if (!ready_for_exchange(Caller::Control))
        return false;
    clear_refusal();
    if (length > kMaxStateBytes) {
        note_refusal(too_large_text(what, length));
        return false;
    }
    // A state of exactly 1048576 bytes still goes in a single exchange; one byte more takes the
    // parts.
    if (length > kPartBytes)
        return write_state_in_parts(command, bytes, what);
    std::copy(bytes.begin(), bytes.end(), region_.payload());
    region_.set_control<std::int32_t>(sandbox::kCtlPayloadLength,
                                      static_cast<std::int32_t>(length));
    if (send_control(command, state_limit(length), Caller::Control)) {
        largest_state_ = std::max(largest_state_, length);
        return true;
    }
    if (!failed())
        note_refusal(std::string("the plug-in refused the ") + what + " state");
    return false;
}

// The caller holds the mutex and has checked the size. Nothing reaches the plug-in until the
// commit, so a transfer that breaks off among the parts leaves its state as it was.
bool PluginSandboxHost::write_state_in_parts(sandbox::ControlCommand command,
                                             const std::vector<std::uint8_t>& bytes,
                                             const char* what) {
    const auto length = static_cast<std::int64_t>(bytes.size());
    const std::string not_taken = std::string("sandbox worker did not take a ") + what +
                                  " state of " + std::to_string(length) + " bytes";
    for (std::int64_t offset = 0; offset < length;) {
        const std::int64_t part = std::min(length - offset, kPartBytes);
        std::copy_n(bytes.begin() + offset, part, region_.payload());
        region_.set_control<std::int32_t>(sandbox::kCtlPayloadLength,
                                          static_cast<std::int32_t>(part));
        region_.set_control<std::int64_t>(sandbox::kCtlWide1, offset);
        region_.set_control<std::int64_t>(sandbox::kCtlWide2, length);
        // The field carries the offset out and the worker's byte count back. A reply that leaves
        // it untouched still shows the offset, which differs from offset + part, and so counts as
        // not taken.
        if (!send_control(sandbox::ControlCommand::StatePartIn, limits_.control, Caller::Control) ||
            region_.control<std::int64_t>(sandbox::kCtlWide1) != offset + part) {
            if (!failed())
                note_refusal(not_taken);
            return false;
        }
        offset += part;
    }
    // The parts do not say which state they belong to; the commit names the original set command
    // here.
    region_.set_control<std::int32_t>(sandbox::kCtlArg1, static_cast<std::int32_t>(command));
    // After the last part this field holds the whole length, the very value that confirms the
    // commit. Without the reset, a worker that ignored the commit would seem to have confirmed it.
    region_.set_control<std::int64_t>(sandbox::kCtlWide1, -1);
    region_.set_control<std::int64_t>(sandbox::kCtlWide2, length);
    // The answer is kept until the echoed length is checked, as that tells a worker that did not
    // take the state from a plug-in that refused it.
    const bool ok =
        send_control(sandbox::ControlCommand::CommitState, state_limit(length), Caller::Control);
    if (failed())
        return false;
    // Only a worker that handed the plug-in the whole state answers with its length.
    if (region_.control<std::int64_t>(sandbox::kCtlWide1) != length) {
        note_refusal(not_taken);
        return false;
    }
    if (!ok) {
        note_refusal(std::string("the plug-in refused the ") + what + " state");
        return false;
    }
    largest_state_ = std::max(largest_state_, length);
    return true;
}

std::vector<std::uint8_t> PluginSandboxHost::get_component_state() {
    return read_state(sandbox::ControlCommand::GetComponentState);
}

std::vector<std::uint8_t> PluginSandboxHost::get_controller_state() {
    return read_state(sandbox::ControlCommand::GetControllerState);
}

bool PluginSandboxHost::set_component_state(const std::vector<std::uint8_t>& bytes) {
    return write_state(sandbox::ControlCommand::SetComponentState, bytes);
}

bool PluginSandboxHost::set_controller_state(const std::vector<std::uint8_t>& bytes) {
    return write_state(sandbox::ControlCommand::SetControllerState, bytes);
}

} // namespace sorvel
