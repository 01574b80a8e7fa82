#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (run once; the seeds are kept)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


put("config", "full", "[driver]\nIP = 192.168.0.5\nPort = 48899\nClearTime = 15\n"
    "ReceiveTimeout = 60000\nBinningSum = true\nTarnOverscan = 1\n\n[filters]\n"
    "Filter1 = Red, red, 120\nFilter2 = Green, green, -5\nFilter3 = Luminance, #FFFFFF\n")
put("config", "comments", "; comment\n# other\n[Driver]\r\nMicrometerFilterOffsets=yes\r\n")
put("config", "long_line", "[filters]\nFilter1 = " + "N" * 300 + ", blue, 7\n")
put("config", "no_newline", "[driver]\nClockDelay = 7")

def info(cid=7, flags=0x12, filters=5, extra=0, w=3326, h=2504, pw=5400, ph=5400,
         texts=(b"Zel C3-61000", b"SN 1234", b""), vid=0x1347, pid=3216):
    b = struct.pack("<IHBHHHHH", cid, flags, filters, extra, w, h, pw, ph)
    for t in texts:
        b += t[:15].ljust(15, b"\0")
    b += struct.pack("<HH", vid, pid)
    return b

put("camera_info", "record", info())
put("camera_info", "full_texts", info(texts=(b"A" * 15, b"B" * 15, b"C" * 15)))
put("camera_info", "short", info()[:40])

put("gps_time", "zda", b"\0\0\0\0" + b"213505.25,18,12,2026,00,00*4A")
put("gps_time", "midnight", b"\x40\x42\x0f\0" + b"235959.999,31,12,2026,,*00")
put("gps_position", "gga", "213505.25,4808.2500,N,01134.5000,E,1,07,0.9,519.5,M,47.0,M,,*5C")
put("gps_position", "no_fix", "213505.25,,,,,0,00,,,M,,M,,*66")
put("gps_position", "south_west", "000001.00,3352.1280,S,15112.3456,W,2,12,1.1,-3.0,M,,M,,")

MAGIC = bytes([0x01, 0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5])

def reply(payload=b"", code=0):
    return MAGIC + b"\xff" * 8 + struct.pack("<I", code) + payload

def eth(op, w, h, version, stream):
    return bytes([op, w, h, version]) + stream

put("eth_reply", "value", eth(0, 0, 0, 0, reply(struct.pack("<f", -10.5))))
put("eth_reply", "ready", eth(1, 0, 0, 0, reply(b"\x01")))
put("eth_reply", "stamp", eth(2, 0, 0, 0, reply(struct.pack("<5id", 2026, 12, 18, 21, 7, 13.25))))
put("eth_reply", "gps", eth(3, 0, 0, 0, reply(struct.pack("<5id3diB", 2026, 12, 18, 21, 7, 13.25,
                                                     48.1, 11.5, 519.5, 7, 1))))
put("eth_reply", "image_old", eth(4, 3, 2, 0, reply() + bytes(range(24))))
put("eth_reply", "image_new", eth(4, 3, 2, 200, reply() + bytes(range(24))))
put("eth_reply", "moving", eth(5, 0, 0, 0, reply(b"\x00")))
put("eth_reply", "list", eth(6, 0, 0, 0, reply(struct.pack("<I", 2)) + info(1) + info(2)))
put("eth_reply", "list17", eth(6, 0, 0, 0, reply(struct.pack("<I", 17))))
put("eth_reply", "open", eth(7, 0, 0, 0, reply(info())))
put("eth_reply", "version", eth(8, 0, 0, 0, reply(struct.pack("<IB", 59, 0))))
put("eth_reply", "code6", eth(3, 0, 0, 0, reply(bytes(57), 6)))
put("eth_reply", "bad_magic", eth(0, 0, 0, 0, b"\0" * 24))

# The adapter stream with its request context: steps of (operation, fault, parameter).
put("eth_stream", "clean", bytes([0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0]))
put("eth_stream", "late_value", bytes([0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]))
put("eth_stream", "late_start", bytes([1, 1, 0, 1, 0, 0, 1, 0, 0]))
put("eth_stream", "surplus_after_image", bytes([2, 6, 3, 0, 0, 0, 0, 0, 0]))
put("eth_stream", "drip", bytes([0, 4, 200, 0, 0, 0, 2, 4, 255, 0, 0, 0]))

# The settings store: each read present (1) or absent (0), then its value.
def s_int(v):
    return b"\x01" + struct.pack("<i", v)

def s_dbl(v):
    return b"\x01" + struct.pack("<d", v)

def s_str(t):
    return b"\x01" + bytes([len(t)]) + t

put("settings", "stored", s_str(b"127.0.0.1") + s_int(7) + s_int(1) + s_int(2) + s_int(3)
    + s_dbl(30.0) + s_int(1) + s_int(2) + s_int(100) + s_int(1) + struct.pack("<i", 7))
put("settings", "nothing_stored", b"\x00" * 16)
put("settings", "extremes", s_str(b"x" * 255) + s_int(7) + s_int(-2147483648) + s_int(2147483647)
    + s_int(-1) + s_dbl(float("nan")) + s_int(-5) + s_int(70000) + s_int(-70000) + s_int(1))
