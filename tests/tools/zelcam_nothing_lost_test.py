#!/usr/bin/env python3
"""The installed zelcam command where a frame or a setting could be lost.

    zelcam_nothing_lost_test.py BUILD_DIR SOURCE_DIR ZELSIM_SKY NO_HARD_LINKS_SHIM FITSVERIFY

(the arguments of zelcam_cli_test.py, whose installation and helpers this
suite shares). Names the file system cannot take, a rescue folder where the
name asked for does not fit, the state file on a full disk, as a FIFO or a
device, or holding numbers that are not numbers, ramp rates the library
does not walk, texts that are not UTF-8, a camera that lists read modes but
counts none, filters without names, and the wrong transport named.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import zelcam_cli_test as cli  # says what to install when astropy is missing

from astropy.io import fits


def setUpModule():
    cli.setUpModule()


def tearDownModule():
    cli.tearDownModule()


FRAMES = ('\ncp "$(sed -n \'s/.*"frame_log": "\\([^"]*\\)".*/\\1/p\' '
          '"$ZELCAM_SIM_CAMERAS")" "$OUT/frames.jsonl"')


class NothingLost(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zelcam-lost-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.env = dict(os.environ, HOME=self.home, TMPDIR=self.tmp)
        for k in ("XDG_STATE_HOME", "XDG_DATA_HOME", "ZELCAM_ETH", "ZELCAM_TRACE"):
            self.env.pop(k, None)
        self.rescue = os.path.join(self.home, ".local/share/zelcam/unsaved")
        self.state = os.path.join(self.home, ".local/state/zelcam")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def sim(self, script, *sim_args, wrap=(), timeout=180):
        env = dict(self.env, Z=os.path.join(cli.BIN, "zelcam"), OUT=self.tmp)
        return cli.run_bounded([*wrap, os.path.join(cli.BIN, "zelcam-sim"), "run", *sim_args,
                                "--", "sh", "-c", script], env, timeout)

    def frames(self):
        path = os.path.join(self.tmp, "frames.jsonl")
        with open(path) as f:
            return [json.loads(line) for line in f]

    def codes(self, r):
        return [line for line in r.stdout.splitlines() if line.startswith("rc=")]

    def test_names_the_file_system_cannot_take_are_refused_before_exposing(self):
        seq = "--count 3 --filter 1,2,3"
        cases = [  # options, -o, what the message says
            ("", "", "the file name is empty"),
            ("", "$OUT/out/", "names a folder, not a file"),
            ("", "$OUT/out/..", "names a folder, not a file"),
            (seq, "$OUT/out/" + "a" * 300 + "-{n}.fits", "bytes long; the file system takes names"),
            ("", "$OUT/" + "d/" * 2100 + "f.fits", "more than the system takes"),
            # Only the third filter's name is too long: refused all the same.
            (seq, "$OUT/out/{filter}" + "b" * 240 + "{n}.fits", "bytes long; the file system"),
        ]
        cfg = os.path.join(self.tmp, "filters.ini")
        with open(cfg, "w") as f:
            f.write("[filters]\nL\nR\nGreen-filter\n")
        script = "\n".join(f'$Z --config {cfg} expose -t 0.1 {opts} -o "{o}"; echo "rc=$?"'
                           for opts, o, _ in cases) + FRAMES
        r = self.sim(script, "--usb", "family6")
        self.assertEqual(self.codes(r), ["rc=2"] * len(cases), r.stderr)
        for _, _, text in cases:
            self.assertIn(text, r.stderr)
        self.assertEqual(r.stdout.count(".fits"), 0)
        self.assertEqual(self.frames(), [])  # no exposure taken
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "out")))
        self.assertFalse(os.path.exists(self.rescue))

    def test_a_rescued_frame_whose_name_does_not_fit_gets_a_short_one(self):
        # A name of 255 bytes, the most a file name may have: the second
        # frame's folder cannot be made, and in the rescue folders the same
        # name is taken already, so a numbered copy of it would be too long.
        base = "a" * 248 + "-{n}.fits"
        taken = "a" * 248 + "-2.fits"
        planted_tmp = os.path.join(self.tmp, f"zelcam-unsaved-{os.getuid()}")
        for folder in (self.rescue, planted_tmp):
            os.makedirs(folder, mode=0o700)
            with open(os.path.join(folder, taken), "w") as f:
                f.write("an earlier rescue")
        os.makedirs(os.path.join(self.tmp, "seq"))
        with open(os.path.join(self.tmp, "seq", "2"), "w") as f:
            f.write("in the way")
        cfg = os.path.join(self.tmp, "filters.ini")
        with open(cfg, "w") as f:
            f.write("[filters]\n1\n2\n")
        r = self.sim(f'$Z --config {cfg} expose -t 0.1 --count 2 --filter 1,2 '
                     f'-o "$OUT/seq/{{filter}}/{base}"', "--usb", "family6")
        self.assertEqual(r.returncode, 5, r.stderr)
        short = [n for n in os.listdir(self.rescue) if n.startswith("usb-101-")]
        self.assertEqual(len(short), 1, os.listdir(self.rescue))
        self.assertRegex(short[0], r"^usb-101-\d{8}T\d{6}-2\.fits$")
        rescued = os.path.join(self.rescue, short[0])
        self.assertIn(f"saved as {rescued} instead of {self.tmp}/seq/2/{taken}", r.stderr)
        with fits.open(rescued) as hdul:
            self.assertEqual(hdul[0].data.shape, (480, 640))
        with open(os.path.join(self.rescue, taken)) as f:
            self.assertEqual(f.read(), "an earlier rescue")

    def test_the_state_file_survives_a_full_disk(self):
        # The state folder on a file system of 64 KiB, filled up after the
        # set-point and the filter are saved: the next save fails, says so,
        # and leaves the file as it was.
        state = os.path.join(self.tmp, "state")
        os.makedirs(state)
        probe = subprocess.run(["unshare", "-m", "sh", "-c",
                                f"mount -t tmpfs -o size=64k tmpfs {state}"],
                               capture_output=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("no private mount of a small tmpfs here (needs root and unshare -m): "
                          + probe.stderr.decode(errors="replace"))
        self.env["XDG_STATE_HOME"] = state
        script = f"""
