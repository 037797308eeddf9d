#!/usr/bin/python3
"""A TV's capability service: GET /api/v1/p2p_capabilities on chosen ports.

Usage: capability_server.py PORT=CONTENT_TYPE:BODY ...
Each port answers every GET with status 200 (500 for text/html) and that
body. Prints "READY" when listening and one line "<port> <path>" per request.
Runs until stdin closes.
"""
import http.server
import sys
import threading

# Requests on several ports are served at once: each line is written whole
# (print writes the text and its end separately).
out_lock = threading.Lock()


def out(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def handler_for(port, content_type, body):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            out(f"{port} {self.path}")
            data = body.encode()
            self.send_response(500 if content_type == "text/html" else 200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    return Handler


def main():
    for spec in sys.argv[1:]:
        port, rest = spec.split("=", 1)
        content_type, body = rest.split(":", 1)
        server = http.server.ThreadingHTTPServer(("0.0.0.0", int(port)), handler_for(port, content_type, body))
        threading.Thread(target=server.serve_forever, daemon=True).start()
    out("READY")
    sys.stdin.read()


if __name__ == "__main__":
    main()
