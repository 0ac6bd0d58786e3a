"""Render requests the render tests share (also imported by their child scripts)."""


def two_strip_stems(se):
    """Stems "one" and "two", of channel strips 1500 and 1501: a project of two tracks."""
    stems = []
    for name, strip in (("one", 1500), ("two", 1501)):
        stem = se.StemDescriptor()
        stem.name, stem.node_ids = name, [strip]
        stems.append(stem)
    return stems
