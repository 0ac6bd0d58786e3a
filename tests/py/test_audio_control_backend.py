"""WindowsAudioControlBackend and its record classes over the simulated Windows audio world:
construction on the owner thread, endpoint lists, notifications, the owner check and shutdown."""
import subprocess
import sys
import threading

import pytest
from conftest import MODULE_DIR

pytestmark = pytest.mark.timeout(120)

def build_world(sim):
    sim.add_endpoint("{render-a}", "Speakers (Sim)")
    sim.add_endpoint("{capture-a}", "Microphone (Sim)", flow="capture", form_factor=4,
                     channels=1, sample_rate=44100)
    assert sim.set_default_endpoint("render", "console", "{render-a}")


@pytest.fixture
def world(sim, alsa_null, no_jack_server):
    sim.reset()
    build_world(sim)
    yield sim
    sim.clear_failures()
    sim.reset()
    assert not sim.library_initialised()


def on_thread(fn):
    """Runs fn on a new Python thread; returns (result, exception)."""
    out = {}

    def run():
        try:
            out["result"] = fn()
        except Exception as e:  # noqa: BLE001 - handed back to the test
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join(30)
    return out.get("result"), out.get("error")


@pytest.mark.parametrize("cls", ["WindowsEndpointInfo", "WindowsDeviceNotification",
                                 "WindowsNotificationStats"])
def test_records_have_no_constructor(se, cls):
    with pytest.raises(TypeError):
        getattr(se, cls)()


def test_properties_follow_the_registration_order(se):
    def props(cls):
        return [n for n, v in vars(cls).items() if isinstance(v, property)]

    assert props(se.WindowsEndpointInfo) == [
        "stable_id", "friendly_name", "flow", "state", "default_console", "default_multimedia",
        "default_communications", "mix_channels", "mix_bits_per_sample", "mix_sample_rate",
        "default_period_100ns", "minimum_period_100ns", "native_error"]
    assert props(se.WindowsDeviceNotification) == [
        "sequence", "kind", "stable_id", "flow", "role", "state", "property_id",
        "callback_thread_id"]
    assert props(se.WindowsNotificationStats) == [
        "callback_count", "dropped_count", "queued_count", "last_callback_thread_id",
        "owner_thread_id", "registered"]
    members = [n for n in vars(se.WindowsAudioControlBackend) if not n.startswith("_")]
    assert members == ["host_apis", "devices", "endpoints", "drain_notifications",
                       "notification_stats", "inject_notification_for_test", "owner_thread_id",
                       "apartment", "shutdown"]


def test_endpoint_changes_drain_in_order(se, world):
    backend = se.WindowsAudioControlBackend()
    world.add_endpoint("{usb}", "USB Speakers")
    world.set_endpoint_state("{usb}", 2)
    world.set_default_endpoint("render", "multimedia", "{usb}")
    world.set_mix_format("{render-a}", 2, 32, 96000)
    world.remove_endpoint("{usb}")
    world.wait_notifications_delivered()
    got = backend.drain_notifications()
    assert [(n.sequence, n.kind, n.stable_id, n.flow, n.role, n.state) for n in got] == [
        (1, "added", "{usb}", "unknown", "console", 0),
        (2, "state", "{usb}", "unknown", "console", 2),
        (3, "default", "{usb}", "render", "multimedia", 0),
        (4, "property", "{render-a}", "unknown", "console", 0),
        (5, "removed", "{usb}", "unknown", "console", 0),
        (6, "default", "", "render", "multimedia", 0),
    ]
    assert len({n.callback_thread_id for n in got}) == 1
    assert got[0].callback_thread_id not in (0, backend.owner_thread_id)
    with pytest.raises(AttributeError):
        got[0].kind = "x"
    stats = backend.notification_stats()
    assert (stats.callback_count, stats.dropped_count, stats.queued_count) == (6, 0, 0)
    assert (stats.owner_thread_id, stats.registered) == (backend.owner_thread_id, True)
    backend.shutdown()


def test_endpoints_and_devices_carry_endpoint_facts(se, world):
    backend = se.WindowsAudioControlBackend()
    assert backend.apartment == "MTA"
    speakers, mic = backend.endpoints()
    assert (speakers.stable_id, speakers.friendly_name, speakers.flow, speakers.state) == (
        "{render-a}", "Speakers (Sim)", "render", 1)
    assert (speakers.default_console, speakers.default_multimedia,
            speakers.default_communications) == (True, False, False)
    assert (speakers.mix_channels, speakers.mix_bits_per_sample, speakers.mix_sample_rate) == (
        2, 32, 48000)
    assert (speakers.default_period_100ns, speakers.minimum_period_100ns) == (100000, 30000)
    assert (mic.flow, mic.mix_sample_rate, mic.default_console) == ("capture", 44100, False)
    device = next(d for d in backend.devices() if d.name == "Speakers (Sim)")
    assert (device.stable_id, device.endpoint_flow, device.endpoint_form_factor) == (
        "{render-a}", "render", 1)
    assert any(a.type == "wasapi" for a in backend.host_apis())
    # The module-level list leaves the endpoint fields empty.
    assert next(d for d in se.enumerate_devices() if d.name == "Speakers (Sim)").stable_id == ""
    backend.shutdown()


