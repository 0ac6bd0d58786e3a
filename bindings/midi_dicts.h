#pragma once
// Python dicts built from the MIDI backend's snapshot records, and the readers that build
// backend records from caller dicts. Every builder makes a new dict with its keys in a fixed
// order; texts are decoded as strict UTF-8 (UnicodeDecodeError on invalid bytes). Everything
// here runs with the interpreter lock held.
#include "engine/midi/midi_endpoint_info.h"
#include "engine/midi/midi_input_records.h"
#include "engine/midi/midi_inventory_queue.h"
#include "engine/midi/midi_output_records.h"
#include "engine/midi/midi_runtime.h"

#include <pybind11/pybind11.h>

namespace sorvel::bindings {

// [control]
pybind11::dict runtime_info_dict(const WindowsMidiRuntimeInfo& info);
pybind11::dict endpoint_dict(const WindowsMidiEndpointInfo& e);
pybind11::dict queue_stats_dict(const WindowsMidiQueueStats& s);
pybind11::dict output_stats_dict(const WindowsMidiOutputStats& s);
pybind11::dict capture_dict(const CapturedUmpPacket& p);
pybind11::dict inventory_delta_dict(const InventoryDeltaBurstResult& r);
pybind11::dict timestamp_sequence_dict(const TimestampSequenceResult& r);
pybind11::dict deduplicated_endpoint_dict(const WindowsMidiEndpointInfo& e);
pybind11::dict selection_dict(const MidiSelectionResolution& s);

// [control] A capability record from the defaults, overridden by the keys present in `d`.
// A value that does not convert raises pybind11's cast error (RuntimeError).
WindowsMidiRuntimeState runtime_state_from_dict(const pybind11::dict& d);

// [control] Endpoint records from a list of dicts (or of objects `dict()` accepts), for the
// de-duplication and the selection test functions respectively.
std::vector<WindowsMidiEndpointInfo> dedup_endpoints_from_list(const pybind11::list& items);
std::vector<WindowsMidiEndpointInfo> selection_endpoints_from_list(const pybind11::list& items);

} // namespace sorvel::bindings
