#!/usr/bin/env python3
"""Writes the binary seeds of the wav, png and rpm_header targets (a few hundred bytes each), the WAV
reproducers and the JSON reproducers that are too long or too binary to write by hand into corpus/.

Run it again after changing a seed here; the files it writes are committed.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def chunk(tag, body):
    pad = b"\0" if len(body) % 2 else b""
    return tag + struct.pack("<I", len(body)) + body + pad


def wav(fmt_body, data, extra=b""):
    body = b"WAVE" + chunk(b"fmt ", fmt_body) + extra + chunk(b"data", data)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def pcm_fmt(tag, channels, rate, bits, container=None):
    container = container or bits
    align = channels * container // 8
    return struct.pack("<HHIIHH", tag, channels, rate, (rate * align) & 0xFFFFFFFF, align, container)


def extensible_fmt(channels, rate, valid, container, sub_tag):
    base = pcm_fmt(0xFFFE, channels, rate, container, container)
    guid = struct.pack("<H", sub_tag) + b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
    return base + struct.pack("<HHI", 22, valid, 0) + guid


def sine(n, rate):
    return [math.sin(2 * math.pi * 440 * i / rate) * 0.5 for i in range(n)]


def wav_seeds():
    s = sine(32, 16000)
    write("corpus/wav", "pcm16-mono-16k.wav", wav(pcm_fmt(1, 1, 16000, 16), b"".join(struct.pack("<h", int(v * 32767)) for v in s)))
    write("corpus/wav", "header-only.wav", wav(pcm_fmt(1, 1, 16000, 16), b""))
    write("corpus/wav", "u8-mono-8k.wav", wav(pcm_fmt(1, 1, 8000, 8), bytes(int(128 + v * 127) for v in s)))
    st = sine(24, 48000)
    pcm24 = b"".join(struct.pack("<i", int(v * 8388607))[:3] * 2 for v in st)
    write("corpus/wav", "pcm24-stereo-48k.wav", wav(pcm_fmt(1, 2, 48000, 24), pcm24, extra=chunk(b"LIST", b"INFOodd")))
    write("corpus/wav", "float32-mono-22k.wav", wav(pcm_fmt(3, 1, 22050, 32), b"".join(struct.pack("<f", v) for v in sine(16, 22050))))
    ext = b"".join(struct.pack("<i", int(v * 8388607) << 8) for v in s[:16])
    write("corpus/wav", "extensible-24in32.wav", wav(extensible_fmt(1, 44100, 24, 32, 1), ext))
    # Streaming writers leave the data size at 0 or 0xFFFFFFFF: the samples run to the end of the file.
    pcm = b"".join(struct.pack("<h", int(v * 32767)) for v in s[:8])
    for name, size in (("stream-size-unknown.wav", 0xFFFFFFFF), ("stream-size-zero.wav", 0)):
        body = b"WAVE" + chunk(b"fmt ", pcm_fmt(1, 1, 16000, 16)) + b"data" + struct.pack("<I", size) + pcm + b"\x01"
        write("corpus/wav", name, b"RIFF" + struct.pack("<I", 0xFFFFFFFF) + body)


def wav_reproducers(folder):
    """Headers that once made the reader loop forever, allocate gigabytes or shift out of range."""
    # A frame of 4,097 16-bit channels is larger than the reader's block.
    write(folder, "repro-frame-larger-than-buffer.wav", wav(pcm_fmt(1, 4097, 16000, 16), bytes(2 * 4097)))
    # A 1 Hz rate makes every sample 16,000 output samples.
    write(folder, "repro-one-hertz.wav", wav(pcm_fmt(1, 1, 1, 16), bytes(4000)))
    # A rate of about 4 GHz makes the resampler's filter table take gigabytes for a single sample.
    write(folder, "repro-four-gigahertz.wav", wav(pcm_fmt(1, 1, 4043309312, 16), bytes(2)))
    # A 40-bit container (extensible format) holding 24 valid bits.
    write(folder, "repro-container-40-bits.wav", wav(extensible_fmt(1, 16000, 24, 40, 1), bytes(40)))


def json_reproducers(folder):
    """Documents that once overflowed the stack or lost text after a NUL byte."""
    # Fifty thousand nested arrays: read whole, then copied and written recursively.
    write(folder, "repro-deep-arrays.json", b"[" * 50000 + b"]" * 50000)
    # Objects and arrays in turn, never closed.
    write(folder, "repro-deep-unclosed.json", b'[{"k":' * 20000)
    # Right at the limit of 256 levels: must read and write back.
    write(folder, "deep-at-limit.json", b'{"k":[' * 128 + b"0" + b"]}" * 128)
    write(folder, "repro-nul-then-text.json", b'{"a":1}\0{"b":2}')


def account_reproducers(folder):
    """Account API bodies that were read past a NUL byte or ended the process."""
    # An error reply nested eighty thousand levels deep: its value was copied recursively.
    write(folder, "repro-deep-error-body.json", b"[" * 80000 + b"]" * 80000)
    write(folder, "repro-nul-then-text.json", b'{"email":"x@y.z"}\0garbage')
    write(folder, "repro-nul-before-brackets.json", b"[1]\0]]]")


def png_chunk(tag, body):
    return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body) & 0xFFFFFFFF)


def png(width, height, depth, color, rows, extra=b"", interlace=0):
    ihdr = struct.pack(">IIBBBBB", width, height, depth, color, 0, 0, interlace)
    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + extra +
            png_chunk(b"IDAT", zlib.compress(raw)) + png_chunk(b"IEND", b""))


def png_seeds():
    write("corpus/png", "rgba-1x1.png", png(1, 1, 8, 6, [b"\x10\x20\x30\x40"]))
    write("corpus/png", "gray-3x2.png", png(3, 2, 8, 0, [b"\x00\x80\xff", b"\xff\x80\x00"]))
    plte = png_chunk(b"PLTE", b"\xff\x00\x00\x00\xff\x00") + png_chunk(b"tRNS", b"\x80")
    write("corpus/png", "palette-trns-2x2.png", png(2, 2, 1, 3, [b"\x40", b"\x80"], extra=plte))
    write("corpus/png", "rgb16-1x2.png", png(1, 2, 16, 2, [b"\x12\x34\x56\x78\x9a\xbc", b"\xff\xff\x00\x00\x80\x00"]))
    # Adam7: the raw stream is the seven passes of a 2x2 grey image, one byte per pixel.
    ihdr = struct.pack(">IIBBBBB", 2, 2, 8, 0, 0, 0, 1)
    passes = b"\0\x10" + b"\0\x20" + b"\0\x30\x40"
    write("corpus/png", "gray-interlaced-2x2.png", b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) +
          png_chunk(b"IDAT", zlib.compress(passes)) + png_chunk(b"IEND", b""))


def rpm_header(entries, store):
    """An rpm header: magic, entry count, store size, then 16-byte entries (tag, type, offset, count)."""
    index = b"".join(struct.pack(">IIII", *e) for e in entries)
    return b"\x8e\xad\xe8\x01\0\0\0\0" + struct.pack(">II", len(entries), len(store)) + index + store


def rpm(main_entries, main_store, signature_store=b"\0" * 5):
    # The 96-byte lead (magic, format 3.0, binary, name), a signature header padded to 8 bytes, the
    # main header; no payload, which reading the version never needs.
    lead = b"\xed\xab\xee\xdb\x03\x00\x00\x00\x00\x01" + b"talvex-app-0.1.21".ljust(66, b"\0") + \
        b"\x00\x01\x00\x05" + b"\0" * 16
    sig = rpm_header([(1000, 4, 0, 1)], signature_store)
    sig += b"\0" * (-len(sig) % 8)
    return lead + sig + rpm_header(main_entries, main_store)


def rpm_seeds():
    # Name 1000, Version 1001, Release 1002; type 6 is a NUL-terminated string.
    store = b"talvex-app\0" + b"0.1.21\0" + b"1\0"
    write("corpus/rpm_header", "name-version-release.rpm", rpm([(1000, 6, 0, 1), (1001, 6, 11, 1), (1002, 6, 18, 1)], store))
    write("corpus/rpm_header", "no-version.rpm", rpm([(1000, 6, 0, 1)], b"talvex-app\0"))
    write("corpus/rpm_header", "version-not-a-string.rpm", rpm([(1001, 4, 0, 1)], b"\0\0\0\1"))
    write("corpus/rpm_header", "version-past-the-store.rpm", rpm([(1001, 6, 40, 1)], b"0.1.21\0"))
    write("corpus/rpm_header", "version-without-nul.rpm", rpm([(1001, 6, 0, 1)], b"0.1.21"))


if __name__ == "__main__":
    wav_seeds()
    png_seeds()
    rpm_seeds()
    wav_reproducers("corpus/wav")
    json_reproducers("corpus/json")
    account_reproducers("corpus/account")
