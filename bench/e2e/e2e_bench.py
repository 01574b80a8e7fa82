#!/usr/bin/python3
"""The end-to-end benchmark: what a user feels, from the end of an exposure to a
file on disk or a frame in an INDI client, and how long a camera takes to be
ready, side by side in one run with what the same work costs at its floor or
in a peer.

(a) `zelcam expose -t 0.1 --count N`: seconds per frame beyond the exposure
    (from one file in place to the next) against a plain program on the
    library (e2e_floor: one buffer, the same bytes written with fsync on the
    same disk), and the command's peak memory in frames.
(b) indi_zelcam_ccd against indi_simulator_ccd set to the same frame size,
    both behind one indiserver, to a client that waits for the whole BLOB:
    per frame beyond the readout (the driver) against the simulator's whole
    delivery (its dark frames, which skip its sky drawing), the frame rate of
    10 back-to-back 0.1 s frames (<= 3 MP; the simulator's frame period plus
    the camera's readout, which it does not have), and each driver's peak memory in
    frames. The simulator stops at 8192 x 8192: a bigger chip is compared in
    a window of that size.
(c) `zelcam list` (11 USB cameras and the adapter), `zelcam info` and INDI
    CONNECT to ready (and again after a DISCONNECT) against the runner alone.

Cameras: zelcam-sim gives each its real chip size and a pattern that costs
nothing (--real-size --pattern cheap). Everything runs in a private network
namespace, every server on 127.0.0.1. Numbers gate nothing: a missed goal is
printed ("above goal"/"below goal"), never an exit status; a step that fails
is.

The launcher build/bench/e2e/e2e_bench passes the programs' paths:
  e2e_bench [--short] [--reps N] [--json FILE] [--keep]
"""

import argparse
import base64
import ctypes
import fcntl
import json
import os
import re
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

EXPOSURE = 0.1
SIM_MAX_SIDE = 8192  # indi_simulator_ccd refuses larger frames
SIM_POLL_MS = 10
MEMORY_JUDGED = 100 << 20  # bytes: smaller frames are mostly the program itself
SMALL_PIXELS = 3_000_000  # the "<= 3 MP" class of the frame-rate goal

# Frame sizes: the smallest family, a middle one and the biggest.
FULL_FAMILIES = ["family2", "family8", "family12"]
SHORT_FAMILIES = ["family2"]

# The goals, as the table prints them.
GOAL_EXPOSE = 1.10  # expose per frame / (library read + plain write with fsync)
GOAL_MEMORY = 2.2  # frames, the command's and the driver's peak
GOAL_INDI = 1.05  # driver per frame beyond readout / simulator's delivery
GOAL_RATE = 0.95  # driver's frame rate / simulator's, <= 3 MP
GOAL_INFO = 0.25  # s beyond `true` under the runner
GOAL_LIST = 0.5  # s, 11 cameras and the adapter
GOAL_CONNECT = 0.3  # s, CONNECT to ready, first and after a DISCONNECT


class BenchError(Exception):
    pass


# ---- Processes ----------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A helper left behind would keep the emulated bus or a port busy.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Inotify:
    """The moments files appear whole in a folder (link, rename, close)."""

    IN_CLOSE_WRITE, IN_MOVED_TO, IN_CREATE = 0x8, 0x80, 0x100

    def __init__(self, folder):
        self.fd = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise BenchError("inotify: " + os.strerror(ctypes.get_errno()))
        mask = self.IN_CLOSE_WRITE | self.IN_MOVED_TO | self.IN_CREATE
        if _libc.inotify_add_watch(self.fd, folder.encode(), mask) < 0:
            raise BenchError("inotify %s: %s" % (folder, os.strerror(ctypes.get_errno())))
        self.seen = {}  # name -> monotonic time of its last event

    def drain(self):
        now = time.monotonic()
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return
            i = 0
            while i + 16 <= len(data):
                _, _, _, n = struct.unpack_from("iIII", data, i)
                name = data[i + 16 : i + 16 + n].rstrip(b"\0").decode(errors="replace")
                self.seen[name] = now
                i += 16 + n

    def close(self):
        os.close(self.fd)


def measured(cmd, log, watch=None, timeout=600, env=None):
    """Runs cmd to its end: wall seconds, peak memory (kB, the process's own:
    wait4), exit status and, with watch, the time (from the start) each file
    of that folder last changed."""
    ino = Inotify(watch) if watch else None
    with open(log, "ab") as out:
        t0 = time.monotonic()
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=env,
                             preexec_fn=_die_with_parent)
    pidfd = os.pidfd_open(p.pid)
    fds = [pidfd] + ([ino.fd] if ino else [])
    deadline = t0 + timeout
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                p.kill()
                raise BenchError("%s: no end after %d s" % (cmd[0], timeout))
            ready, _, _ = select.select(fds, [], [], left)
            if ino:
                ino.drain()
            if pidfd in ready:
                break
        t1 = time.monotonic()
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
    finally:
        os.close(pidfd)
        if ino:
            ino.close()
    files = {k: v - t0 for k, v in ino.seen.items()} if ino else {}
    return {"wall": t1 - t0, "peak_kb": usage.ru_maxrss, "status": p.returncode, "files": files}


