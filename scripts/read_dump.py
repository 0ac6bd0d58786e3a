#!/usr/bin/python3
"""Prints the backtrace of a native crash or hang dump with symbols.

Usage: /usr/bin/python3 scripts/read_dump.py DUMP.dmp [--stack-scan]

Each frame's address is placed in the dump's copy of the memory map, turned into a module and
an offset into it, and symbolised with addr2line (binutils). addr2line runs as an argument
list, never through a shell; a module that is no regular ELF file on this machine is printed
without a symbol. With --stack-scan, words of the dumped stack that point into executable
file mappings are listed too: they find callers that the dump's walk could not reach (code
without frame pointers or unwind tables), at the price of some stale values.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys

ADDR2LINE_TIMEOUT_S = 60


class Mapping:
    def __init__(self, start, end, perms, offset, path):
        self.start, self.end, self.perms, self.offset, self.path = start, end, perms, offset, path
        self.base = start  # load base: start of the file's mapping at offset 0


def parse_dump(text):
    """Returns (header dict, [(frame index, address, is_return_address)], [stack (addr, bytes)],
    [thread lines], [Mapping])."""
    header, frames, stack, threads, maps = {}, [], [], [], []
    section = "header"
    lines = text.splitlines()
    if not lines or not lines[0].startswith("SORVEL-NATIVE-DUMP "):
        raise ValueError("not a sorvel native dump")
    for line in lines[1:]:
        if not line.startswith(" "):
            key, _, value = line.partition(":")
            if key in ("registers", "backtrace", "threads", "maps"):
                section = key
                continue
            if key == "stack":
                section = "stack"
                continue
            if key == "end":
                break
            if section == "header":
                header[key] = value.strip()
                continue
            if section != "maps":
                continue
        body = line.strip()
        if section == "registers":
            name, _, value = body.partition(" ")
            header["reg_" + name] = value
        elif section == "backtrace":
            index, address, kind = body.split()
            frames.append((int(index[1:]), int(address, 16), kind == "ret"))
        elif section == "stack":
            address, _, data = body.partition(":")
            stack.append((int(address, 16), bytes(int(b, 16) for b in data.split())))
        elif section == "threads":
            threads.append(body)
        elif section == "maps":
            parts = line.split(None, 5)
            if len(parts) < 5:
                continue
            start, end = (int(v, 16) for v in parts[0].split("-"))
            path = parts[5] if len(parts) > 5 else ""
            maps.append(Mapping(start, end, parts[1], int(parts[2], 16), path))
    last_base = {}
    for m in maps:
        if m.offset == 0:
            last_base[m.path] = m.start
        m.base = last_base.get(m.path, m.start - m.offset)
    return header, frames, stack, threads, maps


def find_mapping(maps, address):
    for m in maps:
        if m.start <= address < m.end:
            return m
    return None


_elf_cache = {}


def elf_is_fixed(path):
    """True for an executable linked at fixed addresses (ET_EXEC), whose addresses are
    already what addr2line wants; None when path is not a readable ELF file."""
    if path in _elf_cache:
        return _elf_cache[path]
    result = None
    try:
        if os.path.isfile(path):
            with open(path, "rb") as f:
                head = f.read(18)
            if len(head) == 18 and head[:4] == b"\x7fELF":
                endian = "<" if head[5] == 1 else ">"
                (e_type,) = struct.unpack(endian + "H", head[16:18])
                result = e_type == 2
    except OSError:
        result = None
    _elf_cache[path] = result
    return result


def module_address(m, address):
    """The address addr2line wants for address inside mapping m, or None."""
    fixed = elf_is_fixed(m.path)
    if fixed is None:
        return None
    return address if fixed else address - m.base


def symbolise(requests):
    """requests: {path: [module addresses]} -> {(path, address): text}."""
    out = {}
    tool = shutil.which("addr2line")
    for path, addresses in requests.items():
        unique = sorted(set(addresses))
        if not tool or not unique:
            continue
        args = [tool, "-f", "-C", "-p", "-e", path] + [f"0x{a:x}" for a in unique]
        try:
            run = subprocess.run(args, capture_output=True, text=True, errors="replace",
                                 timeout=ADDR2LINE_TIMEOUT_S, check=False)
        except (OSError, subprocess.TimeoutExpired):
            continue
        lines = run.stdout.splitlines()
        if len(lines) == len(unique):
            for address, line in zip(unique, lines):
                out[(path, address)] = line.strip()
    return out


def describe(entries, maps):
    """entries: [(label, address, is_return_address)] -> printable lines."""
    located = []
    requests = {}
    for label, address, is_return in entries:
        m = find_mapping(maps, address)
        lookup = address - 1 if is_return and address > 0 else address
        where = module_addr = None
        if m is not None and m.path.startswith("/"):
            module_addr = module_address(m, lookup)
            where = f"{os.path.basename(m.path)}+0x{address - m.base:x}"
            if module_addr is not None:
                requests.setdefault(m.path, []).append(module_addr)
        elif m is not None:
            where = m.path or "anonymous"
        located.append((label, address, m, where, module_addr))
    symbols = symbolise(requests)
    lines = []
    for label, address, m, where, module_addr in located:
        text = f"{label} 0x{address:016x}"
        if where:
            text += f" {where}"
        symbol = symbols.get((m.path, module_addr)) if m is not None else None
        if symbol:
            text += f" {symbol}"
        lines.append(text)
    return lines


def stack_scan_entries(stack, maps):
    entries = []
    for address, data in stack:
        for i in range(0, len(data) - 7, 8):
            (word,) = struct.unpack("<Q", data[i:i + 8])
            m = find_mapping(maps, word)
            if m is not None and "x" in m.perms and m.path.startswith("/"):
                entries.append((f"  [sp 0x{address + i:x}]", word, True))
    return entries


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dump")
    parser.add_argument("--stack-scan", action="store_true",
                        help="also list stack words that point into code")
    options = parser.parse_args(argv)
    try:
        with open(options.dump, "r", encoding="utf-8", errors="replace") as f:
            header, frames, stack, threads, maps = parse_dump(f.read())
    except (OSError, ValueError) as e:
        print(f"read_dump: {options.dump}: {e}", file=sys.stderr)
        return 1
    for key in ("kind", "timestamp_utc", "pid", "thread_id", "signal", "exception_code",
                "module"):
        if key in header:
            print(f"{key}: {header[key]}")
    print("backtrace:")
    for line in describe([(f"  #{i}", a, r) for i, a, r in frames], maps):
        print(line)
    if options.stack_scan:
        print("stack scan:")
        for line in describe(stack_scan_entries(stack, maps), maps):
            print(line)
    print(f"threads: {len(threads)}")
    for line in threads:
        print(f"  {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
