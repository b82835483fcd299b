"""A recording HTTP peer for the MCP bridge's tests: it listens on a free
loopback port, records every request (method, path, the headers in the order
sent, body) and answers with scripted replies."""

import socket
import threading


class Recorded:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers  # [(name, value)] as sent
        self.body = body


class RecordingPeer:
    """Replies are taken from `script` in order, then `default` is used.
    A reply is (status, body bytes), "reset" (the connection is closed
    without an answer) or "silent" (the request is read and never answered
    while the peer runs)."""

    def __init__(self, default=(200, b"{}")):
        self.default = default
        self.script = []
        self.requests = []
        self.lock = threading.Condition()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.stopped = False
        self.connections = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def answer(self, *replies):
        with self.lock:
            self.script.extend(replies)

    def stop(self):
        self.stopped = True
        # Wakes the blocked accept; a plain close would leave the port
        # listening while that call holds the socket.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.thread.join()
        for conn in list(self.connections):
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        data = b""
        try:
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, data = data.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                method, path, _ = lines[0].split(" ", 2)
                headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
                length = int(dict((n.lower(), v) for n, v in headers).get("content-length", "0"))
                while len(data) < length:
                    chunk = conn.recv(1 << 20)
                    if not chunk:
                        return
                    data += chunk
                body, data = data[:length], data[length:]
                with self.lock:
                    self.requests.append(Recorded(method, path, headers, body))
                    reply = self.script.pop(0) if self.script else self.default
                    self.lock.notify_all()
                if reply == "reset":
                    conn.close()
                    return
                if reply == "silent":
                    while conn.recv(65536):
                        pass
                    return
                status, payload = reply
                conn.sendall(b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                             % (status, len(payload)) + payload)
        except OSError:
            return
        finally:
            conn.close()
