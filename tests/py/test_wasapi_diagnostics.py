"""The WasapiRenderDiagnostics record class: no constructor, read-only properties in the
engine record's order. (Instances come from AudioEngine.wasapi_render_diagnostics.)"""
import pytest

pytestmark = pytest.mark.timeout(60)

PROPERTIES = """
supported stream_open wasapi portaudio_error size version enabled stream_running event_driven
shared_mode reset_generation buffer_size_frames block_align_bytes last_padding_frames
min_padding_frames max_padding_frames padding_sample_count get_current_padding_calls
get_current_padding_failures get_buffer_calls get_buffer_failures get_buffer_too_large
get_buffer_too_large_skips get_buffer_null_skips release_buffer_calls release_buffer_failures
frames_released bytes_released fingerprint_lane1 fingerprint_lane2 fingerprint_bytes stall_armed
stall_in_progress stall_completed stall_requested_milliseconds stall_boundary stall_safe_boundary
stall_render_buffer_held_at_trigger stall_trigger_thread_id stall_arm_count stall_trigger_count
stall_completion_count stall_observed_qpc_ticks stall_qpc_frequency stall_observed_microseconds
stall_padding_calls_at_trigger stall_get_buffer_calls_at_trigger
stall_release_buffer_calls_at_trigger zero_padding_observations queue_depletion_events
event_wait_timeouts unexpected_stream_stops clock_available clock_get_position_calls
clock_get_position_failures clock_frequency last_clock_position last_clock_qpc_position
clock_position_regressions clock_qpc_regressions coverage_valid coverage_baseline_position
coverage_baseline_padding_frames coverage_deficit_events current_coverage_deficit_frames
max_coverage_deficit_frames clock_correlation_samples last_clock_correlation_error_100ns
max_abs_clock_correlation_error_100ns last_get_current_padding_hresult last_get_buffer_hresult
last_release_buffer_hresult last_clock_hresult
""".split()


def test_properties_are_read_only_and_in_order(se):
    cls = se.WasapiRenderDiagnostics
    props = [n for n, v in vars(cls).items() if isinstance(v, property)]
    assert props == PROPERTIES
    assert all(vars(cls)[n].fset is None for n in props)


def test_has_no_constructor(se):
    with pytest.raises(TypeError):
        se.WasapiRenderDiagnostics()
