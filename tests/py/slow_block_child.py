"""An engine torn down while a plug-in's block is still running on its JACK stream: the block
takes longer than the stop waits, so the stream is set aside under it; then the stream is closed,
the library shut down and the engine released, and the block returns later. Run in a child
process by test_slow_block_teardown.py (an engine freed under its block ends that child only).
Prints the server's name first, then one JSON line of findings, then stops the server."""
import json
import os
import sys
import time

import _sorvel_sim as sim
import sorvel_engine as se
from polling import wait_until

GAIN_CLAP = os.path.join(os.environ["SORVEL_BUILD_DIR"], "test_plugins", "sorvel_test_gain.clap")


def jack_device():
    return next(d.index for d in se.enumerate_devices()
                if d.host_api_type == "jack" and d.max_output_channels >= 2)


def tear_down_under_a_slow_block(slow_seconds):
    e = se.AudioEngine()
    e.initialize()
    node_id = e.create_plugin_node(GAIN_CLAP, "org.sorvel.test.gain")
    assert node_id != 0
    e.cmd_insert_plugin(se.PluginTarget.Master, 0, 0, node_id)
    r = e.open_stream(jack_device(), 48000.0, 256)
    assert r.success, (r.error_code, r.error_message)
    e.start()
    # The plug-in's first block is the slow one: the frame clock moves at a block's start, the
    # epoch at its end.
    assert wait_until(lambda: e.stream_frame_clock > 0, 20), "no callback"
    block_start = time.monotonic()
    inside = e.callback_epoch == 0
    e.stop()
    e.close_stream()
    t0 = time.monotonic()
    e.shutdown()
    shutdown_seconds = time.monotonic() - t0
    del e
    released = time.monotonic() - block_start
    # The block returns when the plug-in's sleep ends; a moment later it has left the engine
    # (freed or kept), or ended this process.
    time.sleep(max(0.0, block_start + slow_seconds + 1.0 - time.monotonic()))
    return {"inside_at_stop": inside, "shutdown_seconds": shutdown_seconds,
            "released_after": released}


def main(slow_ms):
    os.environ["SORVEL_TEST_PLUGIN_FAULT"] = "slow-block"
    os.environ["SORVEL_TEST_PLUGIN_SLOW_MS"] = str(slow_ms)
    server = sim.JackServer()
    assert server.start(30000), server.error  # a loaded machine starts it slowly
    print(json.dumps({"server": server.name}), flush=True)
    found = tear_down_under_a_slow_block(slow_ms / 1000.0)
    # Printed before the server stops, so a child that ends while its server goes shows it got
    # through the teardown.
    print(json.dumps(found), flush=True)
    assert server.stop(), "a stream is still open on the server"


if __name__ == "__main__":
    main(int(sys.argv[1]))
