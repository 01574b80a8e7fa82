#!/usr/bin/env python3
"""The installed zelcam command when the camera or the adapter goes away.

    zelcam_hotplug_test.py BUILD_DIR SOURCE_DIR ZELSIM_SKY NO_HARD_LINKS_SHIM FITSVERIFY

(the arguments of zelcam_cli_test.py, whose installation and sky helpers
this suite shares).

Under the installed zelcam-sim, a USB camera pulled in the middle of a
frame's download (each way a frame comes down) and the adapter dropped
during a sequence: the command ends within a bound with the documented exit
status and a message naming the camera, keeps the frames already written
whole and pixel-exact, leaves nothing partial, and once the camera or the
adapter is back the next run takes a pixel-exact frame. Prints the cells
survived, as the library's hot-plug tests do.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import zelcam_cli_test as cli  # says what to install when astropy is missing

import numpy as np
from astropy.io import fits

# Lines the scripts below use: the runner's files, copied out before it ends.
FILES = r"""
CONTROL=$(sed -n 's/.*"control": "\([^"]*\)".*/\1/p' "$ZELCAM_SIM_CAMERAS")
FRAMES=$(sed -n 's/.*"frame_log": "\([^"]*\)".*/\1/p' "$ZELCAM_SIM_CAMERAS")
cp "$ZELCAM_SIM_CAMERAS" "$OUT/cameras.json"
"""
COPY_LOG = 'cp "$FRAMES" "$OUT/frames.jsonl"\n'
CELLS = {}


def setUpModule():
    cli.setUpModule()


def tearDownModule():
    for heading, cells in CELLS.items():
        print(f"hot-plug zelcam {heading}: {sum(cells.values())}/{len(cells)} cells survived")
        for cell, ok in cells.items():
            print(f"  {'survived' if ok else 'FAILED'} {cell}")
    cli.tearDownModule()


class Cell:
    """Records whether the cell's block ran to its end."""

    def __init__(self, heading, name):
        self.heading, self.name = heading, name

    def __enter__(self):
        CELLS.setdefault(self.heading, {})[self.name] = False
        return self

    def __exit__(self, kind, value, tb):
        CELLS[self.heading][self.name] = kind is None
        return False


