#!/usr/bin/env python3
"""zelcam-sim run, as its users use it: a program on the public library in a
process of its own sees the emulated USB cameras and the adapter, frames are
pixel-exact against the sky the runner's frame log names, and the runner
passes the exit status on and leaves nothing behind on every exit path.

    sim_runner_test.py ZELCAM_SIM LIBZELCAM_SO ZELSIM_SKY
"""
import calendar
import ctypes
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SIM, LIB, SKY = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)


def sky(entry, x, y, w, h):
    """Rows of sensor pixels from the sky of one frame-log entry."""
    out = subprocess.run(
        [SKY, str(entry["seed"]), repr(entry["exposure_s"]), repr(entry["temperature_c"]),
         "1" if entry["light"] else "0", str(entry["max_value"]), str(x), str(y), str(w),
         str(h), f"frame={entry['frame']}", f"panel={int(entry['panel'])}",
         f"chip={entry['chip_width']}x{entry['chip_height']}", f"cheap={int(entry['cheap'])}"],
        check=True, capture_output=True).stdout
    vals = [int.from_bytes(out[i:i + 2], "little") for i in range(0, len(out), 2)]
    return [vals[r * w:(r + 1) * w] for r in range(h)]


def probe(chip):
    """Runs under the runner: lists, links and exposes through the library;
    chip is the family 6 camera's expected size (W x H)."""
    lib = ctypes.CDLL(LIB)
    with open(os.environ["ZELCAM_SIM_CAMERAS"]) as f:
        cams = json.load(f)
    found = []
    cb_t = ctypes.CFUNCTYPE(None, ctypes.c_int)
    cb = cb_t(lambda i: found.append(i))
    addr, port = os.environ["ZELCAM_ETH"].rsplit(":", 1)
    lib.zelcam_configure_eth(addr.encode(), ctypes.c_uint16(int(port)))
    lib.zelcam_enumerate_usb(cb)
    usb = list(found)
    found.clear()
    lib.zelcam_enumerate_eth(cb)
    eth = list(found)
    want_usb = [c["camera_id"] for c in cams["cameras"] if c["transport"] == "usb"]
    want_eth = [c["camera_id"] for c in cams["cameras"] if c["transport"] == "eth"]
    assert usb == want_usb, (usb, want_usb)
    assert eth == want_eth, (eth, want_eth)

    # A windowed light frame of the family 6 camera (rows as the sensor's).
    lib.zelcam_initialize_usb.restype = ctypes.c_void_p
    cam = next(c for c in cams["cameras"] if c["family"] == "family6")
    assert f"{cam['chip_width']}x{cam['chip_height']}" == chip, cam
    h = ctypes.c_void_p(lib.zelcam_initialize_usb(cam["camera_id"]))
    assert h.value, "no handle"
    assert lib.zelcam_set_read_mode(h, 1) == 0  # full-depth samples
    assert lib.zelcam_set_binning(h, 1, 1) == 0
    x, y, w, hh = 13, 7, 21, 9
    got = expose(lib, h, 0.05, True, x, y, w, hh)
    lib.zelcam_release(h)
    time.sleep(0.05)  # the runner logs frames within a millisecond or two
    with open(cams["frame_log"]) as f:
        log = [json.loads(line) for line in f]
    mine = [e for e in log if e["transport"] == "usb" and e["camera_id"] == cam["camera_id"]]
    assert len(mine) == 1, log
    assert got == sky(mine[0], x, y, w, hh), "frame differs from the sky"
    print("probe ok", "cheap" if mine[0]["cheap"] else "sky")


def expose(lib, h, seconds, shutter, x, y, w, hh):
    """One frame through the library: its pixels as rows."""
    err = ctypes.create_string_buffer(256)

    def check(rc):
        if rc != 0:
            lib.zelcam_get_last_error(h, err, 256)
            raise AssertionError(err.value.decode())

    check(lib.zelcam_start_exposure(h, ctypes.c_double(seconds), ctypes.c_bool(shutter), x, y, w,
                                    hh))
    ready = ctypes.c_bool(False)
    for _ in range(4000):
        check(lib.zelcam_image_ready(h, ctypes.byref(ready)))
        if ready.value:
            break
        time.sleep(0.005)
    assert ready.value, "frame never ready"
    buf = (ctypes.c_uint16 * (w * hh))()
    check(lib.zelcam_read_image(h, buf, ctypes.c_size_t(w * hh * 2)))
    return [list(buf[r * w:(r + 1) * w]) for r in range(hh)]


def last_entry(cams, transport, camera_id):
    time.sleep(0.05)  # the runner logs frames within a millisecond or two
    with open(cams["frame_log"]) as f:
        log = [json.loads(line) for line in f]
    return [e for e in log if e["transport"] == transport and e["camera_id"] == camera_id][-1]


