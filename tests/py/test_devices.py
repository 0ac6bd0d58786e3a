"""Host-interface and device lists (Debian's PortAudio merged with the simulated WASAPI host
interface), their record classes, and streams through the audio-library facade."""
import time

import pytest
from polling import wait_until

pytestmark = pytest.mark.timeout(120)

DOCSTRINGS = {
    "enumerate_host_apis": "List PortAudio host APIs with stable type classification",
    "default_host_api": "Get the default PortAudio host API index",
    "enumerate_devices": "List all available audio devices",
    "default_output_device": "Get default output device index",
    "default_input_device": "Get default input device index",
    "asio_compiled": "Whether this exact engine was built with the licensed ASIO backend",
}

OUTPUT_UNDERFLOW, INPUT_OVERFLOW, PRIMING_OUTPUT = 0x4, 0x2, 0x10


def add_world(sim):
    sim.add_endpoint("{render-a}", "Speakers (Sim)")
    sim.add_endpoint("{render-b}", "Headphones (Sim)", form_factor=3)
    sim.add_endpoint("{capture-a}", "Microphone (Sim)", flow="capture", form_factor=4,
                     channels=1, sample_rate=44100)
    assert sim.set_default_endpoint("render", "console", "{render-b}")
    assert sim.set_default_endpoint("capture", "console", "{capture-a}")


def held_with_world(sim):
    """Re-initialises the library so that its device table includes the world just built."""
    assert sim.release_library() == 0
    add_world(sim)
    assert sim.hold_library() == 0


def device_named(se, name):
    return next(d for d in se.enumerate_devices() if d.name == name)


@pytest.mark.parametrize("name", sorted(DOCSTRINGS))
def test_functions_carry_their_docstrings(se, name):
    assert getattr(se, name).__doc__.rstrip().endswith(DOCSTRINGS[name])


def test_asio_is_not_compiled(se):
    assert se.asio_compiled() is False


@pytest.mark.parametrize("cls", ["AudioHostApiInfo", "AudioDeviceInfo"])
def test_records_have_no_constructor(se, cls):
    with pytest.raises(TypeError):
        getattr(se, cls)()


def test_lists_fail_while_the_library_is_not_initialised(se, sim):
    assert not sim.library_initialised()
    with pytest.raises(RuntimeError) as e:
        se.enumerate_host_apis()
    assert str(e.value) == ("PortAudio error enumerating host APIs (-10000): "
                            "PortAudio not initialized")
    with pytest.raises(RuntimeError) as e:
        se.enumerate_devices()
    assert str(e.value) == "PortAudio error enumerating devices (-10000): PortAudio not initialized"
    assert se.default_host_api() == -1
    with pytest.raises(RuntimeError, match="^No default output device available$"):
        se.default_output_device()
    with pytest.raises(RuntimeError, match="^No default input device available$"):
        se.default_input_device()


def test_both_host_interfaces_are_listed_with_devices_and_defaults(se, sim, jack_audio_library):
    held_with_world(sim)
    apis = se.enumerate_host_apis()
    assert [a.index for a in apis] == list(range(len(apis)))
    by_type = {a.type: a for a in apis}
    assert {"alsa", "jack", "wasapi"} <= set(by_type)
    wasapi, jack = by_type["wasapi"], by_type["jack"]
    assert (wasapi.type_id, wasapi.name, wasapi.device_count) == (13, "Windows WASAPI", 3)
    assert jack.type_id == 12 and jack.device_count >= 1
    assert sum(a.is_default for a in apis) == 1
    assert apis[se.default_host_api()].is_default

    devices = se.enumerate_devices()
    assert [d.index for d in devices] == list(range(len(devices)))
    assert sum(d.is_default_output for d in devices) == 1
    assert devices[se.default_output_device()].is_default_output
    assert devices[se.default_input_device()].is_default_input
    for d in devices:
        api = apis[d.host_api_index]
        assert (d.host_api_type, d.host_api_name, d.host_api_type_id) == (api.type, api.name,
                                                                          api.type_id)
        assert d.backend_device_index >= 0

    system = next(d for d in devices if d.host_api_type == "jack")
    assert (system.max_input_channels, system.max_output_channels) == (2, 2)
    assert system.default_sample_rate == 48000.0
    assert any(d.name == "sorvel_null" and d.host_api_type == "alsa" for d in devices)

    headphones = device_named(se, "Headphones (Sim)")
    assert wasapi.default_output_device == headphones.index
    assert wasapi.default_input_device == device_named(se, "Microphone (Sim)").index
    assert headphones.backend_device_index == 1
    assert (headphones.max_output_channels, headphones.max_input_channels) == (2, 0)
    assert headphones.default_low_output_latency == pytest.approx(0.01)
    # The module-level list reads no endpoint facts.
    assert (headphones.stable_id, headphones.endpoint_form_factor, headphones.mix_channels,
            headphones.native_error) == ("", -1, 0, "")
    assert repr(headphones) == f"<AudioDeviceInfo 'Headphones (Sim)' host=wasapi idx={headphones.index}>"
    mic = device_named(se, "Microphone (Sim)")
    assert (mic.max_input_channels, mic.default_sample_rate) == (1, 44100.0)