mount -t tmpfs -o size=64k tmpfs {state} || exit 99
$Z cool --to -10 >/dev/null; echo "rc=$?"
$Z filter 3 >/dev/null; echo "rc=$?"
cp {state}/zelcam/usb-101.state "$OUT/before"
dd if=/dev/zero of={state}/fill bs=1k count=1000 2>/dev/null
$Z fan 1; echo "rc=$?"
cp {state}/zelcam/usb-101.state "$OUT/after"
ls -a {state}/zelcam > "$OUT/listing"
"""
        r = self.sim(script, "--usb", "family6", wrap=("unshare", "-m"))
        self.assertEqual(self.codes(r), ["rc=0"] * 3, r.stderr)
        with open(os.path.join(self.tmp, "before")) as f:
            before = f.read()
        self.assertEqual(before, "filter=3\nsetpoint=-10.0\n")
        with open(os.path.join(self.tmp, "after")) as f:
            self.assertEqual(f.read(), before)
        self.assertIn(f"could not save fan=1 in {state}/zelcam/usb-101.state (No space left on "
                      "device); the file is left as it was", r.stderr)
        with open(os.path.join(self.tmp, "listing")) as f:  # no temporary file left
            self.assertEqual(sorted(f.read().split()), [".", "..", "usb-101.state"])

    def test_a_state_file_that_is_not_one_or_holds_no_number(self):
        # A FIFO or a device under the state file's name is not read (no
        # hang, no endless read); a set-point that is no temperature never
        # reaches the header, and the frame is written.
        os.makedirs(self.state)
        path = os.path.join(self.state, "usb-101.state")
        cases = [("fifo", "is not a regular file"), ("/dev/zero", "is not a regular file"),
                 ("setpoint=nan\n", "setpoint=nan is not a temperature"),
                 ("setpoint=inf\n", "setpoint=inf is not a temperature"),
                 ("setpoint=1e999\n", "setpoint=1e999 is not a temperature"),
                 ("setpoint=-4000\n", "setpoint=-4000 is not a temperature")]
        for i, (content, text) in enumerate(cases):
            with self.subTest(content=content):
                if os.path.lexists(path):
                    os.unlink(path)
                if content == "fifo":
                    os.mkfifo(path)
                elif content.startswith("/dev/"):
                    os.symlink(content, path)
                else:
                    with open(path, "w") as f:
                        f.write(content)
                out = os.path.join(self.tmp, f"f{i}.fits")
                r = self.sim(f'$Z temp; echo "rc=$?"; $Z expose -t 0.1 -o {out}; echo "rc=$?"',
                             "--usb", "family6", timeout=60)
                self.assertEqual(self.codes(r), ["rc=0", "rc=0"], r.stderr)
                self.assertIn(text, r.stderr)
                self.assertIn("set-point unknown", r.stdout)
                with fits.open(out) as hdul:
                    self.assertNotIn("SET-TEMP", hdul[0].header)

    def test_ramp_rates_and_targets(self):
        r = self.sim('$Z cool --to -10 --rate 1e-9; echo "rc=$?"\n'
                     '$Z cool --to -10 --rate 500; echo "rc=$?"\n'
                     '$Z cool --to -100; echo "rc=$?"\n'
                     '$Z filter 0; echo "rc=$?"\n'
                     '$Z expose -t 0.1 --filter 0 -o "$OUT/x.fits"; echo "rc=$?"',
                     "--usb", "family6", timeout=60)
        self.assertEqual(self.codes(r), ["rc=2", "rc=2", "rc=0", "rc=2", "rc=2"], r.stderr)
        self.assertEqual(r.stderr.count("--rate: degrees per minute, from 0.01 to 100 (0: at "
                                        "once)"), 2)
        self.assertIn("set-point -100.0 °C", r.stdout)
        self.assertIn("note: a cooler reaches about the ambient temperature minus its delta",
                      r.stderr)
        self.assertIn("the chip may not reach -100.0 °C", r.stderr)
        self.assertEqual(r.stderr.count("filter position 0: positions are 1 to 7"), 2)

    def test_json_is_utf8_whatever_the_configuration_holds(self):
        # A name of 62 letters and an alpha, cut by the library at 63 bytes
        # in the middle of the alpha; a Latin-1 name.
        cfg = os.path.join(self.tmp, "odd.ini")
        with open(cfg, "wb") as f:
            f.write(b"[filters]\n" + b"b" * 62 + "\u03b1\n".encode() + b"Gr\xfcn\nH\xce\xb1\n")
        r = self.sim(f'$Z --config {cfg} info --json > "$OUT/info.json"; echo "rc=$?"\n'
                     f'$Z --config {cfg} config --json > "$OUT/config.json"',
                     "--usb", "family6", timeout=60)
        self.assertEqual(self.codes(r), ["rc=0"], r.stderr)
        with open(os.path.join(self.tmp, "info.json"), "rb") as f:
            info = json.loads(f.read().decode("utf-8"))  # strict: fails on any invalid byte
        names = [x["name"] for x in info["filters"][:3]]
        self.assertEqual(names, ["b" * 62, "Gr\ufffdn", "H\u03b1"])
        with open(os.path.join(self.tmp, "config.json"), "rb") as f:
            config = json.loads(f.read().decode("utf-8"))
        self.assertIn("Gr\ufffdn", json.dumps(config["settings"], ensure_ascii=False))

    def test_adapter_cameras_unnamed_filters_and_the_wrong_transport(self):
        # Camera 202 lists read-mode names but counts none: it takes frames
        # all the same. Without a [filters] section each slot goes by its
        # number. A camera named on the wrong transport is named where it is.
        script = """
