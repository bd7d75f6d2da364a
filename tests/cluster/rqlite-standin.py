#!/usr/bin/env python3
"""A stand-in for a node's RQLite HTTP API, run inside the node's namespace:

    rqlite-standin.py FIXTURE_DIR [PORT]

Listens on 127.0.0.1:PORT (default 5001) and answers from the files of the
node simulator's host layout, read again on every request so that a test
can switch the node's scenario while it runs:

    /status            status.json
    /nodes?nonvoters   nodes.json
    /readyz            readyz.txt
    /debug/vars        debug.json

FILE.code holds the HTTP status of that answer (default 200). A missing
file, or any other path, gives 404. A `timeout=` query parameter (RQLite's
member timeout) is accepted and ignored.
"""

import http.server
import os
import sys

ROUTES = {
    ("/status", ""): ("status.json", "application/json"),
    ("/nodes", "nonvoters"): ("nodes.json", "application/json"),
    ("/readyz", ""): ("readyz.txt", "text/plain; charset=utf-8"),
    ("/debug/vars", ""): ("debug.json", "application/json; charset=utf-8"),
}


class Handler(http.server.BaseHTTPRequestHandler):
    fixture = "."

    def do_GET(self):
        path, _, query = self.path.partition("?")
        query = "&".join(p for p in query.split("&") if p and not p.startswith("timeout="))
        route = ROUTES.get((path, query))
        body, code, kind = b"404 page not found\n", 404, "text/plain; charset=utf-8"
        if route is not None:
            name, kind = route
            try:
                with open(os.path.join(self.fixture, name), "rb") as f:
                    body = f.read()
                code = 200
                code_file = os.path.join(self.fixture, name + ".code")
                if os.path.exists(code_file):
                    with open(code_file) as f:
                        code = int(f.read().strip())
            except FileNotFoundError:
                body, code, kind = b"404 page not found\n", 404, "text/plain; charset=utf-8"
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.log_date_time_string(), fmt % args))
        sys.stderr.flush()


def main():
    if len(sys.argv) not in (2, 3):
        sys.stderr.write("usage: rqlite-standin.py FIXTURE_DIR [PORT]\n")
        return 2
    Handler.fixture = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) == 3 else 5001
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    sys.stderr.write("listening on 127.0.0.1:%d\n" % port)
    sys.stderr.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