def check(result, cmd, log):
    if result["status"] != 0:
        tail = open(log, errors="replace").read()[-2000:]
        raise BenchError("%s exited %d:\n%s" % (" ".join(cmd), result["status"], tail))
    return result


def vm_hwm_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def children(pid):
    out = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                out += [int(x) for x in f.read().split()]
        except OSError:
            pass
    return out


def command_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return ""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ---- The private network namespace ------------------------------------------------

def loopback_up():
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        req = struct.pack("16sh", b"lo", 0)
        flags = struct.unpack("16sh", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh", b"lo", flags | IFF_UP))
    finally:
        s.close()


def enter_private_network(argv):
    """Re-executes the benchmark in a network namespace of its own (root:
    unshare -n, else a user namespace too), where only loopback exists."""
    if os.environ.get("ZELCAM_E2E_NETNS") == "1":
        names = [n for _, n in socket.if_nameindex()]
        if names != ["lo"]:
            raise BenchError("not in a private network namespace (interfaces: %s)" % names)
        loopback_up()
        return
    env = dict(os.environ, ZELCAM_E2E_NETNS="1")
    script = [sys.executable, os.path.abspath(__file__)] + argv
    tries = [["unshare", "-n", "--"], ["unshare", "-r", "-n", "--"]]
    for prefix in tries:
        if subprocess.run(prefix + ["true"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            os.execvpe(prefix[0], prefix + script, env)
    raise BenchError("cannot make a private network namespace (unshare -n, unshare -rn); "
                     "the benchmark's servers run only there")


# ---- FITS headers -------------------------------------------------------------------

def fits_keys(head):
    keys = {}
    for i in range(0, len(head) - 79, 80):
        card = head[i : i + 80].decode("ascii", errors="replace")
        key = card[:8].strip()
        if key == "END":
            break
        if card[8:10] == "= ":
            value = card[10:].split("/")[0].strip() if "'" not in card[10:] else \
                card[10:].split("'")[1].rstrip()
            keys[key] = value
    return keys


# ---- A lean INDI client -------------------------------------------------------------

_START_TAG = re.compile(rb'\s*<([A-Za-z]+)((?:\s+[^\s=/>]+\s*=\s*(?:"[^"]*"|\'[^\']*\'))*)\s*(/?)>')
_ATTR = re.compile(rb'([^\s=/>]+)\s*=\s*(?:"([^"]*)"|\'([^\']*)\')')


def _attrs(text):
    return {m.group(1).decode(): (m.group(2) if m.group(2) is not None else m.group(3)).decode()
            for m in _ATTR.finditer(text)}


class Indi:
    """Keeps every property's state and values; a BLOB counts when its last
    byte is in (its base64 text is not decoded, only the FITS header is)."""

    def __init__(self, port, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=1)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise BenchError("indiserver did not answer on 127.0.0.1:%d" % port)
                time.sleep(0.05)
        self.sock.setblocking(False)
        self.buf = bytearray()
        self.scan = 0
        self.props = {}  # (device, name) -> {"state": ..., "values": {...}}
        self.blobs = []  # {"device", "name", "t", "bytes", "keys"}
        self.send('<getProperties version="1.7"/>')

    def close(self):
        self.sock.close()

    def send(self, text):
        self.sock.setblocking(True)
        self.sock.sendall(text.encode())
        self.sock.setblocking(False)

    def set_numbers(self, dev, name, values):
        body = "".join('<oneNumber name="%s">%s</oneNumber>' % kv for kv in values.items())
        self.send('<newNumberVector device="%s" name="%s">%s</newNumberVector>' % (dev, name, body))

    def set_switch(self, dev, name, element):
        self.send('<newSwitchVector device="%s" name="%s"><oneSwitch name="%s">On</oneSwitch>'
                  "</newSwitchVector>" % (dev, name, element))

    def enable_blobs(self, dev):
        self.send('<enableBLOB device="%s">Also</enableBLOB>' % dev)

    def devices(self):
        return {d for d, _ in self.props}

    def state(self, dev, name):
        p = self.props.get((dev, name))
        return p["state"] if p else None

    def value(self, dev, name, element):
        p = self.props.get((dev, name))
        return p["values"].get(element) if p else None

    def pump(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not ready:
            return
        while True:
            try:
                chunk = self.sock.recv(1 << 22)
            except BlockingIOError:
                break
            if not chunk:
                raise BenchError("indiserver closed the connection")
            self.buf += chunk
            if len(chunk) < (1 << 22):
                break
        self._split(time.monotonic())

    def wait(self, pred, timeout, what):
        deadline = time.monotonic() + timeout
        while not pred():
            left = deadline - time.monotonic()
            if left <= 0:
                raise BenchError("INDI: no %s within %g s" % (what, timeout))
            self.pump(min(left, 0.5))

    def _split(self, now):
        while True:
            m = _START_TAG.match(self.buf)
            if not m:
                if self.buf.strip() == b"" or len(self.buf) < 65536:
                    return
                raise BenchError("INDI: cannot read %r" % bytes(self.buf[:80]))
            tag = m.group(1)
            if m.group(3) == b"/":
                end = m.end()
            else:
                close = b"</" + tag + b">"
                j = self.buf.find(close, max(self.scan, m.end()))
                if j < 0:
                    self.scan = max(m.end(), len(self.buf) - len(close))
                    return
                end = j + len(close)
            start, head_end = m.start(1) - 1, m.end()
            self.scan = 0
            if tag in (b"setBLOBVector", b"defBLOBVector"):
                self._blob(tag, bytes(m.group(2)), start, head_end, end, now)
            else:
                self._element(bytes(self.buf[start:end]))
            del self.buf[:end]

    def _blob(self, tag, attrs_text, start, head_end, end, now):
        a = _attrs(attrs_text)
        dev, name = a.get("device", ""), a.get("name", "")
        self.props.setdefault((dev, name), {"state": None, "values": {}})["state"] = a.get("state")
        if tag != b"setBLOBVector":
            return
        one = _START_TAG.match(self.buf, head_end)
        if not one or one.group(1) != b"oneBLOB":
            return
        b = _attrs(bytes(one.group(2)))
        size = int(b.get("size", "0") or 0)
        # The FITS header from the first 2880 bytes (3840 base64 characters).
        keys = {}
        if b.get("format", "").lower().startswith(".fits"):
            text = bytes(self.buf[one.end() : min(end, one.end() + 8192)])
            text = re.sub(rb"\s", b"", text)[:3840]
            try:
                keys = fits_keys(base64.b64decode(text))
            except ValueError:
                keys = {}
        self.blobs.append({"device": dev, "name": name, "t": now, "bytes": size, "keys": keys})

    def _element(self, data):
        try:
            e = ET.fromstring(data)
        except ET.ParseError:
            return
        dev, name = e.get("device", ""), e.get("name")
        if e.tag == "delProperty":
            for k in [k for k in self.props if k[0] == dev and (name is None or k[1] == name)]:
                del self.props[k]
            return
        if name is None or not (e.tag.startswith("def") or e.tag.startswith("set")):
            return
        p = self.props.setdefault((dev, name), {"state": None, "values": {}})
        if e.get("state"):
            p["state"] = e.get("state")
        p["message"] = e.get("message")
        for child in e:
            if child.get("name"):
                p["values"][child.get("name")] = (child.text or "").strip()


class IndiServer:
    """indiserver with the given drivers on a free loopback port, in a
    session of its own (its drivers end with it), with a fresh HOME so that
    no saved INDI configuration applies."""

    def __init__(self, drivers, max_mb, work):
        self.home = tempfile.mkdtemp(prefix="indi-home-", dir=work)
        self.port = free_port()
        self.log = os.path.join(self.home, "indiserver.log")
        env = dict(os.environ, HOME=self.home)
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen(
                ["indiserver", "-r", "0", "-m", str(max_mb), "-p", str(self.port)] + drivers,
                stdout=out, stderr=subprocess.STDOUT, env=env, start_new_session=True,
                preexec_fn=_die_with_parent)

    def driver_pid(self, program):
        for pid in children(self.proc.pid):
            if os.path.basename(command_of(pid)) == os.path.basename(program):
                return pid
        raise BenchError("indiserver has no %s running:\n%s" % (program, self.tail()))

    def tail(self):
        try:
            return open(self.log, errors="replace").read()[-3000:]
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def connect(cl, dev, timeout=30):
    """CONNECT to ready: CONNECTION Ok and the exposure property there."""
    t0 = time.monotonic()
    cl.set_switch(dev, "CONNECTION", "CONNECT")
    cl.wait(lambda: (cl.state(dev, "CONNECTION") == "Ok"
                     and cl.value(dev, "CONNECTION", "CONNECT") == "On"
                     and (dev, "CCD_EXPOSURE") in cl.props), timeout, dev + " connected")
    return time.monotonic() - t0


def disconnect(cl, dev, timeout=30):
    cl.set_switch(dev, "CONNECTION", "DISCONNECT")
    cl.wait(lambda: (cl.value(dev, "CONNECTION", "CONNECT") == "Off"
                     and (dev, "CCD_EXPOSURE") not in cl.props), timeout, dev + " disconnected")


def take(cl, dev, timeout):
    """One 0.1 s exposure to the last byte of its BLOB: seconds and the BLOB."""
    n = sum(1 for b in cl.blobs if b["device"] == dev)
    t0 = time.monotonic()
    cl.set_numbers(dev, "CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE": EXPOSURE})

    def done():
        if cl.state(dev, "CCD_EXPOSURE") == "Alert":
            raise BenchError("INDI: %s refused or failed the exposure" % dev)
        return sum(1 for b in cl.blobs if b["device"] == dev) > n

    cl.wait(done, timeout, "frame from " + dev)
    blob = [b for b in cl.blobs if b["device"] == dev][n]
    return blob["t"] - t0, blob


# ---- Inside the runner: one frame size -------------------------------------------------

def runner_cameras():
    with open(os.environ["ZELCAM_SIM_CAMERAS"]) as f:
        return json.load(f)["cameras"]


def floor_run(a, cam, window, mode, count, work):
    cmd = [a.floor, "--camera", str(cam["camera_id"]), "--window", ",".join(map(str, window)),
           "--exposure", str(EXPOSURE), "--count", str(count), "--dir", work]
    if mode is not None:
        cmd += ["--read-mode", str(mode)]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=900,
                         preexec_fn=_die_with_parent)
    if out.returncode != 0:
        raise BenchError("e2e_floor exited %d: %s" % (out.returncode, out.stderr.decode()[-2000:]))
    lines = [json.loads(x) for x in out.stdout.decode().splitlines() if x.strip()]
    frames = [x for x in lines if "frame" in x]
    done = [x["done"] for x in frames]
    return {"per_frame": [t1 - t0 - EXPOSURE for t0, t1 in zip(done, done[1:])],
            "readout": [x["readout"] for x in frames],
            "write": [x["write"] for x in frames],
            "peak_kb": lines[-1]["peak_kb"], "frame": (lines[-1]["width"], lines[-1]["height"])}


def expose_run(a, cam, mode, count, work, tag):
    folder = os.path.join(work, "expose-" + tag)
    os.makedirs(folder)
    log = os.path.join(work, "expose-%s.log" % tag)
    cmd = [a.zelcam, "--camera", str(cam["camera_id"]), "expose", "-t", str(EXPOSURE),
           "--count", str(count), "-o", os.path.join(folder, "f-{n:04}.fits")]
    if mode is not None:
        cmd += ["--read-mode", str(mode)]
    r = check(measured(cmd, log, watch=folder, timeout=60 + 20 * count), cmd, log)
    names = sorted(n for n in r["files"] if re.fullmatch(r"f-\d{4}\.fits", n))
    if len(names) != count:
        raise BenchError("zelcam expose wrote %d of %d frames" % (len(names), count))
    times = [r["files"][n] for n in names]
    shutil.rmtree(folder)
    return {"per_frame": [t1 - t0 - EXPOSURE for t0, t1 in zip(times, times[1:])],
            "peak_kb": r["peak_kb"], "wall": r["wall"]}


def default_read_mode(a, cam, work):
    """The read mode the command chooses by itself (READMODE of a frame it
    wrote), by its number, so that every program here reads in it."""
    f = os.path.join(work, "first.fits")
    log = os.path.join(work, "first.log")
    cmd = [a.zelcam, "--camera", str(cam["camera_id"]), "expose", "-t", str(EXPOSURE), "-o", f]
    check(measured(cmd, log, timeout=300), cmd, log)
    with open(f, "rb") as fh:
        name = fits_keys(fh.read(2880 * 4)).get("READMODE")
    os.unlink(f)
    info = subprocess.run([a.zelcam, "--camera", str(cam["camera_id"]), "info", "--json"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
    modes = json.loads(info.stdout.decode()).get("read_modes", []) if info.returncode == 0 else []
    if name in modes:
        return modes.index(name), name
    return None, name


def inner_size(a):
    cams = [c for c in runner_cameras() if c["transport"] == "usb"]
    if len(cams) != 1:
        raise BenchError("the runner should have one USB camera, has %d" % len(cams))
    cam = cams[0]
    w, h = cam["chip_width"], cam["chip_height"]
    work = tempfile.mkdtemp(prefix="size-", dir=a.work)
    res = {"family": cam["family"], "model": cam["model"], "width": w, "height": h}
    mode, mode_name = default_read_mode(a, cam, work)
    res["read_mode"] = mode_name
    count = 3 if a.short else a.count + 1
    floor, expose = [], []
    for rep in range(a.reps):
        floor.append(floor_run(a, cam, (0, 0, w, h), mode, count, work))
        expose.append(expose_run(a, cam, mode, count, work, str(rep)))
    res["floor"] = {"per_frame": sum((f["per_frame"] for f in floor), []),
                    "readout": sum((f["readout"] for f in floor), []),
                    "write": sum((f["write"] for f in floor), []),
                    "peak_kb": max(f["peak_kb"] for f in floor)}
    # The frame as the camera makes it (a family may cut columns off).
    res["frame_width"], res["frame_height"] = floor[0]["frame"]
    res["expose"] = {"per_frame": sum((e["per_frame"] for e in expose), []),
                     "peak_kb": max(e["peak_kb"] for e in expose)}
    if a.indi_driver and shutil.which("indiserver") and shutil.which("indi_simulator_ccd"):
        res["indi"] = inner_indi_frames(a, cam, mode, work, res)
    else:
        res["indi"] = None
    shutil.rmtree(work, ignore_errors=True)
    with open(a.result, "w") as f:
        json.dump(res, f)


def zel_device(cl, camera_id=None):
    for d in sorted(cl.devices()):
        if not d.startswith("Zel ") or d == "Zel Cameras":
            continue
        if camera_id is not None and not re.search(r"\b%d\b" % camera_id, d):
            continue
        if (d, "CONNECTION") in cl.props:
            return d
    return None


def inner_indi_frames(a, cam, mode, work, res):
    fw, fh = res["frame_width"], res["frame_height"]
    # Room in indiserver's queue for a few base64 frames of the biggest size.
    max_mb = fw * fh * 2 * 4 // 3 // (1 << 20) * 3 + 64
    srv = IndiServer(["indi_simulator_ccd", a.indi_driver], max_mb, work)
    try:
        cl = Indi(srv.port)
        sim = "CCD Simulator"
        cl.wait(lambda: (sim, "SIMULATOR_SETTINGS") in cl.props and zel_device(cl), 30,
                "devices")
        dev = zel_device(cl)
        connect(cl, dev)

        def chip_size():
            return (int(float(cl.value(dev, "CCD_INFO", "CCD_MAX_X") or 0)),
                    int(float(cl.value(dev, "CCD_INFO", "CCD_MAX_Y") or 0)))

        cl.wait(lambda: min(chip_size()) > 0, 10, "chip size in CCD_INFO of " + dev)
        chip = chip_size()
        w, h = min(chip[0], SIM_MAX_SIDE), min(chip[1], SIM_MAX_SIDE)
        frame_bytes = w * h * 2
        windowed = (w, h) != chip
        # The readout of that frame by the library alone: the floor's, or
        # the floor's of the window when the simulator cannot make the
        # whole chip.
        if (w, h) == (fw, fh):
            readout = res["floor"]["readout"]
        else:
            disconnect(cl, dev)
            readout = floor_run(a, cam, (0, 0, w, h), mode, 3, work)["readout"]
            connect(cl, dev)
        out = {"width": w, "height": h, "windowed": windowed, "readout": readout}
        # The simulator's frame: the same size and no noise to draw (the
        # emulated camera draws no sky either); it takes whole vectors only.
        settings = dict(cl.props[(sim, "SIMULATOR_SETTINGS")]["values"])
        settings.update({"SIM_XRES": w, "SIM_YRES": h, "SIM_NOISE": 0})
        cl.set_numbers(sim, "SIMULATOR_SETTINGS", settings)

        def applied():
            if cl.state(sim, "SIMULATOR_SETTINGS") == "Alert":
                raise BenchError("indi_simulator_ccd refused %dx%d: %s" % (
                    w, h, cl.props[(sim, "SIMULATOR_SETTINGS")].get("message")))
            return cl.value(sim, "SIMULATOR_SETTINGS", "SIM_XRES") == str(w)

        cl.wait(applied, 10, "simulator settings")
        connect(cl, sim)
        # Its exposures end on its polling timer (1 s by default): the
        # simulator at its quickest, 10 ms.
        cl.set_numbers(sim, "POLLING_PERIOD", {"PERIOD_MS": SIM_POLL_MS})
        cl.wait(lambda: cl.value(sim, "POLLING_PERIOD", "PERIOD_MS") == str(SIM_POLL_MS), 10,
                "simulator polling period")
        # Its dark frames skip the sky glow it draws into light ones (about
        # 0.6 s of a 67 MP frame): drawing is the emulated camera's work
        # here, outside the driver, so the simulator's leanest frame is the
        # fair peer.
        cl.set_switch(sim, "CCD_FRAME_TYPE", "FRAME_DARK")
        if mode is not None:
            cl.set_switch(dev, "ZEL_READ_MODE", "MODE_%d" % mode)
        if windowed:
            cl.set_numbers(dev, "CCD_FRAME", {"X": 0, "Y": 0, "WIDTH": w, "HEIGHT": h})
        time.sleep(0.5)
        pids = {sim: srv.driver_pid("indi_simulator_ccd"), dev: srv.driver_pid(a.indi_driver)}
        base = {d: vm_hwm_kb(p) for d, p in pids.items()}
        for d in (sim, dev):
            cl.enable_blobs(d)
        time.sleep(0.2)
        # Small frames take many: their few milliseconds beyond the readout
        # are compared across the camera's own readout jitter.
        reps = 1 if a.short else (15 if w * h <= SMALL_PIXELS else 3)
        timeout = 60 + frame_bytes / 20e6
        single = {sim: [], dev: []}
        for _ in range(reps):
            for d in (sim, dev):
                t, blob = take(cl, d, timeout)
                keys = blob["keys"]
                if keys and (keys.get("NAXIS1") != str(w) or keys.get("NAXIS2") != str(h)):
                    raise BenchError("INDI: %s sent a %sx%s frame, not %dx%d" % (
                        d, keys.get("NAXIS1"), keys.get("NAXIS2"), w, h))
                single[d].append(t - EXPOSURE)
        burst = {}
        if w * h <= SMALL_PIXELS:
            n = 3 if a.short else 10
            for d in (sim, dev):
                t0 = time.monotonic()
                last = t0
                for _ in range(n):
                    _, blob = take(cl, d, timeout)
                    last = blob["t"]
                burst[d] = n / (last - t0)
        peak = {d: vm_hwm_kb(p) for d, p in pids.items()}
        out.update({
            "sim": {"delivery": single[sim], "rate": burst.get(sim), "peak_kb": peak[sim],
                    "base_kb": base[sim]},
            "driver": {"device": dev, "delivery": single[dev], "rate": burst.get(dev),
                       "peak_kb": peak[dev], "base_kb": base[dev]},
        })
        cl.close()
    except BenchError as e:
        raise BenchError("%s\nindiserver's log:\n%s" % (e, srv.tail()))
    finally:
        srv.stop()
    return out


# ---- Inside the runner: cameras ready --------------------------------------------------

def inner_ready(a):
    work = tempfile.mkdtemp(prefix="ready-", dir=a.work)
    reps = 1 if a.short else a.reps * 3
    log = os.path.join(work, "ready.log")
    first = min(c["camera_id"] for c in runner_cameras() if c["transport"] == "usb")
    usb = sum(1 for c in runner_cameras() if c["transport"] == "usb")
    res = {"true": [], "list": [], "info": [], "usb_cameras": usb,
           "eth_cameras": len(runner_cameras()) - usb, "info_camera": first}
    for _ in range(reps):
        for key, cmd in (("true", ["/bin/true"]), ("list", [a.zelcam, "list"]),
                         ("info", [a.zelcam, "--camera", str(first), "info"])):
            res[key].append(check(measured(cmd, log, timeout=120), cmd, log)["wall"])
    res["indi"] = None
    if a.indi_driver and shutil.which("indiserver") and shutil.which("indi_simulator_ccd"):
        srv = IndiServer(["indi_simulator_ccd", a.indi_driver], 64, work)
        try:
            cl = Indi(srv.port)
            sim = "CCD Simulator"
            cl.wait(lambda: (sim, "CONNECTION") in cl.props and zel_device(cl, first), 60,
                    "devices")
            dev = zel_device(cl, first)
            times = {sim: [], dev: []}
            for _ in range(max(2, reps)):
                for d in (sim, dev):
                    times[d].append(connect(cl, d))
                    disconnect(cl, d)
            res["indi"] = {"device": dev, "sim": times[sim], "driver": times[dev]}
            cl.close()
        except BenchError as e:
            raise BenchError("%s\nindiserver's log:\n%s" % (e, srv.tail()))
        finally:
            srv.stop()
    shutil.rmtree(work, ignore_errors=True)
    with open(a.result, "w") as f:
        json.dump(res, f)


# ---- Outside: runs and the table ----------------------------------------------------------

def runner_options(a):
    out = subprocess.run([a.sim, "run", "--help"], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=30).stdout.decode()
    opts = []
    if "--real-size" in out:
        opts.append("--real-size")
    if "--pattern" in out:
        opts += ["--pattern", "cheap"]
    return opts


def in_runner(a, runner_args, inner, timeout):
    result = os.path.join(a.work, "result-%s.json" % inner)
    cmd = [a.sim, "run"] + runner_args + ["--", sys.executable, os.path.abspath(__file__),
                                          "--inner", inner, "--result", result,
                                          "--zelcam", a.zelcam, "--sim", a.sim,
                                          "--floor", a.floor, "--indi-driver", a.indi_driver,
                                          "--work", a.work, "--reps", str(a.reps),
                                          "--count", str(a.count)]
    if a.short:
        cmd.append("--short")
    p = subprocess.run(cmd, timeout=timeout, preexec_fn=_die_with_parent)
    if p.returncode != 0:
        raise BenchError("the %s part failed (exit %d)" % (inner, p.returncode))
    with open(result) as f:
        return json.load(f)


def cpu():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return model, os.cpu_count()


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def mmm(xs):
    return (min(xs), statistics.median(xs), max(xs)) if xs else None


def fmt3(t, unit=""):
    return "–" if t is None else "/".join("%.3f" % x for x in t) + unit


def verdict(value, goal, at_most=True):
    if value is None:
        return "–"
    if at_most:
        return "met" if value <= goal else "above goal"
    return "met" if value >= goal else "below goal"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, *cells):
        self.rows.append([str(c) for c in cells])

    def print(self, head):
        rows = [head] + self.rows
        widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
        for n, r in enumerate(rows):
            print("  ".join(c.ljust(widths[i]) for i, c in enumerate(r)).rstrip())
            if n == 0:
                print("  ".join("-" * x for x in widths))


def mp(w, h):
    return "%.1f MP" % (w * h / 1e6)


def report(a, sizes, ready, started_load, ended_load, opts):
    model, cores = cpu()
    print()
    print("end-to-end, %s, %d cores; load average %.2f before, %.2f after; %s" % (
        model, cores, started_load, ended_load,
        "short run" if a.short else "%d runs of %d frames" % (a.reps, a.count)))
    print("cameras: zelcam-sim run %s; times in s, min/median/max; ratios of the medians" %
          " ".join(opts or ["(default chips)"]))
    t = Table()
    notes = set()
    for s in sizes:
        fw, fh = s["frame_width"], s["frame_height"]
        size = "%s %dx%d (%s)" % (s["family"], fw, fh, mp(fw, fh))
        e, f = s["expose"]["per_frame"], s["floor"]["per_frame"]
        if min(f) < 0:
            # The emulated camera sent frames before their exposure could
            # have ended: whole frame intervals, marked.
            e = [x + EXPOSURE for x in e]
            f = [x + EXPOSURE for x in f]
            size += " *"
            notes.add("* frames came sooner than their exposure allows (the emulated camera): "
                      "whole frame intervals")
        ratio = statistics.median(e) / statistics.median(f)
        t.add("zelcam expose, per frame beyond the exposure", size, fmt3(mmm(e)),
              "read + write + fsync " + fmt3(mmm(f)), "%.2f" % ratio, "<= %.2f" % GOAL_EXPOSE,
              verdict(ratio, GOAL_EXPOSE))
        fb = fw * fh * 2
        frames = s["expose"]["peak_kb"] * 1024 / fb
        big = fb >= MEMORY_JUDGED
        t.add("zelcam expose, peak memory", size,
              "%d MB = %.2f frames" % (s["expose"]["peak_kb"] // 1024, frames),
              "plain reader %.2f frames" % (s["floor"]["peak_kb"] * 1024 / fb), "",
              "<= %.1f" % GOAL_MEMORY if big else "–",
              verdict(frames, GOAL_MEMORY) if big else "–")
        i = s.get("indi")
        if not i:
            continue
        isize = "%dx%d (%s)%s" % (i["width"], i["height"], mp(i["width"], i["height"]),
                                  ", window" if i["windowed"] else "")
        ro = statistics.median(i["readout"])
        drv = [x - ro for x in i["driver"]["delivery"]]
        sim = i["sim"]["delivery"]
        ratio = statistics.median(drv) / statistics.median(sim)
        t.add("INDI, per frame beyond exposure and readout", isize, fmt3(mmm(drv)),
              "simulator %s (readout %.3f)" % (fmt3(mmm(sim)), ro), "%.2f" % ratio,
              "<= %.2f" % GOAL_INDI, verdict(ratio, GOAL_INDI))
        if i["driver"]["rate"]:
            # The simulator makes its frame at once; a camera reads it out
            # after the exposure, which no driver can shorten: the peer's
            # frame period is the simulator's plus that readout.
            peer = 1.0 / (1.0 / i["sim"]["rate"] + max(ro, 0.0))
            ratio = i["driver"]["rate"] / peer
            t.add("INDI, 10 back-to-back 0.1 s frames", isize,
                  "%.2f frames/s" % i["driver"]["rate"],
                  "simulator %.2f, %.2f with the readout" % (i["sim"]["rate"], peer),
                  "%.2f" % ratio, ">= %.2f" % GOAL_RATE, verdict(ratio, GOAL_RATE, False))
        ib = i["width"] * i["height"] * 2
        frames = i["driver"]["peak_kb"] * 1024 / ib
        last = ib >= MEMORY_JUDGED
        t.add("INDI driver peak memory", isize,
              "%d MB = %.2f frames" % (i["driver"]["peak_kb"] // 1024, frames),
              "simulator %.2f frames" % (i["sim"]["peak_kb"] * 1024 / ib), "",
              "<= %.1f" % GOAL_MEMORY if last else "–",
              verdict(frames, GOAL_MEMORY) if last else "–")
    r = ready
    cams = "%d USB cameras + adapter (%d)" % (r["usb_cameras"], r["eth_cameras"])
    tr = statistics.median(r["true"])
    ls = statistics.median(r["list"])
    t.add("zelcam list", cams, fmt3(mmm(r["list"])), "true under the runner " + fmt3(mmm(r["true"])),
          "", "<= %.2f s" % GOAL_LIST, verdict(ls, GOAL_LIST))
    inf = statistics.median(r["info"])
    t.add("zelcam info", "camera %d" % r["info_camera"], fmt3(mmm(r["info"])),
          "true %.3f + %.2f" % (tr, GOAL_INFO), "", "<= %.3f s" % (tr + GOAL_INFO),
          verdict(inf, tr + GOAL_INFO))
    if r.get("indi"):
        ri = r["indi"]
        first, again = ri["driver"][0], ri["driver"][1:]
        t.add("INDI CONNECT to ready", ri["device"], "%.3f" % first,
              "simulator %.3f" % ri["sim"][0], "", "<= %.2f s" % GOAL_CONNECT,
              verdict(first, GOAL_CONNECT))
        t.add("INDI CONNECT after a DISCONNECT", ri["device"], fmt3(mmm(again)),
              "simulator " + fmt3(mmm(ri["sim"][1:])), "", "<= %.2f s" % GOAL_CONNECT,
              verdict(max(again), GOAL_CONNECT))
    print()
    t.print(["path", "size", "now", "floor or peer", "ratio", "goal", ""])
    missed = sum(1 for row in t.rows if row[-1] in ("above goal", "below goal"))
    print()
    for n in sorted(notes):
        print(n)
    print("memory goals are judged on frames of %d MB and more" % (MEMORY_JUDGED >> 20))
    print("%d goal(s) missed" % missed if missed else "every goal met")
    if not any(s.get("indi") for s in sizes):
        print("(no INDI rows: indiserver, indi_simulator_ccd or the driver is missing)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--zelcam", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--indi-driver", default="")
    ap.add_argument("--short", action="store_true", help="a small size, one repetition")
    ap.add_argument("--reps", type=int, default=2, help="runs of each sequence (default 2)")
    ap.add_argument("--count", type=int, default=10, help="frames timed per run (default 10)")
    ap.add_argument("--work", help="folder for the frames (default: beside the build's programs)")
    ap.add_argument("--json", help="also write every measurement to this file")
    ap.add_argument("--inner", help=argparse.SUPPRESS)
    ap.add_argument("--result", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.short:
        a.reps = 1
    try:
        if a.inner:
            (inner_size if a.inner == "size" else inner_ready)(a)
            return 0
        enter_private_network(sys.argv[1:])
        if a.indi_driver and not os.path.exists(a.indi_driver):
            a.indi_driver = ""
        own_work = a.work is None
        if own_work:
            a.work = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(a.floor))),
                                  "work")
        os.makedirs(a.work, exist_ok=True)
        a.work = tempfile.mkdtemp(prefix="e2e-", dir=a.work)
        opts = runner_options(a)
        if "--real-size" not in opts:
            print("note: this zelcam-sim has no --real-size; the cameras keep their small chips")
        started = loadavg()
        sizes = []
        try:
            for fam in SHORT_FAMILIES if a.short else FULL_FAMILIES:
                print("== %s: zelcam expose and the floor, INDI driver and simulator" % fam,
                      flush=True)
                sizes.append(in_runner(a, ["--usb", fam] + opts, "size", 3600))
            print("== cameras ready: zelcam list, zelcam info, INDI CONNECT", flush=True)
            ready = in_runner(a, ["--eth"], "ready", 1800)
        finally:
            shutil.rmtree(a.work, ignore_errors=True)
        report(a, sizes, ready, started, loadavg(), opts)
        if a.json:
            with open(a.json, "w") as f:
                json.dump({"cpu": cpu(), "sizes": sizes, "ready": ready}, f, indent=1)
        return 0
    except (BenchError, subprocess.TimeoutExpired, OSError) as e:
        print("e2e_bench: %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
