"""The one loopback server the window cases use, over HTTP or HTTPS with a throwaway CA, and what it
serves for them: a stand-in for the network (any GET answered, WebSocket handshakes completed), the
interface page with a stand-in bridge, and the files under served/ and probe/."""

import base64
import collections
import hashlib
import http.server
import os
import ssl
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
UI_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "..", "ui"))
PROBE_DIR = os.path.normpath(os.path.join(HERE, "..", "probe"))
SERVED_DIR = os.path.normpath(os.path.join(HERE, "..", "served"))

# An answer: status, content type, body (bytes) and further headers.
Reply = collections.namedtuple("Reply", "status content_type body headers", defaults=({},))

PNG_1X1 = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


def make_certificates(folder):
    """A throwaway P-256 CA and a server certificate for 127.0.0.1 and localhost."""
    def openssl(*argv):
        subprocess.run(["openssl", *argv], cwd=folder, check=True, capture_output=True,
                       timeout=60)
    openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
            "/CN=Orvalo test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    bundle = os.path.join(folder, "bundle.pem")
    with open(bundle, "w") as out:
        for name in ("ca.pem", "server.pem"):
            with open(os.path.join(folder, name)) as f:
                out.write(f.read())
    return bundle


class LoopbackServer:
    """Serves GET on 127.0.0.1 (a free port) from a thread of its own: `respond(request)` gives the
    Reply, or None once it has answered on the request itself. Every path asked for is kept, in
    order. With `tls_folder`, speaks HTTPS with a certificate signed by a CA made there
    (`ca_bundle`)."""

    def __init__(self, respond, tls_folder=None, protocol="HTTP/1.0"):
        self.paths = []
        lock = threading.Lock()
        paths = self.paths

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = protocol

            def log_message(self, *args):
                pass

            def do_GET(self):
                with lock:
                    paths.append(self.path)
                reply = respond(self)
                if reply is None:
                    return
                self.send_response(reply.status)
                self.send_header("Content-Type", reply.content_type)
                for name, value in reply.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(reply.body)))
                self.end_headers()
                self.wfile.write(reply.body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.ca_bundle = None
        if tls_folder:
            self.ca_bundle = make_certificates(tls_folder)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(tls_folder, "server.pem"),
                                    os.path.join(tls_folder, "server.key"))
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.origin = f"{'https' if tls_folder else 'http'}://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def received(self, fragment):
        return any(fragment in path for path in list(self.paths))

    def stop(self):
        self.server.shutdown()


def _answer_anything(request):
    if request.headers.get("Upgrade", "").lower() == "websocket":
        key = request.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        request.send_response(101)
        request.send_header("Upgrade", "websocket")
        request.send_header("Connection", "Upgrade")
        request.send_header("Sec-WebSocket-Accept", accept.decode())
        request.end_headers()
        request.wfile.flush()
        time.sleep(2)  # the socket stays open a while, as a relay's would
        request.close_connection = True
        return None
    image = request.path.endswith(".png")
    return Reply(200, "image/png" if image else "text/plain", PNG_1X1 if image else b"reachable",
                 {"Access-Control-Allow-Origin": "*"})


def network_stand_in(folder):
    """The network, as far as the page may reach it: HTTPS on loopback answering any GET (a 1x1
    PNG for .png paths) and completing WebSocket handshakes; its CA is made in `folder`."""
    return LoopbackServer(_answer_anything, tls_folder=folder, protocol="HTTP/1.1")


_TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png",
          ".svg": "image/svg+xml"}


def read_served(name):
    """A file of served/, as bytes."""
    with open(os.path.join(SERVED_DIR, name), "rb") as f:
        return f.read()


def ui_server(bridge):
    """Serves ui/ with served/`bridge` in place of bridge.js."""
    bridge_source = read_served(bridge)

    def respond(request):
        name = request.path.split("?")[0].lstrip("/") or "index.html"
        if name == "bridge.js":
            body = bridge_source
        else:
            path = os.path.normpath(os.path.join(UI_DIR, name))
            if os.path.dirname(path) != UI_DIR or not os.path.isfile(path):
                return Reply(404, "text/plain", b"not found")
            with open(path, "rb") as f:
                body = f.read()
        return Reply(200, _TYPES.get(os.path.splitext(name)[1], "application/octet-stream"), body,
                     {"Cache-Control": "no-store"})

    return LoopbackServer(respond)
