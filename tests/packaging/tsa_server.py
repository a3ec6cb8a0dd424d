#!/usr/bin/python3
"""A timestamp authority on loopback for test releases: answers RFC 3161 requests over HTTP with
`openssl ts -reply`, signed by the certificate <folder>/tsa.crt (extended key usage timeStamping).

Usage: tsa_server.py <folder>    prints the URL on its first line, then serves until ended.
"""
import subprocess
import sys
import tempfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

FOLDER = Path(sys.argv[1]).resolve()
CONFIG = """\
[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
serial = {folder}/tsa-serial
crypto_device = builtin
signer_cert = {folder}/tsa.crt
certs = {folder}/tsa-chain.pem
signer_key = {folder}/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with tempfile.TemporaryDirectory() as work:
            request, reply = Path(work, "request.tsq"), Path(work, "reply.tsr")
            request.write_bytes(query)
            done = subprocess.run(["openssl", "ts", "-reply", "-config", str(FOLDER / "tsa.cnf"), "-queryfile",
                                   str(request), "-out", str(reply)], capture_output=True)
            if done.returncode != 0:
                self.send_error(500, done.stderr.decode(errors="replace")[:200])
                return
            body = reply.read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


(FOLDER / "tsa.cnf").write_text(CONFIG.format(folder=FOLDER))
if not (FOLDER / "tsa-serial").exists():
    (FOLDER / "tsa-serial").write_text("01\n")
server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("http://127.0.0.1:%d/" % server.server_address[1], flush=True)
server.serve_forever()
