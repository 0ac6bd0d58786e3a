"""A simulated render endpoint that plays in real time, for child processes whose engine must
have a render thread calling it every block."""
import _sorvel_sim as sim
import sorvel_engine as se
from polling import wait_until

NAME = "Speakers (Sim)"


def prepare():
    """The endpoint, added before any engine lists devices, and the library held by the
    simulated world's own holder."""
    sim.reset()
    sim.add_endpoint("{speakers}", NAME)
    assert sim.hold_library() == 0
    sim.set_pacing("realtime")


def play(e):
    """Opens a stream of e's on the endpoint (48000 Hz, 480 frames) and starts it; returns once
    the device clock has moved."""
    device = next(d.index for d in se.enumerate_devices()
                  if d.host_api_type == "wasapi" and d.name == NAME)
    r = e.open_stream(device, 48000.0, 480)
    assert r.success, (r.error_code, r.error_message)
    e.start()
    assert wait_until(lambda: e.stream_frame_clock > 0, 30.0), "the device clock never moved"
