"""Parameter reads with an index or id the plug-in does not have are answered by the host (an
empty record, 0.0, an empty text, False) without calling the plug-in, VST 3 and CLAP, in
process and sandboxed. The probe plug-in counts every call it receives with an index or id it
lacks (its Out of range parameter). Caught fault: get_parameter_info(count + 4) on a CLAP
plug-in called it with the bad index, and get_parameter with an unknown id reached it too."""
import pytest

from probe_plugins import COUNT_SCALE, MODES, OUT_OF_RANGE, PROBES, create

pytestmark = pytest.mark.timeout(120)

PARAMETERS = 3
UNKNOWN_IDS = [PARAMETERS, PARAMETERS + 4, 1000, 0xFFFFFFFF]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("fmt", sorted(PROBES))
def test_reads_out_of_range_are_answered_without_the_plugin(engine, fmt, mode):
    _, node = create(engine, PROBES[fmt], mode)
    count = node.get_parameter_count()
    assert count == (0 if mode == "sandboxed" else PARAMETERS)
    if mode == "in_process":
        assert node.get_parameter_info(0).title == "Size"  # a read in range still reaches it

    for index in [-1, PARAMETERS, PARAMETERS + 4, 1 << 30]:
        info = node.get_parameter_info(index)
        assert (info.id, info.title, info.flags, info.min, info.max, info.display_string) == (
            0, "", 0, 0.0, 1.0, ""), index
    for param_id in UNKNOWN_IDS:
        assert node.get_parameter(param_id) == 0.0
        assert node.param_display_for_normalized(param_id, 0.5) == ""
        assert node.param_normalized_for_display(param_id, "0.5") == (False, 0.0)
        assert node.param_normalized_to_plain(param_id, 0.5) == 0.0
        assert node.param_plain_to_normalized(param_id, 0.5) == 0.0

    assert round(node.get_parameter(OUT_OF_RANGE) * COUNT_SCALE) == 0
