#!/usr/bin/python3
"""The setup page of zelcam-alpaca in a real browser.

Run under zelcam-sim in a private network namespace (in_netns.sh):
  setup_page_test.py SERVER CHROMIUM SCREENSHOT.png

Headless Chromium, driven over its DevTools pipe, loads /setup, shows the
devices, changes settings through the form and submits it; the page and the
server's settings file read the new values back. A screenshot is saved.
Every wait is bounded; the server and the browser die with this script.
"""
import ctypes
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

PORT = 11111
BASE = "http://127.0.0.1:%d" % PORT
PR_SET_PDEATHSIG = 1


def die_with_parent():
    os.setpgrp()
    ctypes.CDLL("libc.so.6").prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def http(path, data=None):
    req = urllib.request.Request(BASE + path, data=data)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


class Browser:
    """Chromium's DevTools protocol over --remote-debugging-pipe (fd 3 in, fd 4 out)."""

    def __init__(self, chromium, profile):
        cmd_r, self.cmd_w = os.pipe()
        self.res_r, res_w = os.pipe()

        def setup():
            die_with_parent()
            os.dup2(cmd_r, 3)
            os.dup2(res_w, 4)

        args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + profile, "--remote-debugging-pipe",
                "--window-size=1000,1000", "about:blank"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        self.proc = subprocess.Popen(args, preexec_fn=setup, close_fds=False,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(cmd_r)
        os.close(res_w)
        self.buf = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def _read(self, deadline):
        while b"\0" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("the browser did not answer in time")
            r, _, _ = select.select([self.res_r], [], [], left)
            if r:
                chunk = os.read(self.res_r, 1 << 20)
                if not chunk:
                    raise RuntimeError("the browser closed its pipe")
                self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    # A loaded machine can keep Chromium busy for tens of seconds; the bound
    # is still well inside the test's own.
    def call(self, method, params=None, timeout=60, session=True):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self.cmd_w, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            m = self._read(deadline)
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise RuntimeError("%s: %s" % (method, m["error"]))
                return m.get("result", {})
            self.events.append(m)

    def wait_event(self, name, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == name:
                    del self.events[i]
                    return e
            self.events.append(self._read(deadline))

    def attach(self):
        targets = self.call("Target.getTargets", session=False)["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": page["targetId"], "flatten": True},
                                 session=False)["sessionId"]
        self.call("Page.enable")

    def load(self, url):
        self.events = [e for e in self.events if e.get("method") != "Page.loadEventFired"]
        self.call("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired")

    def js(self, expression):
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in r:
            raise RuntimeError("script failed: %s" % r["exceptionDetails"])
        return r["result"].get("value")

    def close(self):
        try:
            self.call("Browser.close", session=False, timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def main():
    server, chromium, shot = sys.argv[1], sys.argv[2], sys.argv[3]
    home = tempfile.mkdtemp(prefix="zelalpaca-setup.")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/config")
    log = open(home + "/server.log", "w")
    srv = subprocess.Popen([server, "--port", str(PORT), "--bind", "127.0.0.1"], env=env,
                           stdout=log, stderr=log, preexec_fn=die_with_parent)
    browser = None
    failures = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                if http("/management/apiversions")[0] == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline or srv.poll() is not None:
                raise RuntimeError("the server did not come up")
            time.sleep(0.1)

        # Every device has a setup page; a device that does not exist has none.
        check(http("/setup/v1/camera/0/setup")[0] == 200, "camera 0 has a setup page")
        check(http("/setup/v1/filterwheel/0/setup")[0] == 200, "filter wheel 0 has a setup page")
        check(http("/setup/v1/camera/9/setup")[0] == 403, "camera 9 has none (403)")

        def browser_session():
            nonlocal browser
            profile = tempfile.mkdtemp(prefix="zelalpaca-chromium.")
            browser = Browser(chromium, profile)
            browser.attach()
            browser.load(BASE + "/setup")
            devices = browser.js("document.getElementById('devices').innerText")
            check("Zel 3216" in devices and "filterwheel" in devices, "the page lists the devices")
            check(browser.js("document.scripts.length") == 0, "the page runs no scripts of its own")
            check(browser.js("[...document.querySelectorAll('link,img,iframe')].length") == 0,
                  "the page loads nothing else")
            modes = browser.js("[...document.getElementById('read_mode_0').options].map(o => o.value)")
            check("12-bit Slow" in modes, "the read modes are offered: %s" % modes)

            # Changed through the form, as a user would, and submitted.
            browser.js("document.getElementById('conversion_threads').value = '3';"
                       "document.getElementById('ramp_0').value = '7.5';"
                       "document.getElementById('read_mode_0').value = '12-bit Slow';"
                       "document.getElementById('adapter').value = '127.0.0.1:48899';")
            browser.events = [e for e in browser.events if e.get("method") != "Page.loadEventFired"]
            browser.js("document.getElementById('save').click()")
            browser.wait_event("Page.loadEventFired")
            check(browser.js("(document.getElementById('note') || {}).innerText") == "Saved.",
                  "the page says the settings were saved")

            # Read back: the new page, a fresh request and the settings file.
            browser.load(BASE + "/setup")
            check(browser.js("document.getElementById('conversion_threads').value") == "3",
                  "conversion threads read back as 3")
            check(browser.js("document.getElementById('ramp_0').value") == "7.5",
                  "the ramp reads back as 7.5")
            check(browser.js("document.getElementById('read_mode_0').value") == "12-bit Slow",
                  "the default read mode reads back")
            check(browser.js("document.getElementById('adapter').value") == "127.0.0.1:48899",
                  "the adapter address reads back")
            with open(home + "/config/zelcam/alpaca.conf") as f:
                saved = f.read()
            check("conversion_threads=3" in saved and "adapter=127.0.0.1:48899" in saved,
                  "the settings file holds them")

            # A bad value is refused with a reason and changes nothing.
            status, page = http("/setup", b"conversion_threads=99")
            check(status == 400 and "Not saved" in page, "a bad value is refused")
            check("conversion_threads=3" in open(home + "/config/zelcam/alpaca.conf").read(),
                  "and the old value stays")
            # Text from the peer is shown escaped.
            status, page = http("/setup", b"adapter=%3Cscript%3E")
            check(status == 400 and "<script>" not in page, "the peer's text is escaped")

            # A form sent from another site's page is refused.
            req = urllib.request.Request(BASE + "/setup", data=b"conversion_threads=5",
                                         headers={"Origin": "http://elsewhere.example"})
            try:
                status = urllib.request.urlopen(req, timeout=10).status
            except urllib.error.HTTPError as e:
                status = e.code
            check(status == 403, "a form from another site is refused (403)")
            check("conversion_threads=3" in open(home + "/config/zelcam/alpaca.conf").read(),
                  "and saves nothing")

            png = browser.call("Page.captureScreenshot", {"format": "png"})["data"]
            import base64
            data = base64.b64decode(png)
            os.makedirs(os.path.dirname(os.path.abspath(shot)), exist_ok=True)
            with open(shot, "wb") as f:
                f.write(data)
            check(data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 5000,
                  "screenshot saved to %s (%d bytes)" % (shot, len(data)))

        # Chromium on a machine loaded by a whole CI run has been seen to stop
        # answering its pipe: a second, fresh browser is tried before failing.
        try:
            browser_session()
        except TimeoutError as e:
            print("note: %s; once more with a fresh browser" % e)
            browser.close()
            browser = None
            browser_session()
    except Exception as e:  # noqa: BLE001 - reported as the test's failure
        failures.append(str(e))
        print("FAIL %s" % e)
    finally:
        if browser:
            browser.close()
        srv.send_signal(signal.SIGTERM)
        try:
            if srv.wait(timeout=10) != 0:
                failures.append("the server ended with status %d" % srv.returncode)
        except subprocess.TimeoutExpired:
            srv.kill()
            failures.append("the server did not stop on SIGTERM")
        log.close()
        if failures:
            print(open(home + "/server.log").read())
        shutil.rmtree(home, ignore_errors=True)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