class Hotplug(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zelcam-hotplug-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.env = dict(os.environ, HOME=self.home, TMPDIR=self.tmp)
        for k in ("XDG_STATE_HOME", "XDG_DATA_HOME", "ZELCAM_ETH", "ZELCAM_TRACE"):
            self.env.pop(k, None)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def sim(self, script, *sim_args, timeout=120):
        """Runs a shell script under zelcam-sim; $Z is the installed zelcam."""
        env = dict(self.env, Z=os.path.join(cli.BIN, "zelcam"), OUT=self.tmp)
        return cli.run_bounded([os.path.join(cli.BIN, "zelcam-sim"), "run", *sim_args, "--", "sh",
                                "-c", script], env, timeout)

    def files(self):
        return cli.cameras_and_frames(self.tmp)

    def exact(self, path, cam, entry):
        with fits.open(path) as hdul:
            data = hdul[0].data.astype(np.int64)
            h, w = data.shape
            want = cli.expected(cam, entry, 0, 0, w, h, 1, 1)
            diff = int((data != want).sum())
            self.assertEqual(diff, 0, f"{path}: {diff} pixels differ from the sky")
            self.assertEqual((w, h), (cam["chip_width"], cam["chip_height"]))

    def test_a_camera_pulled_during_the_download_of_a_frame(self):
        # A quarter of the second frame's bytes arrive, then the cable goes:
        # a short exposure is read inside the library's start call, a longer
        # one on its exposure thread, a camera-timed family's in the read.
        # The interval leaves the runner time to arm the cut after frame 1.
        cases = [("family6", 0.2, "--read-mode 1"), ("family6", 0.6, "--read-mode 1"),
                 ("family10", 0.2, "")]
        for family, seconds, mode in cases:
            cell = f"{family} pulled during the download of a {seconds} s frame"
            with self.subTest(cell), Cell("USB", cell):
                shutil.rmtree(os.path.join(self.tmp, "seq"), ignore_errors=True)
                script = FILES + "( " + cli.wait_for("$OUT/seq/b-1.fits") + rf"""
  echo "unplug 101 after {640 * 480 // 2}" >> "$CONTROL" ) &
start=$(date +%s)
$Z expose {mode} -t {seconds} --count 3 --interval 1.2 -o "$OUT/seq/b-{{n}}.fits"; echo "rc=$?"
echo "took=$(( $(date +%s) - start ))"
wait
$Z info; echo "rc=$?"
echo "plug 101" >> "$CONTROL"; sleep 0.5
$Z expose {mode} -t 0.2 -o "$OUT/seq/after.fits"; echo "rc=$?"
""" + COPY_LOG
                r = self.sim(script, "--usb", family)
                codes = [line for line in r.stdout.splitlines() if line.startswith("rc=")]
                self.assertEqual(codes, ["rc=1", "rc=3", "rc=0"], r.stdout + r.stderr)
                took = int(re.search(r"took=(\d+)", r.stdout).group(1))
                self.assertLess(took, 20, "the command hung after the camera left")
                self.assertIn("zelcam: USB camera 101: ", r.stderr)
                self.assertIn("Camera is not connected", r.stderr)
                self.assertIn("no camera found on USB", r.stderr)
                # The frame written before is kept; the one cut off left nothing.
                self.assertEqual(sorted(os.listdir(os.path.join(self.tmp, "seq"))),
                                 ["after.fits", "b-1.fits"])
                cams, log = self.files()
                self.assertEqual(len(log), 3)  # b-1, the one cut off, after
                if family == "family6":
                    self.exact(os.path.join(self.tmp, "seq", "b-1.fits"), cams[101], log[0])
                    self.exact(os.path.join(self.tmp, "seq", "after.fits"), cams[101], log[2])
                else:
                    with fits.open(os.path.join(self.tmp, "seq", "after.fits")) as f:
                        self.assertGreater(int(f[0].data.max()), 0)

    def test_the_adapter_dropped_during_a_sequence_and_restored(self):
        # The adapter goes away during the second exposure: the command ends
        # with the camera's error, status 1; while it is away a new run says
        # it cannot be reached (status 4); back on its port, the next run
        # takes a pixel-exact frame.
        script = FILES + r"""
echo "eth=$ZELCAM_ETH"
( """ + cli.wait_for("$OUT/seq/a-1.fits", then="sleep 0.3") + r"""
  echo "adapter down" >> "$CONTROL" ) &
start=$(date +%s)
$Z expose --camera 201 -t 1 --count 3 --interval 0 -o "$OUT/seq/a-{n}.fits"; echo "rc=$?"
echo "took=$(( $(date +%s) - start ))"
wait
$Z expose --camera 201 -t 0.2 -o "$OUT/seq/away.fits"; echo "rc=$?"
echo "adapter up" >> "$CONTROL"; sleep 0.3
$Z expose --camera 201 -t 0.2 -o "$OUT/seq/after.fits"; echo "rc=$?"
""" + COPY_LOG
        with Cell("adapter", "adapter dropped during a sequence"):
            self.check_adapter_run(self.sim(script, "--usb", "none", "--eth"))

    def check_adapter_run(self, r):
        codes = [line for line in r.stdout.splitlines() if line.startswith("rc=")]
        self.assertEqual(codes, ["rc=1", "rc=4", "rc=0"], r.stdout + r.stderr)
        took = int(re.search(r"took=(\d+)", r.stdout).group(1))
        self.assertLess(took, 20, "the command hung after the adapter left")
        address = re.search(r"eth=(\S+)", r.stdout).group(1)
        self.assertIn(f"zelcam: camera 201 behind {address}: ", r.stderr)
        self.assertIn("the adapter's connection was lost or it stopped answering", r.stderr)
        self.assertIn(f"behind {address}: unreachable (connection refused)", r.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(self.tmp, "seq"))),
                         ["a-1.fits", "after.fits"])
        cams, log = self.files()
        self.assertEqual(len(log), 2)  # nothing was sent while the adapter was away
        self.exact(os.path.join(self.tmp, "seq", "a-1.fits"), cams[201], log[0])
        self.exact(os.path.join(self.tmp, "seq", "after.fits"), cams[201], log[1])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
