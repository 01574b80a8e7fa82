#!/usr/bin/env python3
"""The installed zelcam command, run as a user runs it under zelcam-sim.

    zelcam_cli_test.py BUILD_DIR SOURCE_DIR ZELSIM_SKY NO_HARD_LINKS_SHIM FITSVERIFY

Installs the build into a scratch prefix, then drives the installed
bin/zelcam under the installed bin/zelcam-sim: frame sequences on three USB
families and an adapter camera, and frames of the camera-timed families,
checked pixel-exact against the synthetic sky (the runner's frame log names
the sky of every frame) and key by key with astropy and fitsverify, a frame
the library delivers smaller than asked, Ctrl-C during a later exposure,
folders that cannot be written, a planted rescue folder, a file system
without hard links, a configuration file full of mistakes and a closed
adapter port.
"""
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

try:
    import numpy as np
    from astropy.io import fits
except ImportError as e:  # a failure that says what is missing, not a silent pass
    sys.exit(f"zelcam_cli: {e}: install Debian's python3-astropy for {sys.executable} "
             "(scripts/install-deps does)")

BUILD, SOURCE, SKY, SHIM, FITSVERIFY = (sys.argv[1:6] if len(sys.argv) >= 6 else
                                        (None,) * 5)
STAGE = None
BIN = None


def setUpModule():
    global STAGE, BIN
    if not FITSVERIFY or not os.access(FITSVERIFY, os.X_OK):
        raise RuntimeError("zelcam_cli: fitsverify not found: install Debian's fitsverify "
                           "(scripts/install-deps does)")
    STAGE = tempfile.mkdtemp(prefix="zelcam-cli-")
    prefix = "/opt/zelcam-cli-test"
    env = dict(os.environ, DESTDIR=os.path.join(STAGE, "root"))
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], env=env, check=True,
                   capture_output=True, timeout=300)
    BIN = os.path.join(STAGE, "root" + prefix, "bin")


def tearDownModule():
    shutil.rmtree(STAGE, ignore_errors=True)


def run_bounded(args, env, timeout):
    """Runs args in a process group of its own, bounded by timeout: every
    process of the group (background helpers of a script too) is killed when
    it ends, in time or not."""
    p = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        raise
    finally:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return subprocess.CompletedProcess(args, p.returncode, out, err)


def wait_for(path, seconds=30, then=""):
    """A shell line that waits until path exists, at most the given seconds."""
    steps = int(seconds / 0.02)
    return (f'n=0; while [ ! -e "{path}" ] && [ $n -lt {steps} ]; do sleep 0.02; n=$((n+1)); '
            f'done{"; " + then if then else ""}')


def sky(entry, x, y, w, h):
    """Sensor pixels (rows y.., columns x..) of the sky of one frame-log entry."""
    out = subprocess.run(
        [SKY, str(entry["seed"]), repr(entry["exposure_s"]), repr(entry["temperature_c"]),
         "1" if entry["light"] else "0", str(entry["max_value"]), str(x), str(y), str(w),
         str(h), f"frame={entry['frame']}", f"panel={int(entry['panel'])}",
         f"chip={entry['chip_width']}x{entry['chip_height']}", f"cheap={int(entry['cheap'])}"],
        check=True, capture_output=True, timeout=60).stdout
    return np.frombuffer(out, dtype="<u2").astype(np.int64).reshape(h, w)


