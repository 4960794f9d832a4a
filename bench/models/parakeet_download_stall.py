#!/usr/bin/env python3
"""The GUI thread's longest stall while Parakeet downloads at start-up at
loopback speed, from the app's own stall probe ("GUI thread stalled N ms",
VOXLET_GUI_STALL_MS=16).

A fresh home chooses Parakeet (the default) with no model on disk; a local
hub answers 404 for Whisper Turbo and serves a checkpoint of the size given
(1.36 GB by default, zeros: its conversion fails, which ends the run) with
byte ranges, as fast as the loopback goes. Run inside the desktop session:

  scripts/desktop-session.sh python3 bench/models/parakeet_download_stall.py build/release/src/voxlet

Prints the stalls logged from the download's start to its merge, the
longest, and how long the download took.
"""
import http.server
import json
import os
import re
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

SIZE = int(os.environ.get("CHECKPOINT_BYTES", str(1_360_000_000)))
PATH = "/nvidia/parakeet-tdt-0.6b-v3/resolve/main/parakeet-tdt-0.6b-v3.nemo"
BLOCK = bytes(1 << 20)


class Hub(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body):
        if self.path != PATH:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        first, last = 0, SIZE - 1
        ranged = re.match(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if ranged:
            first = int(ranged.group(1))
            if ranged.group(2):
                last = min(int(ranged.group(2)), SIZE - 1)
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {first}-{last}/{SIZE}")
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(last - first + 1))
        self.send_header("ETag", '"v1"')
        self.send_header("Connection", "close")
        self.end_headers()
        if not body:
            return
        left = last - first + 1
        try:
            while left > 0:
                n = min(left, len(BLOCK))
                self.wfile.write(BLOCK[:n])
                left -= n
        except (BrokenPipeError, ConnectionResetError):
            pass

    def do_HEAD(self):
        self.answer(False)

    def do_GET(self):
        self.answer(True)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    binary = sys.argv[1]
    hub = Server(("127.0.0.1", 0), Hub)
    threading.Thread(target=hub.serve_forever, daemon=True).start()
    home = tempfile.mkdtemp(prefix="stall-home-")
    os.makedirs(os.path.join(home, ".config", "voxlet"))
    os.makedirs(os.path.join(home, ".voxlet", "models"))
    with open(os.path.join(home, ".config", "voxlet", "defaults.json"), "w") as f:
        json.dump({"modelHubBaseURL": f"http://127.0.0.1:{hub.server_address[1]}"}, f)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), VOXLET_GUI_STALL_MS="16",
               ASAN_OPTIONS="detect_leaks=0")
    app = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines, started, ended = [], None, None
    deadline = time.time() + 600
    for line in app.stdout:
        lines.append(line)
        if started is None and "[Parakeet] Downloading http" in line:
            started = len(lines)
        if started is not None and ("Merging" in line or "Cannot download" in line):
            ended = len(lines)
            break
        if time.time() > deadline:
            break
    app.terminate()
    try:
        app.wait(10)
    except subprocess.TimeoutExpired:
        app.kill()
    hub.shutdown()
    shutil.rmtree(home, ignore_errors=True)  # gigabytes of chunks
    if started is None or ended is None:
        sys.stdout.write("".join(lines[-40:]))
        sys.exit("the download did not run to its end")
    stalls = [int(m.group(1)) for line in lines[started:ended]
              if (m := re.search(r"GUI thread stalled (\d+) ms", line))]
    stamp = lambda line: line[11:23]
    print(f"download {stamp(lines[started - 1])} -> {stamp(lines[ended - 1])}, {SIZE} bytes; ended by: {lines[ended - 1].strip()}")
    print(f"stalls over 16 ms: {len(stalls)}; longest: {max(stalls) if stalls else 0} ms")
    print("all:", stalls)


if __name__ == "__main__":
    main()