def test_injection_defaults_and_refusals(se, world):
    backend = se.WindowsAudioControlBackend()
    backend.inject_notification_for_test("added")
    (n,) = backend.drain_notifications()
    assert (n.kind, n.stable_id, n.flow, n.role, n.state, n.property_id) == (
        "added", "", "render", "console", 0, 0)
    assert n.callback_thread_id == backend.owner_thread_id
    with pytest.raises(ValueError, match="^unknown Windows notification kind$"):
        backend.inject_notification_for_test("plugged")
    for bad in ({"maximum": -1},):
        with pytest.raises(TypeError):
            backend.drain_notifications(**bad)
    with pytest.raises(TypeError):
        backend.inject_notification_for_test("state", state=-1)
    with pytest.raises(TypeError):
        backend.inject_notification_for_test("state", property_id=2**32)
    with pytest.raises(TypeError):
        backend.inject_notification_for_test(5)
    for _ in range(200):
        backend.inject_notification_for_test("state", "{render-a}", state=1)
    assert len(backend.drain_notifications()) == 128
    assert len(backend.drain_notifications()) == 72
    backend.shutdown()


def test_other_threads_are_refused(se, world):
    backend = se.WindowsAudioControlBackend()
    owner, error = on_thread(lambda: backend.owner_thread_id)
    assert error is None and owner == backend.owner_thread_id
    for call in (lambda: backend.apartment, backend.endpoints, backend.notification_stats,
                 backend.shutdown, lambda: backend.inject_notification_for_test("added")):
        _, error = on_thread(call)
        assert isinstance(error, RuntimeError)
        assert str(error) == "Windows audio control call crossed its owning thread"
    backend.shutdown()


def test_construction_outside_the_mta_is_refused(se, world):
    def build():
        world.set_thread_apartment("sta")
        return se.WindowsAudioControlBackend()

    result, error = on_thread(build)
    assert result is None
    assert isinstance(error, RuntimeError)
    assert str(error) == "WindowsAudioControlBackend requires a COM MTA owner thread"
    assert not world.library_initialised()


def test_shutdown_releases_once_and_after_it_the_lists_are_empty(se, world):
    backend = se.WindowsAudioControlBackend()
    assert world.library_initialised()
    backend.shutdown()
    assert not world.library_initialised()
    assert backend.endpoints() == [] and backend.drain_notifications() == []
    stats = backend.notification_stats()
    assert (stats.callback_count, stats.queued_count, stats.registered) == (0, 0, False)
    with pytest.raises(RuntimeError, match="^Windows notification client is not active$"):
        backend.inject_notification_for_test("added")
    backend.shutdown()


def test_a_failed_unregistration_is_raised_after_the_library_is_released(se, world):
    backend = se.WindowsAudioControlBackend()
    world.inject_failure("", "unregister_notification", 0x80004005, 1)
    with pytest.raises(RuntimeError) as e:
        backend.shutdown()
    assert str(e.value) == ("IMMDeviceEnumerator::UnregisterEndpointNotificationCallback failed "
                            "(HRESULT 0x80004005)")
    assert not world.library_initialised()
    assert backend.notification_stats().registered is False
    backend.shutdown()


def test_destruction_off_the_owner_thread_leaves_the_library_initialised(tmp_path):
    # In a process of its own: the library stays initialised for good.
    code = f"""
import sys, threading, gc
sys.path.insert(0, {str(MODULE_DIR)!r})
import sorvel_engine as se, _sorvel_sim as sim
import os
os.environ["ALSA_CONFIG_PATH"] = sim.install_alsa_null_config({str(tmp_path)!r})
os.environ["JACK_NO_START_SERVER"] = "1"
os.environ["JACK_DEFAULT_SERVER"] = "sorvel-test-none-" + str(os.getpid())
sim.add_endpoint("{{render-a}}", "Speakers (Sim)")
box = [se.WindowsAudioControlBackend()]
t = threading.Thread(target=box.clear)
t.start(); t.join()
gc.collect()
print(sim.library_initialised())
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True"
