"""The only way out of tools/test-release's network namespace: apt's proxy.

  archive-relay.py outside SOCKET HOST PORT   (in the machine's namespace)
  archive-relay.py inside PORT SOCKET         (in the private one)

Outside, each connection to the Unix socket SOCKET is joined to the
archive, HOST:PORT, and to nothing else. Inside, each connection to
127.0.0.1:PORT (apt's Acquire::http::Proxy there) is joined to SOCKET.
A proxy request names the archive's host in full, so the archive answers
it as it answers a direct one. Prints "ready" once listening; runs until
killed (it dies with the run).
"""

import os
import socket
import sys
import threading


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(listener, connect):
    while True:
        conn, _ = listener.accept()
        try:
            far = connect()
        except OSError:
            conn.close()
            continue
        for a, b in ((conn, far), (far, conn)):
            threading.Thread(target=pipe, args=(a, b), daemon=True).start()


def main():
    mode = sys.argv[1]
    if mode == "outside":
        path, host, port = sys.argv[2], sys.argv[3], int(sys.argv[4])
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        os.chmod(path, 0o600)

        def connect():
            s = socket.create_connection((host, port), timeout=60)
            s.settimeout(None)
            return s
    else:
        port, path = int(sys.argv[2]), sys.argv[3]
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))

        def connect():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            return s
    listener.listen(64)
    print("ready", flush=True)
    serve(listener, connect)


if __name__ == "__main__":
    main()
