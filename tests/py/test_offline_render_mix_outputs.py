"""The README's song with a track strip routed to no other node: live play hears that track
through its strip, which then ends the graph, and a render of the whole mix hears it the same
way. Caught fault: the render's mix started from the master strip alone, so the track was
missing from the file while the render reported success."""
import numpy as np
import pytest

from readme_song import make_bank, render, samples, song

pytestmark = pytest.mark.timeout(240)

STRIP_BASE, MASTER = 1500, 3


@pytest.fixture(scope="module")
def bank(tmp_path_factory):
    return make_bank(tmp_path_factory.mktemp("bank"))


def routed_song(se, bank, track):
    """The song (its effect at unity) with `track`'s strip routed to no other node."""
    engine, _ = song(se, bank, False, None)
    engine.graph.disconnect(STRIP_BASE + track, MASTER)
    return engine


def rms(frames):
    return float(np.sqrt(np.mean(np.square(frames, dtype=np.float64))))


@pytest.mark.parametrize("track", [0, 1])
def test_a_track_routed_to_no_node_is_rendered_as_live_play_hears_it(se, bank, tmp_path, track):
    result = render(se, routed_song(se, bank, track), tmp_path / "song.wav")
    assert result.success, result.error
    rendered = samples(se, tmp_path / "song.wav")

    engine = routed_song(se, bank, track)
    engine.cmd_play()
    live = []
    while len(live) < rendered.size:
        live.extend(engine.render_test_block(512))
    live = np.asarray(live[:rendered.size], dtype=np.float32).reshape(-1, 2)
    assert rms(live) > 0.05
    # Live blocks of the sampler song differ by about a percent from one run to the next; the
    # song without one of its tracks is 15 % quieter or more.
    assert abs(rms(rendered) - rms(live)) < 0.05 * rms(live), (rms(rendered), rms(live))