def test_records_are_read_only_copies(se, sim, audio_library):
    held_with_world(sim)
    first = se.enumerate_devices()[0]
    with pytest.raises(AttributeError):
        first.name = "x"
    assert se.enumerate_devices()[0] is not first


def test_no_jack_server_gives_an_empty_jack_list(se, sim, audio_library, capfd):
    held_with_world(sim)
    assert all(a.type != "jack" for a in se.enumerate_host_apis())
    assert all(d.host_api_type != "jack" for d in se.enumerate_devices())
    assert "jack server" not in capfd.readouterr().err


def test_simulated_stream_stepped_ten_blocks(se, sim, audio_library):
    held_with_world(sim)
    sim.set_pacing("stepped")
    speakers = device_named(se, "Speakers (Sim)").index
    stream = sim.ProbeStream(speakers, 2, 48000.0, 480)
    flags = [0] * 10
    flags[3] = OUTPUT_UNDERFLOW
    flags[7] = INPUT_OVERFLOW | PRIMING_OUTPUT
    assert sim.script_blocks("{render-a}", [(f, 0.0, 0) for f in flags])
    assert stream.start() == 0
    assert sim.step("{render-a}", 10) == 10
    blocks = stream.blocks()
    assert [b[0] for b in blocks] == [480] * 10
    assert [b[1] for b in blocks] == flags
    for i, b in enumerate(blocks):
        assert b[2] == pytest.approx(blocks[0][2] + i * 0.01, abs=1e-6)
    assert stream.stop() == 0
    assert stream.finished_count == 1
    assert stream.close() == 0
    assert sim.open_stream_count() == 0


@pytest.mark.parametrize("pacing", ["stepped", "realtime"])
def test_unplug_fires_the_finished_callback(se, sim, audio_library, pacing):
    held_with_world(sim)
    sim.set_pacing(pacing)
    stream = sim.ProbeStream(device_named(se, "Speakers (Sim)").index, 2, 48000.0, 480)
    assert stream.start() == 0
    if pacing == "stepped":
        assert sim.step("{render-a}", 2) == 2
    else:
        assert wait_until(lambda: stream.callbacks >= 2)
    assert sim.unplug("{render-a}")
    assert wait_until(lambda: stream.finished_count == 1)
    seen = stream.callbacks
    assert stream.active() == 0
    assert stream.close() == 0
    assert stream.callbacks == seen
    assert stream.finished_count == 1


def test_jack_stream_runs_at_the_servers_pace(se, sim, jack_audio_library):
    jack = next(d for d in se.enumerate_devices() if d.host_api_type == "jack")
    stream = sim.ProbeStream(jack.index, 2, 48000.0, 256)
    try:
        assert stream.start() == 0
        assert wait_until(lambda: stream.callbacks >= 5)
        first, begin = stream.callbacks, time.monotonic()
        assert wait_until(lambda: stream.callbacks >= first + 94, timeout=20.0)
        rate = (stream.callbacks - first) / (time.monotonic() - begin)
        assert 187.5 * 0.2 < rate < 187.5 * 1.25  # 48000 / 256 blocks a second
        assert stream.stop() == 0
        assert stream.finished_count == 1
        assert {b[0] for b in stream.blocks()} == {256}
    finally:
        assert stream.close() == 0