$Z expose --camera 202 -t 0.1 -o "$OUT/202.fits"; echo "rc=$?"
$Z expose --camera 201 -t 0.1 --filter 1,2 --count 2 -o "$OUT/{filter}-{n}.fits"; echo "rc=$?"
$Z temp --camera usb:201; echo "rc=$?"
$Z temp --camera eth:101; echo "rc=$?"
"""
        r = self.sim(script, "--usb", "family6", "--eth")
        self.assertEqual(self.codes(r), ["rc=0", "rc=0", "rc=3", "rc=3"], r.stderr)
        with fits.open(os.path.join(self.tmp, "202.fits")) as hdul:
            self.assertEqual(hdul[0].data.shape, (480, 640))
            self.assertNotIn("READMODE", hdul[0].header)
        for n in (1, 2):
            with fits.open(os.path.join(self.tmp, f"filter{n}-{n}.fits")) as hdul:
                self.assertEqual(hdul[0].header["FILTER"], str(n))
        self.assertRegex(r.stderr, r"zelcam: no USB camera 201 \(201 is behind the adapter at "
                                   r"127\.0\.0\.1:\d+: --camera eth:201\)")
        self.assertRegex(r.stderr, r"zelcam: no camera 101 behind the adapter at "
                                   r"127\.0\.0\.1:\d+ \(101 is a USB camera: --camera usb:101\)")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
