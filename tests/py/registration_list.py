"""The module's registration list: every public entry in the order it is registered, with the
kind of each entry.

Kinds: "function"; "class" (no Python base besides the binding layer's object base); "node"
(a class whose Python base is AudioNode); "enum" (values stay inside the enum); "exported enum"
(values are also set as module attributes, right after the enum is registered).
"""

REGISTRATION_TABLE = [
    # 1-19
    ("function", [
        "windows_midi_runtime_info", "windows_midi_endpoints", "windows_midi_queue_stats",
        "windows_midi_output_stats", "windows_midi_output_clock", "windows_midi_test_output_id",
        "windows_midi_drain_output_capture_for_test", "windows_midi_resolve_capability_for_test",
        "windows_midi_callback_burst_for_test", "windows_midi_services_callback_burst_for_test",
        "windows_midi_inventory_delta_burst_for_test", "windows_midi_timestamp_sequence_for_test",
        "windows_midi_decode_ump_for_test", "windows_midi_test_input_id",
        "windows_midi_inject_raw_for_test", "windows_midi_inject_burst_for_test",
        "windows_midi_deduplicate_for_test", "windows_midi_resolve_selection_for_test",
        "windows_midi_shutdown_trace_for_test",
    ]),
    # 20-39
    ("class", [
        "AudioHostApiInfo", "AudioDeviceInfo", "WindowsEndpointInfo", "WindowsDeviceNotification",
        "WindowsNotificationStats", "WindowsAudioControlBackend", "StreamProbeResult",
        "StreamOpenResult", "RealtimeThreadInfo", "WasapiRenderDiagnostics", "AudioStats",
        "NodeProfileRow", "NodeProfileReport", "SleepReport", "GraphPlanReport", "GraphChainNode",
        "GraphChainReport", "CriticalPathSample", "CriticalPathReport", "GraphExecutorReport",
    ]),
    # 40-42
    ("enum", ["PlanRebuildSite", "PluginSleepOverride", "GraphLockReason"]),
    # 43-60
    ("class", [
        "GraphLockWindow", "CallbackTelemetry", "ContinuityCaptureSnapshot",
        "WindowsWasapiLoopbackMonitor", "DeviceEvents", "RecordingTargetSpec",
        "RecordingTargetResult", "MidiSourceInfo", "MidiDestinationInfo", "MidiInEvent",
        "CapturedMidiEvent", "LiveCapturedMidiEvent", "SineGenerator", "TempoChange",
        "MeterChange", "TempoMap", "WarpMap", "Transport",
    ]),
    # 61-62
    ("exported enum", ["EventType", "MasterTarget"]),
    # 63-67
    ("class", ["ScheduledEvent", "EventScheduler", "AudioNode", "Connection", "AudioGraph"]),
    # 68-72
    ("node", ["LatencyTestNode", "ChannelFxNode", "Metronome", "SfizzNode", "MasterStrip"]),
    # 73-78
    ("function", ["resolve_width_anchor"]),
    ("node", ["ChannelStrip"]),
    ("class", ["RoutingEntry"]),
    ("enum", ["SidechainSourceType"]),
    ("class", ["BusSend"]),
    ("node", ["BusNode"]),
    # 79-86
    ("enum", ["PluginFormat"]),
    ("class", ["PluginInfo", "PluginSlot", "ParameterInfoResult"]),
    ("node", ["PluginNode"]),
    ("enum", ["PluginTarget"]),
    ("node", ["InputNode"]),
    ("class", ["RecordWriter"]),
    # 87-93
    ("enum", ["AudioFileFormat"]),
    ("class", ["AudioFileInfo"]),
    ("function", ["read_audio_file", "audio_file_info"]),
    ("class", ["AudioFileNode", "PreparedPluginNode", "AudioEngine"]),
    # 94-104
    ("enum", ["RenderFormat", "RenderBitDepth", "DitherType", "RenderSource", "ResampleQuality",
              "NormalizeMode"]),
    ("class", ["StemDescriptor", "RenderConfig", "RenderProgress", "RenderResult",
               "OfflineRenderer"]),
    # 105-126
    ("function", [
        "enumerate_host_apis", "default_host_api", "enumerate_devices", "default_output_device",
        "default_input_device", "asio_compiled", "native_view_handle_valid",
        "set_native_view_clips_to_bounds", "scan_vst3_plugins", "scan_clap_plugins",
        "scan_all_plugins", "list_vst3_paths", "list_clap_paths", "scan_bundle",
        "install_scan_crash_guard", "install_windows_crash_handler", "write_windows_hang_dump",
        "inject_windows_native_crash_for_test", "read_current_fp_mode", "process_rss_bytes",
        "stretch_buffer", "stretch_latencies",
    ]),
]

REGISTRATION_LIST = [name for _, names in REGISTRATION_TABLE for name in names]
KIND = {name: kind for kind, names in REGISTRATION_TABLE for name in names}

# Values that EventType and MasterTarget export into the module namespace, in value order.
EXPORTED_VALUES = {
    "EventType": ["NoteOn", "NoteOff", "CC", "ProgramChange", "TempoChange", "MetronomeClick",
                  "PluginParameter", "PitchBend", "ChannelAftertouch", "MasterParameter",
                  "PolyAftertouch", "NoteExpression"],
    "MasterTarget": ["MasterGain", "WidthAmount", "WidthMidGainDb", "WidthSideGainDb",
                     "WidthMonoMakerHz"],
}


def expected_public_names():
    """The module's public attribute names in insertion order: an exported value whose name the
    module already holds (TempoChange) rebinds that attribute in place, every other one is
    appended right after its enum."""
    names = []
    for name in REGISTRATION_LIST:
        names.append(name)
        names += [v for v in EXPORTED_VALUES.get(name, []) if v not in names]
    return names