def blocks(s, bx, by):
    h, w = s.shape
    return s.reshape(h // by, by, w // bx, bx).sum(axis=(1, 3))


def cameras_and_frames(folder):
    """The runner's cameras by id and its frame log, as copied into folder."""
    with open(os.path.join(folder, "cameras.json")) as f:
        cams = {c["camera_id"]: c for c in json.load(f)["cameras"]}
    with open(os.path.join(folder, "frames.jsonl")) as f:
        log = [json.loads(line) for line in f]
    return cams, log


def expected(cam, entry, x, y, w, h, bx, by):
    """The frame the library hands out (top row first), by family."""
    sensor = sky(entry, x * bx, y * by, w * bx, h * by)
    summed = blocks(sensor, bx, by)
    if cam["transport"] == "eth":  # the adapter bins to the mean
        return summed // (bx * by)
    if cam["type"] == 20 and cam["class"] not in (6, 7):  # no BinningSum: the mean
        return summed // (bx * by)
    if cam["product_id"] < 3072:  # the camera bins
        return np.minimum(summed, 65535)
    return summed & 0xFFFF  # binned in the library, kept to 16 bits


class Cli(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zelcam-cli-run-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.env = dict(os.environ, HOME=self.home, TMPDIR=self.tmp)
        for k in ("XDG_STATE_HOME", "XDG_DATA_HOME", "ZELCAM_ETH", "ZELCAM_TRACE"):
            self.env.pop(k, None)
        self.filters = self.write("filters.ini", "[filters]\nL\nRed, lred\nGreen, lgreen\n"
                                  "Blue, lblue\nHa, red, 25\n")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def sim(self, script, *sim_args, timeout=240, env=None):
        """Runs a shell script under zelcam-sim; $Z is the installed zelcam."""
        env = dict(env or self.env, Z=os.path.join(BIN, "zelcam"), OUT=self.tmp)
        return run_bounded([os.path.join(BIN, "zelcam-sim"), "run", *sim_args, "--", "sh", "-c",
                            script], env, timeout)

    def zelcam(self, *args, timeout=60):
        return subprocess.run([os.path.join(BIN, "zelcam"), *args], env=self.env,
                              capture_output=True, text=True, timeout=timeout)

    def frame_log(self):
        """Shell lines that copy the runner's camera list and frame log to $OUT."""
        return ('\ncp "$ZELCAM_SIM_CAMERAS" "$OUT/cameras.json"'
                '\ncp "$(sed -n \'s/.*"frame_log": "\\([^"]*\\)".*/\\1/p\' '
                '"$ZELCAM_SIM_CAMERAS")" "$OUT/frames.jsonl"')

    def cameras_and_frames(self):
        return cameras_and_frames(self.tmp)

    def check_file(self, path, cam, entry, window, binning):
        """fitsverify, then the pixels against the sky; returns the header."""
        x, y, w, h = window
        v = subprocess.run([FITSVERIFY, "-q", "-e", path], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
        with fits.open(path) as hdul:
            hdr, data = hdul[0].header, hdul[0].data
            self.assertEqual(hdr["BITPIX"], 16)
            self.assertEqual(hdr["BZERO"], 32768)
            self.assertEqual(data.shape, (h, w))
            want = expected(cam, entry, x, y, w, h, *binning)
            diff = int((data.astype(np.int64) != want).sum())
            self.assertEqual(diff, 0, f"{diff} pixels differ from the sky")
            self.assertEqual((hdr["XBINNING"], hdr["YBINNING"]), binning)
            self.assertAlmostEqual(hdr["XPIXSZ"], cam["pixel_width_nm"] / 1000 * binning[0])
            self.assertAlmostEqual(hdr["YPIXSZ"], cam["pixel_height_nm"] / 1000 * binning[1])
            self.assertEqual((hdr["XORGSUBF"], hdr["YORGSUBF"]), (x * binning[0], y * binning[1]))
            self.assertEqual(hdr["INSTRUME"], cam["model"])
            self.assertEqual(hdr["CAMERAID"], cam["camera_id"])
            self.assertEqual(hdr["ROWORDER"], "TOP-DOWN")
            self.assertTrue(hdr["SWCREATE"].startswith("zelcam "))
            return hdr.copy()

    # ---- a night's sequence -------------------------------------------------------

    def test_binned_windowed_sequences_are_pixel_exact_with_their_keys(self):
        # Three USB families, each with a filter wheel (windowed and binned in
        # the library with a read mode chosen, binned by the camera, windowed
        # in the library at its default mode), and a camera behind the
        # adapter; every one cooled to its own set-point and taking a filter
        # per frame.
        runs = {  # camera: options, filters of frames 1 to 3, set-point
            101: ("--read-mode 1 --filter L,Red,Green", ["L", "Red", "Green"], -5),
            102: ("--filter Green,Blue,Ha", ["Green", "Blue", "Ha"], -8),
            103: ("--read-mode '12-bit slow' --filter Ha,L,Red", ["Ha", "L", "Red"], -12),
            201: ("--filter 1,2,Ha", ["L", "Red", "Ha"], 3),
        }
        script = "\n".join(
            f'$Z cool --camera {cam} --to {t} >/dev/null || exit $?\n'
            f'$Z --config {self.filters} info --camera {cam} --json > "$OUT/info-{cam}.json"\n'
            f'$Z --config {self.filters} expose --camera {cam} -t 0.4 --bin 2 '
            f'--window 13,7,40,30 --count 3 {extra} -o "$OUT/night/{cam}/{{filter}}-{{n:03}}.fits" '
            f'|| exit $?' for cam, (extra, _, t) in runs.items())
        script += ('\ncp "$(sed -n \'s/.*"request_log": "\\([^"]*\\)".*/\\1/p\' '
                   '"$ZELCAM_SIM_CAMERAS")" "$OUT/requests.jsonl"')
        r = self.sim(script + self.frame_log(), "--usb", "family6,family3,family7", "--eth")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        cams, log = self.cameras_and_frames()
        # Each USB camera's wheel moved before each of its frames: the filter
        # command (2 bytes: 0x0E on family 3, 0x10 on the others) with the
        # position (0 = first).
        with open(os.path.join(self.tmp, "requests.jsonl")) as f:
            requests = [json.loads(line) for line in f]
        names = ["L", "Red", "Green", "Blue", "Ha"]
        for cam_id in (101, 102, 103):
            code = "0e" if cams[cam_id]["class"] == 3 else "10"
            moves = [int(q["bytes"][2:], 16) for q in requests
                     if q["camera_id"] == cam_id and len(q["bytes"]) == 4
                     and q["bytes"].startswith(code)]
            self.assertEqual(moves, [names.index(n) for n in runs[cam_id][1]], cam_id)
        written = r.stdout.split()
        self.assertEqual(len(written), 12)
        for cam_id, (extra, filters, setpoint) in runs.items():
            cam = cams[cam_id]
            with open(os.path.join(self.tmp, f"info-{cam_id}.json")) as f:
                info = json.load(f)
            mode = 1 if "--read-mode" in extra else info["expose_read_mode"]
            gain = info["values"]["gain_e_per_adu"]
            frames = [e for e in log if e["camera_id"] == cam_id]
            self.assertEqual(len(frames), 3, cam_id)
            for n, (entry, flt) in enumerate(zip(frames, filters), start=1):
                path = os.path.join(self.tmp, "night", str(cam_id), f"{flt}-{n:03}.fits")
                with self.subTest(file=path):
                    self.assertIn(path, written)
                    hdr = self.check_file(path, cam, entry, (13, 7, 40, 30), (2, 2))
                    self.assertEqual(hdr["EXPTIME"], 0.4)
                    self.assertEqual(hdr["EXPOSURE"], 0.4)
                    self.assertEqual(hdr["IMAGETYP"], "Light Frame")
                    self.assertEqual(hdr["FILTER"], flt)
                    self.assertEqual(hdr["SET-TEMP"], setpoint)
                    self.assertIsInstance(hdr["CCD-TEMP"], float)
                    self.assertEqual(hdr["READMODE"], info["read_modes"][mode])
                    # GAIN is a gain setting asked for (none here); EGAIN
                    # the camera's electrons per ADU.
                    self.assertNotIn("GAIN", hdr)
                    if cam["transport"] == "usb":
                        self.assertEqual(hdr["EGAIN"], 1.5)  # the emulated cameras' gain
                    if gain is None:
                        self.assertNotIn("EGAIN", hdr)
                    else:
                        self.assertAlmostEqual(hdr["EGAIN"], gain, places=4)
                    if cam["gps"]:
                        # The adapter's receiver: the host's clock, its position.
                        self.assertRegex(hdr["DATE-OBS"],
                                         r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}$")
                        self.assertAlmostEqual(hdr["SITELAT"], 48.1375, places=4)
                        self.assertAlmostEqual(hdr["SITELONG"], 11.575, places=4)
                        self.assertAlmostEqual(hdr["SITEELEV"], 519.5, places=1)
                        self.assertTrue(hdr["GPSFIX"])
                    else:
                        self.assertRegex(hdr["DATE-OBS"],
                                         r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$")
                        self.assertNotIn("SITELAT", hdr)
        self.assertEqual(sorted(set(cams[c]["transport"] for c in runs)), ["eth", "usb"])

    def test_camera_timed_frames_and_a_frame_smaller_than_asked(self):
        # Two type 20 cameras (columns mirrored after leading columns, or rows
        # turned), windowed, and binned in the library on windows whose blocks
        # lie on the grid the camera reads.
        runs = [  # camera, binning, window
            (101, 1, (13, 7, 40, 30)), (101, 2, (20, 5, 40, 30)),
            (102, 1, (13, 7, 40, 30)), (102, 2, (20, 205, 40, 30)),
        ]
        script = "\n".join(
            f'$Z expose --camera {cam} -t 0.2 --bin {b} --window {",".join(map(str, win))} '
            f'-o "$OUT/timed/{cam}-{b}.fits" || exit $?' for cam, b, win in runs)
        # Type 22 with both gains one above the other: the chip is said to be
        # twice as high, but the library delivers fewer rows than that; the
        # file takes the frame's own shape, with a warning.
        both = self.write("both.ini", "[driver]\nTarnBothGains = 1\n")
        script += (f'\n$Z --config {both} expose --camera 103 -t 0.2 -o "$OUT/timed/both.fits"; '
                   'echo "rc=$?"')
        r = self.sim(script + self.frame_log(), "--usb", "family8,family9,family10")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        cams, log = self.cameras_and_frames()
        self.assertEqual([cams[c]["type"] for c in (101, 102, 103)], [20, 20, 22])
        for cam_id in (101, 102):
            frames = [e for e in log if e["camera_id"] == cam_id]
            mine = [(b, win) for c, b, win in runs if c == cam_id]
            self.assertEqual(len(frames), len(mine))
            for entry, (b, win) in zip(frames, mine):
                path = os.path.join(self.tmp, "timed", f"{cam_id}-{b}.fits")
                with self.subTest(file=path):
                    self.assertIn(path, r.stdout.split())
                    self.check_file(path, cams[cam_id], entry, win, (b, b))
        self.assertIn("rc=0", r.stdout)
        m = re.search(r"zelcam: USB camera 103: frame 1/1: the frame is (\d+)x(\d+), smaller "
                      r"than the 576x960 asked for", r.stderr)
        self.assertIsNotNone(m, r.stderr)
        w, h = int(m.group(1)), int(m.group(2))
        self.assertLess(w * h, 576 * 960)
        with fits.open(os.path.join(self.tmp, "timed", "both.fits")) as f:
            self.assertEqual(f[0].data.shape, (h, w))

    def test_dark_bias_and_flat_frames(self):
        script = ('$Z expose --camera 101 --dark -t 0.3 -o "$OUT/d.fits" && '
                  '$Z expose --camera 101 --bias -o "$OUT/b.fits" && '
                  '$Z expose --camera 101 --flat -t 0.1 -o "$OUT/f.fits" && '
                  '$Z expose --camera 101 -t 0.1 -o "$OUT/d.fits"')
        r = self.sim(script, "--usb", "family3")
        self.assertEqual(r.returncode, 2, r.stderr)  # the last one would overwrite
        self.assertIn("exists (use --overwrite to replace it); no frame taken", r.stderr)
        # File names are names: nothing of cfitsio's extended syntax ("!" to
        # replace, "[...]" for a part of a file) and no folder from a filter
        # name of the configuration.
        odd = self.write("odd.ini", "[filters]\n../up\n")
        script = (f'$Z --config {odd} expose --camera 101 -t 0.1 --filter 1 '
                  '-o "$OUT/!odd[1]-{filter}.fits" && '
                  f'$Z --config {odd} expose --camera 101 -t 0.1 -o "$OUT/!odd[1]-.._up.fits"')
        r2 = self.sim(script, "--usb", "family3")
        self.assertEqual(r2.returncode, 2, r2.stderr)  # the second name is taken: refused
        self.assertEqual(r2.stdout.split(), [os.path.join(self.tmp, "!odd[1]-.._up.fits")])
        with fits.open(os.path.join(self.tmp, "!odd[1]-.._up.fits")) as hdul:
            self.assertEqual(hdul[0].header["FILTER"], "../up")
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.tmp), "up.fits")))
        for name, kind in (("d", "Dark Frame"), ("b", "Bias Frame"), ("f", "Flat Field")):
            with fits.open(os.path.join(self.tmp, name + ".fits")) as hdul:
                self.assertEqual(hdul[0].header["IMAGETYP"], kind)
        with fits.open(os.path.join(self.tmp, "d.fits")) as hdul:
            self.assertEqual(hdul[0].header["EXPTIME"], 0.3)

    # ---- interruptions and unwritable folders ------------------------------------------

    def test_ctrl_c_during_a_later_exposure_keeps_the_frames_written(self):
        # Ctrl-C (SIGINT to the command, as the terminal sends it) during the
        # second exposure of a run whose first frame is written: the exposure
        # is aborted at once, the first frame stays, nothing partial is left,
        # the status is 130, and the camera is left idle: its last request is
        # the end of the exposure with the abort flag, no frame follows, and
        # the next run takes its frame.
        script = r"""
REQUESTS=$(sed -n 's/.*"request_log": "\([^"]*\)".*/\1/p' "$ZELCAM_SIM_CAMERAS")
FRAMES=$(sed -n 's/.*"frame_log": "\([^"]*\)".*/\1/p' "$ZELCAM_SIM_CAMERAS")
$Z expose -t 8 --count 3 --interval 0 -o "$OUT/seq/long-{n}.fits" 2> "$OUT/err" &
pid=$!
n=0
while ! grep -q "frame 2/3: exposing" "$OUT/err" && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done
sleep 1
kill -INT $pid
wait $pid; echo "rc=$?"
sleep 0.5
cp "$REQUESTS" "$OUT/requests.jsonl"; cp "$FRAMES" "$OUT/frames.jsonl"
$Z expose -t 0.2 -o "$OUT/seq/after.fits"; echo "rc=$?"
"""
        r = self.sim(script, "--usb", "family6")
        with open(os.path.join(self.tmp, "err")) as f:
            err = f.read()
        codes = [line for line in r.stdout.splitlines() if line.startswith("rc=")]
        self.assertEqual(codes, ["rc=130", "rc=0"], r.stdout + r.stderr + err)
        self.assertIn("frame 1/3: exposing 8 s", err)
        self.assertIn("zelcam: interrupted: exposure 2 aborted; 1 frame(s) written", err)
        self.assertEqual(sorted(os.listdir(os.path.join(self.tmp, "seq"))),
                         ["after.fits", "long-1.fits"])  # kept, nothing partial
        self.assertEqual(r.stdout.split()[0], os.path.join(self.tmp, "seq", "long-1.fits"))
        with fits.open(os.path.join(self.tmp, "seq", "long-1.fits")) as hdul:
            self.assertEqual(hdul[0].header["EXPTIME"], 8)
            self.assertEqual(hdul[0].data.shape, (480, 640))
        with open(os.path.join(self.tmp, "frames.jsonl")) as f:
            self.assertEqual(len(f.readlines()), 1)  # the aborted exposure sent no frame
        with open(os.path.join(self.tmp, "requests.jsonl")) as f:
            requests = [json.loads(line)["bytes"] for line in f]
        # Begin exposure (7, shutter), then end exposure (8, shutter, abort).
        self.assertEqual(requests[-2:], ["0701", "080101"])

    def test_a_camera_pulled_during_a_sequence_and_plugged_back(self):
        # The cable pulled during the second exposure of a sequence: the
        # command ends at once with the camera's error, keeps the frame
        # already written and leaves nothing partial; with the camera gone a
        # new run says so; plugged back, the next run takes its frame.
        script = r"""
CONTROL=$(sed -n 's/.*"control": "\([^"]*\)".*/\1/p' "$ZELCAM_SIM_CAMERAS")
( """ + wait_for("$OUT/seq/b-1.fits", then="sleep 0.5") + r"""
  echo "unplug 101" >> "$CONTROL" ) &
start=$(date +%s)
$Z expose -t 2 --count 3 --interval 0 -o "$OUT/seq/b-{n}.fits"; echo "rc=$?"
echo "took=$(( $(date +%s) - start ))"
wait
$Z info; echo "rc=$?"
echo "plug 101" >> "$CONTROL"; sleep 0.5
$Z expose -t 0.2 -o "$OUT/seq/after.fits"; echo "rc=$?"
"""
        r = self.sim(script, "--usb", "family6")
        codes = [line for line in r.stdout.splitlines() if line.startswith("rc=")]
        self.assertEqual(codes, ["rc=1", "rc=3", "rc=0"], r.stdout + r.stderr)
        took = int(re.search(r"took=(\d+)", r.stdout).group(1))
        self.assertLess(took, 20, "the command hung after the camera left")
        self.assertIn("USB camera 101", r.stderr)
        self.assertIn("Camera is not connected", r.stderr)
        self.assertIn("no camera found on USB", r.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(self.tmp, "seq"))),
                         ["after.fits", "b-1.fits"])
        with fits.open(os.path.join(self.tmp, "seq", "after.fits")) as f:
            self.assertGreater(int(f[0].data.max()), 0)

    def test_a_folder_that_cannot_be_written(self):
        # A file where a folder should be: refused before any exposure.
        blocker = self.write("blocker", "not a folder")
        r = self.sim(f'$Z expose -t 0.1 -o "{blocker}/sub/f.fits"', "--usb", "family4")
        self.assertEqual(r.returncode, 2, r.stderr)  # not "saved elsewhere": nothing was taken
        self.assertIn("no frame taken", r.stderr)
        self.assertIn(blocker, r.stderr)
        # Mid-sequence: frame 2's folder cannot be made. The frame is saved
        # elsewhere, named, and the third exposure is not taken.
        os.makedirs(os.path.join(self.tmp, "seq"))
        self.write("seq/Red", "in the way")
        script = (f'$Z --config {self.filters} expose --camera 101 -t 0.1 --count 3 '
                  f'--filter L,Red,Green -o "$OUT/seq/{{filter}}/f{{n}}.fits"; rc=$?; '
                  'cp "$(sed -n \'s/.*"frame_log": "\\([^"]*\\)".*/\\1/p\' '
                  '"$ZELCAM_SIM_CAMERAS")" "$OUT/frames.jsonl"; exit $rc')
        r = self.sim(script, "--usb", "family6")
        self.assertEqual(r.returncode, 5, r.stderr)
        rescued = os.path.join(self.home, ".local/share/zelcam/unsaved/f2.fits")
        self.assertIn(f"saved as {rescued} instead; no further frame is taken", r.stderr)
        self.assertIn("cannot write " + os.path.join(self.tmp, "seq/Red/f2.fits"), r.stderr)
        self.assertEqual(r.stdout.split(), [os.path.join(self.tmp, "seq/L/f1.fits"), rescued])
        with fits.open(rescued) as hdul:
            self.assertEqual(hdul[0].header["FILTER"], "Red")
        with open(os.path.join(self.tmp, "frames.jsonl")) as f:
            self.assertEqual(len(f.readlines()), 2)  # no third exposure

    def test_a_rescue_folder_planted_in_the_temporary_folder_is_refused(self):
        # The rescue folder of the temporary folder has a name anyone can
        # guess: a symbolic link planted there (to a folder of someone else's)
        # is not written through. With the user's data folder unusable too,
        # the frame is reported lost.
        planted = os.path.join(self.tmp, f"zelcam-unsaved-{os.getuid()}")  # TMPDIR is self.tmp
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(elsewhere)
        os.symlink(elsewhere, planted)
        env = dict(self.env, XDG_DATA_HOME=self.write("not-a-folder", "x"))
        os.makedirs(os.path.join(self.tmp, "seq"))
        self.write("seq/Red", "in the way")
        script = (f'$Z --config {self.filters} expose --camera 101 -t 0.1 --count 2 '
                  f'--filter L,Red -o "$OUT/seq/{{filter}}/f{{n}}.fits"')
        r = self.sim(script, "--usb", "family6", env=env)
        self.assertEqual(r.returncode, 6, r.stderr)
        self.assertIn(f"zelcam: frame 2/2: not saved in {planted}: {planted} is a symbolic link, "
                      "not a folder: not used", r.stderr)
        self.assertIn("zelcam: frame 2/2: the frame could NOT be saved anywhere", r.stderr)
        self.assertEqual(os.listdir(elsewhere), [])
        # A folder of its own there is made private to the user and used.
        os.unlink(planted)
        r = self.sim(script.replace("f{n}", "g{n}"), "--usb", "family6", env=env)
        self.assertEqual(r.returncode, 5, r.stderr)
        self.assertIn(f"saved as {planted}/g2.fits instead", r.stderr)
        st = os.lstat(planted)
        self.assertTrue(stat.S_ISDIR(st.st_mode))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (os.getuid(), 0o700))
        with fits.open(os.path.join(planted, "g2.fits")) as hdul:
            self.assertEqual(hdul[0].header["FILTER"], "Red")

    def test_a_file_system_without_hard_links(self):
        # link() refused, as FAT and exFAT drives and some network shares
        # refuse it: the file is renamed into place without replacing, or
        # where that is refused too, created under its own name exclusively.
        # Either way a file that appears under the name meanwhile is kept and
        # the frame goes to the rescue folder.
        for fallback in ("rename", "create"):
            with self.subTest(fallback=fallback):
                out = os.path.join(self.tmp, fallback)
                calls = os.path.join(self.tmp, fallback + ".calls")
                shim = f'LD_PRELOAD="$LD_PRELOAD:{SHIM}" ZELCAM_SHIM_LOG={calls}'
                if fallback == "create":
                    shim += " ZELCAM_SHIM_NO_RENAMEAT2=1"
                script = (f'( {wait_for(out + "/f1.fits")}\n'
                          f'  echo "keep me" > {out}/f2.fits ) &\n'
                          'waiter=$!\n'
                          f'{shim} $Z expose -t 1.5 --count 2 --interval 0 -o "{out}/f{{n}}.fits"\n'
                          'rc=$?; kill $waiter 2>/dev/null; wait; exit $rc')
                r = self.sim(script, "--usb", "family6")
                self.assertEqual(r.returncode, 5, r.stderr)
                self.assertIn(f"cannot write {out}/f2.fits: {out}/f2.fits exists (use --overwrite "
                              "to replace it)", r.stderr)
                with open(calls) as f:
                    self.assertEqual(set(f.read().split()), {"link", "renameat2"})
                self.assertEqual(sorted(os.listdir(out)), ["f1.fits", "f2.fits"])  # no scraps
                with open(os.path.join(out, "f2.fits")) as f:
                    self.assertEqual(f.read(), "keep me\n")
                written = r.stdout.split()
                self.assertEqual(written[0], os.path.join(out, "f1.fits"))
                for path in written:
                    with fits.open(path) as hdul:
                        self.assertEqual(hdul[0].data.shape, (480, 640))
                        self.assertEqual(hdul[0].header["EXPTIME"], 1.5)

    # ---- configuration and the adapter ---------------------------------------------------

    def test_config_reports_every_bad_value_with_its_line(self):
        path = self.write("bad.ini", "[driver]\n"            # 1
                          "Port = forty-eight\n"               # 2
                          "ReceiveTimeout = abc\n"             # 3
                          "ClearTime = 20\n"                   # 4
                          "Colour = red\n"                     # 5
                          "[driver\n"                          # 6
                          "[optics]\n"                         # 7
                          "[filters]\n"                        # 8
                          "Red, crimson\n"                     # 9
                          "Blue, blue, near\n"                 # 10
                          "[driver]\n"                         # 11
                          "IP = 127.0.0\n")                    # 12
        r = self.zelcam("--config", path, "config")
        self.assertEqual(r.returncode, 7, r.stderr)
        want = [
            f"zelcam: warning: {path}:2: [driver] Port = forty-eight: not a number; 0 is used "
            "instead",
            f"zelcam: warning: {path}:3: [driver] ReceiveTimeout = abc: not a number; 0 is used "
            "instead",
            f"zelcam: warning: {path}:5: [driver] Colour = red: unknown key; the line is ignored",
            f"zelcam: warning: {path}:6: [driver: unclosed section; the line is ignored and the "
            "lines after it stay in section [driver]",
            f"zelcam: warning: {path}:7: [optics]: unknown section; its lines are ignored",
            f"zelcam: warning: {path}:9: [filters] 1 = Red, crimson: unknown colour; black "
            "(0x000000) is used instead",
            f"zelcam: warning: {path}:10: [filters] 2 = Blue, blue, near: focus offset is not a "
            "number; 0 is used instead",
            f"zelcam: warning: {path}:12: [driver] IP = 127.0.0: not an IPv4 address; 127.0.0 is "
            "used instead (connections to the adapter will fail)",
        ]
        self.assertEqual(r.stderr.splitlines(), want)
        self.assertIn(f"configuration file: {path}", r.stdout)
        self.assertRegex(r.stdout, r"ClearTime\s+20\s+line 4")
        self.assertRegex(r.stdout, r"ConnectTimeout\s+3000\s+default")
        self.assertRegex(r.stdout, r"filter 1\s+Red, 0x000000, 0\s+line 9")
        j = json.loads(self.zelcam("--config", path, "config", "--json").stdout)
        self.assertEqual([w["line"] for w in j["warnings"]], [2, 3, 5, 6, 7, 9, 10, 12])
        self.assertEqual(j["warnings"][0]["used"], "0")  # the library's own words
        # A clean file: no warnings, status 0; no file at all: the defaults.
        clean = self.write("clean.ini", "[driver]\nClearTime = 5 ; seconds\n")
        r = self.zelcam("--config", clean, "config")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        r = self.zelcam("config", "--camera", "7")
        self.assertEqual(r.returncode, 0)
        self.assertIn("no configuration file applies to camera 7", r.stdout)

    def test_a_closed_adapter_port_is_reported_with_address_port_and_reason(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()  # nothing listens there now
        r = self.zelcam("--eth", f"127.0.0.1:{port}", "expose", "--camera", "eth:1034", "-t",
                        "1", "-o", os.path.join(self.tmp, "x.fits"))
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertIn(f"zelcam: camera 1034 behind 127.0.0.1:{port}: Connection failed "
                      "(connection refused)", r.stderr)
        env_port = dict(self.env, ZELCAM_ETH=f"127.0.0.1:{port}")
        r = subprocess.run([os.path.join(BIN, "zelcam"), "list"], env=env_port,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertIn(f"the adapter at 127.0.0.1:{port} cannot be reached: connection refused",
                      r.stderr)
        r = self.zelcam("--eth", "300.1.2.3", "list")
        self.assertEqual(r.returncode, 2)
        self.assertIn("\"300.1.2.3\" is not an IPv4 address", r.stderr)

    # ---- the other commands -------------------------------------------------------------

    def test_cooling_filters_guiding_accessories_and_gps(self):
        script = "\n".join([
            "set -e",
            "$Z list --json > $OUT/list.json",
            "$Z info --camera 101 --json > $OUT/info.json",
            "$Z cool --camera 101 --to -5",
            "$Z temp --camera 101 --json > $OUT/temp.json",
            f"$Z --config {self.filters} filter --camera 101 ha",
            f"$Z --config {self.filters} filter --camera 101 > $OUT/filters.txt",
            "$Z guide --camera 101 --ra 120 --dec -80",
            "$Z fan --camera 101 on",
            "$Z heating --camera 102 1",
            "$Z gps --camera 201 --json > $OUT/gps.json",
            "$Z expose --camera 103 -t 0.3 -o $OUT/gps.fits",
            "$Z cool --camera 101 --off",
            "$Z temp --camera 101",
        ])
        r = self.sim(script, "--usb", "family6,family3,family10", "--eth")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(self.tmp, "list.json")) as f:
            cams = json.load(f)
        self.assertEqual([(c["transport"], c["id"]) for c in cams],
                         [("usb", 101), ("usb", 102), ("usb", 103), ("eth", 201), ("eth", 202)])
        self.assertIn("GPS", cams[2]["capabilities"])
        # The USB camera's own receiver stamps the exposure start to the
        # microsecond and gives the site.
        with fits.open(os.path.join(self.tmp, "gps.fits")) as hdul:
            hdr = hdul[0].header
            self.assertRegex(hdr["DATE-OBS"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}$")
            self.assertIn("camera GPS", hdr.comments["DATE-OBS"])
            self.assertAlmostEqual(hdr["SITELAT"], 47.2692, places=3)
            self.assertAlmostEqual(hdr["SITELONG"], 11.4041, places=3)
        self.assertIn("cooler", cams[0]["capabilities"])
        with open(os.path.join(self.tmp, "info.json")) as f:
            info = json.load(f)
        self.assertEqual(info["parameters"]["chip_width"], 640)
        self.assertEqual(info["read_modes"][1], "12-bit Slow")
        with open(os.path.join(self.tmp, "temp.json")) as f:
            temp = json.load(f)
        self.assertEqual(temp["setpoint_c"], -5.0)
        self.assertIn("USB camera 101: filter 5 (Ha)", r.stdout)
        with open(os.path.join(self.tmp, "filters.txt")) as f:
            self.assertRegex(f.read(), r"5\s+Ha\s+#7F0000\s+25\s+\(last moved to by zelcam\)")
        self.assertIn("USB camera 101: guided RA 120 ms, Dec -80 ms", r.stdout)
        self.assertIn("USB camera 101: fan 1 of 1", r.stdout)
        self.assertIn("USB camera 102: window heating 1 of", r.stdout)
        with open(os.path.join(self.tmp, "gps.json")) as f:
            gps = json.load(f)
        self.assertTrue(gps["fix"])
        self.assertAlmostEqual(gps["latitude"], 48.1375, places=4)
        self.assertRegex(gps["last_exposure_start"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}$")
        self.assertRegex(r.stdout, r"cooler off \(target [0-9.]+ °C, ambient \+ 5\)")
        self.assertRegex(r.stdout, r"set-point off")

    def test_cool_wait_and_the_terminal_display(self):
        # Waiting for the set-point: reached within the tolerance, or given up
        # after --timeout with status 1 (the adapter's cooler is slow).
        r = self.sim("$Z cool --camera 201 --to 19.6 --wait --tolerance 0.3; echo rc=$?; "
                     "$Z cool --camera 201 --to -30 --wait --timeout 2; echo rc=$?",
                     "--usb", "none", "--eth")
        self.assertEqual(r.stdout.count("rc="), 2, r.stderr)
        self.assertIn("at set-point: chip 19.", r.stdout)
        codes = [line for line in r.stdout.splitlines() if line.startswith("rc=")]
        self.assertEqual(codes, ["rc=0", "rc=1"], r.stdout)
        self.assertIn("the chip did not reach -30.0 °C within 2 s", r.stderr)
        # On a terminal: a countdown and a download bar that redraw in place.
        if shutil.which("script") is None:
            self.skipTest("no script(1) for a terminal")
        cmd = (f"{os.path.join(BIN, 'zelcam-sim')} run --usb family6 -- "
               f"{os.path.join(BIN, 'zelcam')} expose -t 1 -o {self.tmp}/tty.fits")
        r = subprocess.run(["script", "-qec", cmd, "/dev/null"], env=self.env,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertRegex(r.stdout, r"\x1b\[Kframe 1/1: exposing, 0\.[0-9] s left")
        self.assertIn("frame 1/1: downloading [", r.stdout)
        self.assertIn(f"{self.tmp}/tty.fits", r.stdout)

    def test_every_family_exposes_in_its_best_full_depth_mode(self):
        # Without --read-mode each camera takes its deepest, quietest mode
        # that is not a preview, and says so in READMODE; the camera was put
        # in it (an 8-bit mode's pixels stay below 256). An explicit choice
        # still wins.
        best = {"family2": "Slow Read", "family3": "Low Noise", "family4": "12-bit Slow",
                "family5": "12-bit Slow", "family6": "12-bit Slow", "family7": "12-bit Slow",
                "family10": "16-bit HDR"}
        ids = list(range(101, 112)) + [201, 202]
        script = "\n".join(f'$Z expose --camera {c} -t 0.2 -o "$OUT/mode-{c}.fits" >/dev/null '
                           '|| exit $?' for c in ids)
        script += '\n$Z expose --camera 101 -t 0.2 --read-mode 0 -o "$OUT/chosen.fits" >/dev/null'
        r = self.sim(script + self.frame_log(), "--eth")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        cams, _ = self.cameras_and_frames()
        for c in ids:
            with self.subTest(camera=c), fits.open(os.path.join(self.tmp, f"mode-{c}.fits")) as h:
                family = cams[c].get("family")
                if family in best:
                    self.assertEqual(h[0].header["READMODE"], best[family])
                else:  # the camera-timed families have one way of reading
                    self.assertNotIn("READMODE", h[0].header)
                self.assertGreater(int(h[0].data.max()), 255)
        with fits.open(os.path.join(self.tmp, "chosen.fits")) as h:
            self.assertEqual(h[0].header["READMODE"], "8-bit Slow")
            self.assertLessEqual(int(h[0].data.max()), 255)

    def test_every_camera_listed_in_id_order_and_held_ones_named_in_use(self):
        # Eleven USB families and the adapter, listed in camera-id order with
        # what each is; then two cameras held by running exposures: a second
        # command says so with its own status, and list shows both as in use
        # with the model their product ids name, after the free ones in bus
        # order, while the free cameras' rows stay as they were.
        def started(name):
            return f'grep -q "exposing" "$OUT/{name}.err"'

        def hold(camera, name):
            return f"""
$Z expose --camera {camera} -t 60 -o "$OUT/{name}.fits" 2>"$OUT/{name}.err" &
echo $! >> "$OUT/pids"
n=0; while ! {started(name)} && [ $n -lt 1500 ]; do sleep 0.02; n=$((n+1)); done
{started(name)} || {{ echo "the exposure on {camera} never started"; exit 99; }}
"""
        script = '$Z list --json > "$OUT/all.json" || exit $?\n'
        script += hold(107, "held7") + hold(104, "held4") + """
$Z temp --camera 104; echo "rc=$?"
$Z temp --camera usb:107; echo "rc=$?"
$Z info --camera 104 2>"$OUT/info.err"; echo "rc=$?"
$Z list --json > "$OUT/held.json"; echo "rc=$?"
$Z list; echo "rc=$?"
for pid in $(cat "$OUT/pids"); do kill -INT $pid; wait $pid; echo "expose=$?"; done
$Z temp --camera 104 >/dev/null; echo "rc=$?"
$Z temp --camera 107 >/dev/null; echo "rc=$?"
""" + self.frame_log()
        r = self.sim(script, "--eth")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        cams, _ = self.cameras_and_frames()
        with open(os.path.join(self.tmp, "all.json")) as f:
            listed = json.load(f)
        want = sorted((c["transport"] == "eth", c["camera_id"]) for c in cams.values())
        self.assertEqual(len(want), 13)
        self.assertEqual([(c["transport"] == "eth", c["id"]) for c in listed], want)
        for c in listed:
            with self.subTest(camera=c["id"]):
                self.assertEqual(c["state"], "free")
                self.assertEqual(c["model"], cams[c["id"]]["model"])
        self.assertEqual([line for line in r.stdout.splitlines() if "=" in line],
                         ["rc=8", "rc=8", "rc=8", "rc=0", "rc=0", "expose=130", "expose=130",
                          "rc=0", "rc=0"], r.stderr)
        self.assertIn("zelcam: camera 104 is in use by another program\n", r.stderr)
        self.assertIn("zelcam: camera 107 is in use by another program\n", r.stderr)
        with open(os.path.join(self.tmp, "held.json")) as f:
            during = json.load(f)
        free = [c for c in listed if c["id"] not in (104, 107)]
        self.assertEqual(during[:9] + during[11:], free)  # byte for byte what they were
        # Held ones: no id (only their holder may ask the camera), by bus
        # position, which the runner gives in id order.
        self.assertEqual(during[9:11], [
            {"transport": "usb", "id": None, "state": "in_use",
             "camera_type": cams[i]["type"], "camera_class": cams[i]["class"],
             "product_id": cams[i]["product_id"]} for i in (104, 107)])
        # info cannot learn which held camera is 104: it names both.
        with open(os.path.join(self.tmp, "info.err")) as f:
            info = f.read().splitlines()
        self.assertEqual(info[0], "zelcam: camera 104 is in use by another program")
        self.assertEqual([re.sub(r" at USB bus \d+ address \d+$", "", line) for line in info[1:]],
                         ["zelcam: held by another program: type %d (product %d)"
                          % (cams[i]["type"], cams[i]["product_id"]) for i in (104, 107)])
        for i in (104, 107):
            self.assertRegex(r.stdout, r"\n-\s+usb\s+type %d \(product %d\)(\s+-){4}\s+"
                             r"\(in use by another program\)\n"
                             % (cams[i]["type"], cams[i]["product_id"]))

    def test_usage_errors_and_help(self):
        cases = [
            (["expose", "-o", "x.fits"], "give the exposure time"),
            (["expose", "-t", "1", "--count", "2", "-o", "x.fits"], "must contain {n}"),
            (["expose", "-t", "1", "--bin", "9", "-o", "x.fits"], "largest binning"),
            (["expose", "-t", "1", "--window", "600,0,100,10", "-o", "x.fits"],
             "must lie inside the binned chip of 640x480"),
            (["expose", "-t", "1", "--filter", "Mauve", "-o", "x.fits"], "no filter named"),
            (["expose", "-t", "1", "--read-mode", "turbo", "-o", "x.fits"], "the modes are"),
            (["expose", "-t", "1", "-o", "{nope}.fits"], "unknown field {nope}"),
            (["cool"], "give --to T or --off"),
            (["frobnicate"], "unknown command"),
        ]
        script = "\n".join(f"$Z {' '.join(repr(a) for a in args)}; echo \"rc=$?\""
                           for args, _ in cases)
        r = self.sim(script, "--usb", "family6")
        self.assertEqual(r.stdout.split(), ["rc=2"] * len(cases), r.stderr)
        for _, text in cases:
            self.assertIn(text, r.stderr)
        with open(os.path.join(SOURCE, "tools/zelcam/README.md")) as f:
            readme = f.read()
        for c in ["", "list", "info", "expose", "cool", "temp", "filter", "guide", "fan",
                  "heating", "gps", "config"]:
            h = self.zelcam(*([c] if c else []), "--help")
            self.assertEqual(h.returncode, 0, c)
            self.assertTrue(h.stdout.startswith("usage: zelcam"), c)
            self.assertIn("```\n" + h.stdout + "```", readme,
                          f"tools/zelcam/README.md lacks the help of '{c}'")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
