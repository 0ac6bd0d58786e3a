"""Audio files generated at test time: libsndfile through ctypes writes NumPy frames."""
import ctypes
import ctypes.util
import struct
import wave

import numpy as np

SF_FORMAT_WAV = 0x010000
SF_FORMAT_FLAC = 0x170000
SF_FORMAT_MPEG = 0x230000
SF_FORMAT_PCM_16 = 0x0002
SF_FORMAT_PCM_24 = 0x0003
SF_FORMAT_FLOAT = 0x0006
SF_FORMAT_MPEG_LAYER_III = 0x0082
SFM_WRITE = 0x20


class _SfInfo(ctypes.Structure):
    _fields_ = [("frames", ctypes.c_int64), ("samplerate", ctypes.c_int),
                ("channels", ctypes.c_int), ("format", ctypes.c_int),
                ("sections", ctypes.c_int), ("seekable", ctypes.c_int)]


_lib = ctypes.CDLL(ctypes.util.find_library("sndfile") or "libsndfile.so.1")
_lib.sf_open.restype = ctypes.c_void_p
_lib.sf_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(_SfInfo)]
_lib.sf_writef_float.restype = ctypes.c_int64
_lib.sf_writef_float.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64]
_lib.sf_close.argtypes = [ctypes.c_void_p]
_lib.sf_format_check.argtypes = [ctypes.POINTER(_SfInfo)]


def can_write(sf_format, channels=2, rate=44100):
    info = _SfInfo(0, rate, channels, sf_format, 0, 0)
    return bool(_lib.sf_format_check(ctypes.byref(info)))


def write(path, frames, rate, sf_format):
    """Writes a (frames, channels) float array; returns the path as str."""
    frames = np.ascontiguousarray(frames, dtype=np.float32)
    info = _SfInfo(0, rate, frames.shape[1], sf_format, 0, 0)
    handle = _lib.sf_open(str(path).encode(), SFM_WRITE, ctypes.byref(info))
    assert handle, f"libsndfile cannot write {path}"
    written = _lib.sf_writef_float(handle, frames.ctypes.data, frames.shape[0])
    _lib.sf_close(handle)
    assert written == frames.shape[0]
    return str(path)


def tones(frames, channels, rate, base_hz=441.0):
    """Channel c holds a tone of (c + 1) x base_hz at half scale."""
    t = np.arange(frames) / rate
    return np.stack([0.5 * np.sin(2 * np.pi * base_hz * (c + 1) * t) for c in range(channels)],
                    axis=1).astype(np.float32)


def write_constant_bank(folder, name, value, rate=44100):
    """A bank that loops one constant value on every key: name.wav (16-bit, 0.1 s) and
    name.sfz in folder (created when missing); returns the SFZ path as str."""
    folder.mkdir(parents=True, exist_ok=True)
    with wave.open(str(folder / (name + ".wav")), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack("<h", int(value * 32768)) * (rate // 10))
    sfz = folder / (name + ".sfz")
    sfz.write_text("<region> sample=%s.wav lokey=0 hikey=127 pitch_keycenter=60 "
                   "loop_mode=loop_continuous\n" % name, encoding="utf-8")
    return str(sfz)
