#!/usr/bin/python3
"""A stand-in for the maker's feedback service, on loopback only.

POST <prefix>/api/v1/zero/user/feedback/save       JSON save request -> the configured answer
POST <prefix>/api/v1/zero/user/feedback/uploadLog  multipart form    -> the configured answer
POST /__control   {"save": {...}, "upload": {...}} each {"status", "body", "delay_ms"}; clears the record
GET  /__requests  what the service received, in order

Prints "PORT <n>" once it listens.
"""
import email.parser
import email.policy
import io
import json
import sys
import threading
import time
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PREFIX = "/nevaroapi"
SAVE = PREFIX + "/api/v1/zero/user/feedback/save"
UPLOAD = PREFIX + "/api/v1/zero/user/feedback/uploadLog"

lock = threading.Lock()
answers = {
    "save": {"status": 200, "body": '{"code":0,"message":"ok","data":{"feedbackId":4242}}', "delay_ms": 0},
    "upload": {"status": 200, "body": '{"success":true,"code":200,"result":"https://logs.example/4242.zip"}',
               "delay_ms": 0},
}
received = []


def parse_form(content_type, body):
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    parts = []
    for part in msg.iter_parts():
        data = part.get_payload(decode=True) or b""
        entry = {"name": part.get_param("name", header="content-disposition"),
                 "filename": part.get_filename(), "content_type": part.get_content_type()
                 if part.get("content-type") else None, "size": len(data)}
        if entry["filename"]:
            try:
                with zipfile.ZipFile(io.BytesIO(data)) as z:
                    entry["zip_ok"] = z.testzip() is None
                    entry["zip_names"] = z.namelist()
            except zipfile.BadZipFile:
                entry["zip_ok"] = False
        else:
            entry["value"] = data.decode("utf-8", "replace")
        parts.append(entry)
    return parts


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body.encode()
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (a cancelled upload)

    def do_GET(self):
        if self.path == "/__requests":
            with lock:
                self.reply(200, json.dumps(received))
        else:
            self.reply(404, "{}")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path == "/__control":
            config = json.loads(body)
            with lock:
                for key in ("save", "upload"):
                    if key in config:
                        answers[key] = {"status": 200, "body": "", "delay_ms": 0, **config[key]}
                received.clear()
            self.reply(200, "{}")
            return
        kind = {SAVE: "save", UPLOAD: "upload"}.get(self.path)
        if kind is None:
            self.reply(404, "{}")
            return
        record = {"kind": kind, "content_type": self.headers.get("Content-Type", "")}
        if kind == "save":
            record["raw"] = body.decode("utf-8", "replace")
        else:
            record["form"] = parse_form(record["content_type"], body)
        with lock:
            received.append(record)
            answer = dict(answers[kind])
        time.sleep(answer["delay_ms"] / 1000.0)
        self.reply(answer["status"], answer["body"])


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
