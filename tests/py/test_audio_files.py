"""AudioFileFormat, AudioFileInfo, read_audio_file and audio_file_info."""
import numpy as np
import pytest

import audio_files as af


def test_audio_file_info_defaults_and_text(se):
    info = se.AudioFileInfo()
    assert (info.channels, info.sample_rate, info.total_frames, info.bits_per_sample) == (0, 0, 0, 0)
    assert info.format == se.AudioFileFormat.Unknown
    assert repr(info) == "<AudioFileInfo ch=0 sr=0 frames=0>"
    with pytest.raises(AttributeError):
        info.channels = 2


def test_audio_file_format_is_a_strict_enum(se):
    fmt = se.AudioFileFormat
    assert [(n, int(v)) for n, v in fmt.__members__.items()] == [
        ("Unknown", 0), ("WAV", 1), ("FLAC", 2), ("MP3", 3)]
    assert fmt.MP3 != 3
    assert fmt(3) == fmt.MP3
    assert not hasattr(se, "WAV")


@pytest.mark.parametrize("name, sf_format, fmt, bits, tolerance", [
    ("take.wav", af.SF_FORMAT_WAV | af.SF_FORMAT_PCM_16, "WAV", 16, 1 / 32767),
    ("Take.WAV", af.SF_FORMAT_WAV | af.SF_FORMAT_FLOAT, "WAV", 32, 0.0),
    ("take.flac", af.SF_FORMAT_FLAC | af.SF_FORMAT_PCM_24, "FLAC", 24, 1e-6),
])
def test_read_audio_file_returns_bytes_and_info(se, tmp_path, name, sf_format, fmt, bits,
                                                tolerance):
    written = af.tones(1000, 2, 48000)
    path = af.write(tmp_path / name, written, 48000, sf_format)
    data, info = se.read_audio_file(path)
    assert isinstance(data, bytes) and len(data) == 8000
    assert (info.channels, info.sample_rate, info.total_frames) == (2, 48000, 1000)
    assert (info.bits_per_sample, info.format) == (bits, getattr(se.AudioFileFormat, fmt))
    assert repr(info) == "<AudioFileInfo ch=2 sr=48000 frames=1000>"
    samples = np.frombuffer(data, dtype=np.float32).reshape(1000, 2)
    np.testing.assert_allclose(samples, written, atol=tolerance)
    header = se.audio_file_info(path)
    assert (header.channels, header.sample_rate, header.total_frames, header.bits_per_sample,
            header.format) == (2, 48000, 1000, bits, info.format)


def test_mp3_reports_no_word_length(se, tmp_path):
    sf_format = af.SF_FORMAT_MPEG | af.SF_FORMAT_MPEG_LAYER_III
    if not af.can_write(sf_format):
        pytest.skip("this libsndfile cannot write MP3")
    path = af.write(tmp_path / "tone.mp3", af.tones(22050, 2, 44100), 44100, sf_format)
    data, info = se.read_audio_file(path)
    assert (info.format, info.bits_per_sample, info.channels) == (se.AudioFileFormat.MP3, 0, 2)
    assert len(data) == info.total_frames * 8
    assert se.audio_file_info(path).bits_per_sample == 0


@pytest.mark.parametrize("name", ["missing.wav", "take.wav.bak", "take.ogg", "flac_inside.wav"])
def test_unreadable_files_raise_with_the_path(se, tmp_path, name):
    path = str(tmp_path / name)
    if name != "missing.wav":
        sf_format = af.SF_FORMAT_FLAC if "flac" in name else af.SF_FORMAT_WAV
        af.write(path, af.tones(100, 1, 44100), 44100, sf_format | af.SF_FORMAT_PCM_16)
    with pytest.raises(RuntimeError) as err:
        se.read_audio_file(path)
    assert str(err.value) == "Failed to read audio file: " + path
    with pytest.raises(RuntimeError) as err:
        se.audio_file_info(path)
    assert str(err.value) == "Failed to read audio file info: " + path


def test_path_must_be_text(se):
    with pytest.raises(TypeError):
        se.read_audio_file(3)
    with pytest.raises(TypeError):
        se.audio_file_info(None)


def test_docstrings(se):
    assert se.read_audio_file.__doc__.splitlines()[-1] == (
        "Read an audio file (WAV, FLAC or MP3) and return (sample_bytes, AudioFileInfo).")
    assert se.audio_file_info.__doc__.splitlines()[-1] == (
        "Read audio file metadata without loading samples.")
