"""The module's registration list: every public entry in the order it is registered."""

FUNCTIONS_MIDI = [
    "windows_midi_runtime_info", "windows_midi_endpoints", "windows_midi_queue_stats",
    "windows_midi_output_stats", "windows_midi_output_clock", "windows_midi_test_output_id",
    "windows_midi_drain_output_capture_for_test", "windows_midi_resolve_capability_for_test",
    "windows_midi_callback_burst_for_test", "windows_midi_services_callback_burst_for_test",
    "windows_midi_inventory_delta_burst_for_test", "windows_midi_timestamp_sequence_for_test",
    "windows_midi_decode_ump_for_test", "windows_midi_test_input_id",
    "windows_midi_inject_raw_for_test", "windows_midi_inject_burst_for_test",
    "windows_midi_deduplicate_for_test", "windows_midi_resolve_selection_for_test",
    "windows_midi_shutdown_trace_for_test",
]

REGISTRATION_LIST = FUNCTIONS_MIDI + [
    # 20-39
    "AudioHostApiInfo", "AudioDeviceInfo", "WindowsEndpointInfo", "WindowsDeviceNotification",
    "WindowsNotificationStats", "WindowsAudioControlBackend", "StreamProbeResult",
    "StreamOpenResult", "RealtimeThreadInfo", "WasapiRenderDiagnostics", "AudioStats",
    "NodeProfileRow", "NodeProfileReport", "SleepReport", "GraphPlanReport", "GraphChainNode",
    "GraphChainReport", "CriticalPathSample", "CriticalPathReport", "GraphExecutorReport",
    # 40-42
    "PlanRebuildSite", "PluginSleepOverride", "GraphLockReason",
    # 43-54
    "GraphLockWindow", "CallbackTelemetry", "ContinuityCaptureSnapshot",
    "WindowsWasapiLoopbackMonitor", "DeviceEvents", "RecordingTargetSpec",
    "RecordingTargetResult", "MidiSourceInfo", "MidiDestinationInfo", "MidiInEvent",
    "CapturedMidiEvent", "LiveCapturedMidiEvent",
    # 55-67
    "SineGenerator", "TempoChange", "MeterChange", "TempoMap", "WarpMap", "Transport",
    "EventType", "MasterTarget", "ScheduledEvent", "EventScheduler", "AudioNode", "Connection",
    "AudioGraph",
    # 68-78
    "LatencyTestNode", "ChannelFxNode", "Metronome", "SfizzNode", "MasterStrip",
    "resolve_width_anchor", "ChannelStrip", "RoutingEntry", "SidechainSourceType", "BusSend",
    "BusNode",
    # 79-92
    "PluginFormat", "PluginInfo", "PluginSlot", "ParameterInfoResult", "PluginNode",
    "PluginTarget", "InputNode", "RecordWriter", "AudioFileFormat", "AudioFileInfo",
    "read_audio_file", "audio_file_info", "AudioFileNode", "PreparedPluginNode",
    # 93-104
    "AudioEngine", "RenderFormat", "RenderBitDepth", "DitherType", "RenderSource",
    "ResampleQuality", "NormalizeMode", "StemDescriptor", "RenderConfig", "RenderProgress",
    "RenderResult", "OfflineRenderer",
    # 105-126
    "enumerate_host_apis", "default_host_api", "enumerate_devices", "default_output_device",
    "default_input_device", "asio_compiled", "native_view_handle_valid",
    "set_native_view_clips_to_bounds", "scan_vst3_plugins", "scan_clap_plugins",
    "scan_all_plugins", "list_vst3_paths", "list_clap_paths", "scan_bundle",
    "install_scan_crash_guard", "install_windows_crash_handler", "write_windows_hang_dump",
    "inject_windows_native_crash_for_test", "read_current_fp_mode", "process_rss_bytes",
    "stretch_buffer", "stretch_latencies",
]

# Values that EventType and MasterTarget export into the module namespace.
EXPORTED_VALUES = {
    "EventType": ["NoteOn", "NoteOff", "CC", "ProgramChange", "TempoChange", "MetronomeClick",
                  "PluginParameter", "PitchBend", "ChannelAftertouch", "MasterParameter",
                  "PolyAftertouch", "NoteExpression"],
    "MasterTarget": ["MasterGain", "WidthAmount", "WidthMidGainDb", "WidthSideGainDb",
                     "WidthMonoMakerHz"],
}
