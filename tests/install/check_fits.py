"""Checks the demo's FITS files and PNG previews (argument: the output folder).

Every frame the quick demo takes must be there, open in astropy as 16-bit
unsigned images of the size the session asked for, carry the header keys the
host writes with the right values, and have a preview of the same size.
"""
import datetime
import os
import struct
import sys

from astropy.io import fits

out = sys.argv[1]

# name: (rows, columns, picture type, binning). USB family 6 and the adapter's
# filter-wheel camera have 640 x 480 chips; the subframe is 320 x 240.
EXPECTED = {}
for camera in ("usb-101", "eth-201"):
    EXPECTED[camera + "-light"] = (480, 640, "Light Frame", 1)
    EXPECTED[camera + "-dark"] = (480, 640, "Dark Frame", 1)
    EXPECTED[camera + "-bin2x2"] = (240, 320, "Light Frame", 2)
    EXPECTED[camera + "-sub"] = (240, 320, "Light Frame", 1)
EXPECTED["eth-202-light"] = (480, 640, "Light Frame", 1)
# The USB camera takes its flat with the emulated flat panel in front of it.
EXPECTED["usb-101-flat"] = (480, 640, "Flat Field", 1)

failures = []


def fail(name, text):
    failures.append(f"{name}: {text}")


def brightest_over_level(data):
    """The brightest pixel over the brightest 16 x 16 block's mean: near 1
    for an evenly lit field, far above it where a star is."""
    rows, cols = (n - n % 16 for n in data.shape)
    blocks = data[:rows, :cols].astype(float).reshape(rows // 16, 16, cols // 16, 16)
    level = blocks.mean(axis=(1, 3)).max()
    return float(data.max()) / level, level


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])  # width, height


found = sorted(f[:-5] for f in os.listdir(out) if f.endswith(".fits"))
if found != sorted(EXPECTED):
    fail("files", f"expected {sorted(EXPECTED)}, found {found}")

for name, (rows, cols, kind, binning) in EXPECTED.items():
    path = os.path.join(out, name + ".fits")
    if not os.path.exists(path):
        continue
    with fits.open(path) as hdul:
        hdu = hdul[0]
        h = hdu.header
        data = hdu.data
        if data is None or data.shape != (rows, cols):
            fail(name, f"shape {None if data is None else data.shape}, expected {(rows, cols)}")
            continue
        if h.get("BITPIX") != 16 or h.get("BZERO") != 32768 or data.dtype.kind != "u":
            fail(name, f"not unsigned 16-bit (BITPIX {h.get('BITPIX')}, BZERO {h.get('BZERO')})")
        if data.min() == data.max():
            fail(name, "flat image")
        ratio, level = brightest_over_level(data)
        if kind == "Flat Field" and (ratio > 1.05 or level < 4000):
            fail(name, f"not an evenly lit field: level {level:.0f}, brightest {ratio:.3f} of it")
        if name == "usb-101-light" and ratio < 1.5:
            fail(name, f"no stars: brightest pixel {ratio:.3f} of the level")
        for key, want in (("EXPTIME", 0.5), ("XBINNING", binning), ("YBINNING", binning)):
            if h.get(key) is None or abs(float(h[key]) - want) > 1e-6:
                fail(name, f"{key} = {h.get(key)}, expected {want}")
        if h.get("IMAGETYP") != kind:
            fail(name, f"IMAGETYP = {h.get('IMAGETYP')!r}, expected {kind!r}")
        for key in ("CCD-TEMP", "XPIXSZ", "YPIXSZ"):
            if not isinstance(h.get(key), (int, float)):
                fail(name, f"{key} missing")
        if h.get("XPIXSZ", 0) <= 0:
            fail(name, f"XPIXSZ = {h.get('XPIXSZ')}")
        try:
            datetime.datetime.fromisoformat(str(h.get("DATE-OBS")))
        except ValueError:
            fail(name, f"DATE-OBS = {h.get('DATE-OBS')!r}")
    png = os.path.join(out, name + ".png")
    size = png_size(png) if os.path.exists(png) else None
    if size != (cols, rows):
        fail(name, f"preview size {size}, expected {(cols, rows)}")

for f in failures:
    print(f)
print(f"{len(EXPECTED)} frames checked, {len(failures)} problem(s)")
sys.exit(1 if failures else 0)