def mean(rows):
    return sum(map(sum, rows)) / (len(rows) * len(rows[0]))


def scenes():
    """Runs under the runner: darks, flats and lights of a USB camera and of
    one behind the adapter, as a camera makes them."""
    lib = ctypes.CDLL(LIB)
    lib.zelcam_initialize_usb.restype = ctypes.c_void_p
    lib.zelcam_initialize_eth.restype = ctypes.c_void_p
    with open(os.environ["ZELCAM_SIM_CAMERAS"]) as f:
        cams = json.load(f)
    addr, port = os.environ["ZELCAM_ETH"].rsplit(":", 1)
    lib.zelcam_configure_eth(addr.encode(), ctypes.c_uint16(int(port)))

    def control(line):
        with open(cams["control"], "a") as f:
            f.write(line + "\n")
        time.sleep(0.1)  # the runner acts within a few milliseconds

    for transport, camera_id in (("usb", 101), ("eth", 201)):
        init = lib.zelcam_initialize_usb if transport == "usb" else lib.zelcam_initialize_eth
        h = ctypes.c_void_p(init(camera_id))
        assert h.value, f"no handle for {transport} {camera_id}"
        if transport == "usb":
            assert lib.zelcam_set_read_mode(h, 1) == 0  # full-depth samples
        w, hh = 160, 120
        x, y = 240, 180  # the middle of the 640 x 480 chip
        frames = []
        for _ in range(2):
            frames.append(expose(lib, h, 0.2, False, x, y, w, hh))
            entry = last_entry(cams, transport, camera_id)
            assert frames[-1] == sky(entry, x, y, w, hh), f"{transport}: dark not the log's"
        assert frames[0] != frames[1], f"{transport}: two darks alike"
        assert abs(mean(frames[0]) - mean(frames[1])) < 0.5, f"{transport}: dark levels differ"

        control("panel on")
        before = time.time()
        flat = expose(lib, h, 0.5, True, x, y, w, hh)
        entry = last_entry(cams, transport, camera_id)
        assert entry["panel"] and flat == sky(entry, x, y, w, hh), f"{transport}: flat"
        brightest, level = max(map(max, flat)), mean(flat)
        assert level > 10000 and brightest < 1.05 * level, (transport, brightest, level)
        if transport == "eth":
            # The adapter's receiver: the time stamp is when the frame was taken.
            f = [ctypes.c_int() for _ in range(5)]
            sec = ctypes.c_double()
            assert lib.zelcam_get_image_time_stamp(h, *[ctypes.byref(v) for v in f],
                                                   ctypes.byref(sec)) == 0
            stamp = calendar.timegm(
                (f[0].value, f[1].value, f[2].value, f[3].value, f[4].value, 0)) + sec.value
            assert before - 1 <= stamp <= time.time(), (stamp, before)
        control("panel off")
        light = expose(lib, h, 0.5, True, x, y, w, hh)
        assert not last_entry(cams, transport, camera_id)["panel"]
        assert max(map(max, light)) > 1.5 * mean(light), f"{transport}: no stars in a light"
        lib.zelcam_release(h)
    print("scenes ok")


