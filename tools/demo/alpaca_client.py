#!/usr/bin/python3
# The demo's Alpaca client: drives zelcam-alpaca over HTTP as an Alpaca
# imaging program does (the device list, a light frame as ImageBytes, a filter
# move, the cooler) and fails on any error the server reports.
#   alpaca_client.py PORT OUT_DIR
import json, struct, sys, time, urllib.parse, urllib.request

port, out = int(sys.argv[1]), sys.argv[2]
base = f"http://127.0.0.1:{port}"
tid = 0

def call(method, path, accept="application/json", **params):
    global tid
    tid += 1
    params["ClientID"], params["ClientTransactionID"] = 7, tid
    data = urllib.parse.urlencode(params)
    url = base + path + ("?" + data if method == "GET" else "")
    req = urllib.request.Request(url, method=method, headers={"Accept": accept},
                                 data=data.encode() if method == "PUT" else None)
    with urllib.request.urlopen(req, timeout=30) as r:
        body = r.read()
        if r.headers.get("Content-Type") == "application/imagebytes":
            return body
    reply = json.loads(body)
    if reply["ErrorNumber"]:
        sys.exit(f"{method} {path}: error {reply['ErrorNumber']:#x} {reply['ErrorMessage']}")
    return reply.get("Value")

def wait_for(what, test, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if test():
                return
        except OSError:
            pass
        time.sleep(0.1)
    sys.exit(f"gave up waiting for {what}")

wait_for("the server", lambda: call("GET", "/management/apiversions") == [1], 20)
devices = call("GET", "/management/v1/configureddevices")
print(f"$ GET /management/v1/configureddevices: {len(devices)} device(s)")
for d in devices:
    print(f"  {d['DeviceType']:<12} {d['DeviceNumber']}  {d['DeviceName']}")
cam = "/api/v1/camera/0"
call("PUT", cam + "/connected", Connected="true")
w, h = call("GET", cam + "/cameraxsize"), call("GET", cam + "/cameraysize")
print(f"$ camera 0: {call('GET', cam + '/sensorname') or 'sensor'} {w} x {h}, "
      f"read mode {call('GET', cam + '/readoutmodes')[call('GET', cam + '/readoutmode')]!r}")
call("PUT", cam + "/startexposure", Duration="0.5", Light="true")
wait_for("the frame", lambda: call("GET", cam + "/imageready"), 60)
image = call("GET", cam + "/imagearray", accept="application/imagebytes")
fields = struct.unpack_from("<11i", image)
error, start, rank, x, y = fields[1], fields[4], fields[7], fields[8], fields[9]
if error or rank != 2 or (x, y) != (w, h):
    sys.exit(f"unexpected ImageBytes metadata {fields}")
with open(f"{out}/camera0-light.imagebytes", "wb") as f:
    f.write(image)
print(f"$ GET {cam}/imagearray (ImageBytes): {x} x {y}, {len(image) - start} bytes of pixels "
      f"(element type {fields[5]}, sent as {fields[6]}), saved as alpaca/camera0-light.imagebytes")
if any(d["DeviceType"] == "FilterWheel" for d in devices):
    wheel = "/api/v1/filterwheel/0"
    call("PUT", wheel + "/connected", Connected="true")
    call("PUT", wheel + "/position", Position="1")
    wait_for("the wheel", lambda: call("GET", wheel + "/position") == 1, 30)
    print(f"$ filter wheel 0 at position 1 ({call('GET', wheel + '/names')[1]!r})")
    call("PUT", wheel + "/connected", Connected="false")
if call("GET", cam + "/cansetccdtemperature"):
    call("PUT", cam + "/setccdtemperature", SetCCDTemperature="15")
    call("PUT", cam + "/cooleron", CoolerOn="true")
    print(f"$ cooler on, set-point 15 C; chip at {call('GET', cam + '/ccdtemperature'):.1f} C")
    call("PUT", cam + "/cooleron", CoolerOn="false")
call("PUT", cam + "/connected", Connected="false")
print("alpaca: ok")