class Runner(unittest.TestCase):
    def run_sim(self, *args, **kw):
        return subprocess.run([SIM, *args], capture_output=True, text=True, timeout=120, **kw)

    def test_families_and_usage(self):
        r = self.run_sim("list-families")
        self.assertEqual(r.returncode, 0)
        lines = {line.split()[0]: line for line in r.stdout.splitlines()}
        self.assertEqual(len(lines), len(r.stdout.splitlines()))
        # Model, real sensor, pixel size and what the family has.
        self.assertRegex(lines["family6"], r"Zel 3216 .* 4096 x 4096 +9\.00 x 9\.00 µm +cooler, "
                         r"filter wheel \(7\)$")
        self.assertRegex(lines["family10"], r"9576 x 6388 .*cooler, GPS, camera-timed$")
        self.assertRegex(lines["family2"], r"no cooler$")
        for bad in (["run", "--usb", "family99", "--", "true"], ["run"], ["frobnicate"]):
            r = self.run_sim(*bad)
            self.assertEqual(r.returncode, 125, bad)
            self.assertIn("zelcam-sim:", r.stderr)

    def test_another_process_sees_the_cameras_and_frames_are_exact(self):
        # The small chips of the tests, and the model's real sensor with the
        # cheap pattern of the benchmarks; frames exact against the log's sky.
        for options, chip, pattern in (([], "640x480", "sky"),
                                       (["--real-size", "--pattern", "cheap"], "4096x4096",
                                        "cheap")):
            r = self.run_sim("run", "--usb", "family6,2", "--eth", *options, "--",
                             sys.executable, os.path.abspath(__file__), SIM, LIB, SKY, "--probe",
                             chip)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("probe ok " + pattern, r.stdout)
        r = self.run_sim("run", "--pattern", "fancy", "--", "true")
        self.assertEqual(r.returncode, 125)
        self.assertIn('unknown pattern "fancy"', r.stderr)

    def test_cameras_behave_like_cameras(self):
        # Two darks in a row differ by their noise, a flat is an evenly lit
        # field without stars, the adapter's clock is the host's.
        r = self.run_sim("run", "--usb", "family6", "--eth", "--", sys.executable,
                         os.path.abspath(__file__), SIM, LIB, SKY, "--scenes")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("scenes ok", r.stdout)

    def test_environment_and_default_set(self):
        script = ('import json,os; d=json.load(open(os.environ["ZELCAM_SIM_CAMERAS"])); '
                  'print(os.environ.get("ZELCAM_ETH","-")); '
                  'print(" ".join(c["family"] for c in d["cameras"])); '
                  'print(d["frame_log"])')
        r = self.run_sim("run", "--", sys.executable, "-c", script)
        self.assertEqual(r.returncode, 0, r.stderr)
        eth, fams, log = r.stdout.splitlines()
        self.assertEqual(eth, "-")
        listed = [line.split()[0] for line in self.run_sim("list-families").stdout.splitlines()]
        self.assertEqual(fams.split(), listed)  # one camera of each family
        self.assertFalse(os.path.exists(log), "scratch files left behind")

    def test_exit_status_is_the_commands(self):
        for code in (0, 3, 77):
            r = self.run_sim("run", "--usb", "none", "--eth", "--", "sh", "-c", f"exit {code}")
            self.assertEqual(r.returncode, code)
        r = self.run_sim("run", "--usb", "none", "--", "/nonexistent/program")
        self.assertEqual(r.returncode, 127)

    def test_the_adapter_goes_down_and_comes_back_on_its_port(self):
        # While down every connection is refused and the open one is closed;
        # back up, the same port answers again. Over-long lines before the
        # command (one written whole, one in two pieces the runner sees
        # apart) are skipped, and the command after them is acted on.
        script = r'''
import json, os, socket, time
d = json.load(open(os.environ["ZELCAM_SIM_CAMERAS"]))
host, port = d["adapter"].rsplit(":", 1)
addr = (host, int(port))
held = socket.create_connection(addr, timeout=5)
def control(line):
    with open(d["control"], "a") as f:
        f.write(line + "\n")
def refused():
    try:
        socket.create_connection(addr, timeout=5).close()
        return False
    except ConnectionRefusedError:
        return True
control("x" * 300)
with open(d["control"], "a") as f:
    f.write("y" * 200)
time.sleep(0.1)
control("y" * 200)
control("adapter down")
for _ in range(200):
    if refused():
        break
    time.sleep(0.01)
print("down refused" if refused() else "down accepted")
held.settimeout(5)
print("held closed" if held.recv(1) == b"" else "held open")
control("adapter up")
for _ in range(200):
    if not refused():
        break
    time.sleep(0.01)
print("up refused" if refused() else "up accepted")
'''
        r = self.run_sim("run", "--usb", "none", "--eth", "--", sys.executable, "-c", script)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split("\n")[:3], ["down refused", "held closed", "up accepted"],
                         r.stdout + r.stderr)
        self.assertEqual(r.stderr.count("skipped a line longer than 127 characters"), 2, r.stderr)

    def test_signal_to_the_runner_ends_the_command_and_tears_down(self):
        with tempfile.TemporaryDirectory() as tmp:
            marker = os.path.join(tmp, "env")
            cmd = (f'echo "$ZELCAM_SIM_CAMERAS $ZELCAM_ETH" > {marker}; '
                   'trap "exit 9" TERM; while :; do sleep 0.05; done')
            p = subprocess.Popen([SIM, "run", "--usb", "family4", "--eth", "--", "sh", "-c", cmd],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            for _ in range(400):
                if os.path.exists(marker) and os.path.getsize(marker) > 0:
                    break
                time.sleep(0.025)
            with open(marker) as f:
                cameras, eth = f.read().split()
            host, port = eth.rsplit(":", 1)
            self.assertEqual(host, "127.0.0.1")
            p.send_signal(signal.SIGTERM)
            p.communicate(timeout=30)
            self.assertEqual(p.returncode, 9)  # the command's own clean exit
            self.assertFalse(os.path.exists(cameras))
            import socket
            s = socket.socket()
            with self.assertRaises(OSError):  # the adapter emulator is gone
                s.connect(("127.0.0.1", int(port)))
            s.close()


if __name__ == "__main__":
    if "--probe" in sys.argv:
        probe(sys.argv[sys.argv.index("--probe") + 1])
        sys.exit(0)
    if "--scenes" in sys.argv:
        scenes()
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v"])
