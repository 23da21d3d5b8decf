#!/usr/bin/python3
"""HTTP/1.1 server on 127.0.0.1 with scripted faults, for the HTTP client tests.

Usage: http_fault_server.py MODE [LOGFILE [CERT KEY]]
Prints the chosen port on its first line once it listens. Every request line it reads is
appended to LOGFILE (one line each, "conn=N METHOD TARGET"), so tests count requests and
connections from outside. With CERT and KEY (PEM files) it speaks TLS.

Modes:
  ok        200 "ok" with keep-alive; GET /count answers the number of connections so far
  close     200 with "Connection: keep-alive" but closes each connection after one answer
  silent    accepts and reads, never answers
  midclose  sends the head with Content-Length 100 and 10 body bytes, then closes
  twice401  answers every request 401 with a Digest challenge (stale only where asked)
  redirect  302 to /elsewhere, with a body
  notfound  404 with the body "missing"
  big       200 with a body of 9 MiB
  bigeof    200 with a body of 9 MiB ended by closing the connection (no length)
  bigchunk  200 with a chunked body of two 5 MiB chunks
  hugechunk 200 with a chunk whose size line claims 2^60 bytes
  headers   200 echoing the request head as the body
  basic404  a device web server in clear text: 404 to the media-port CGI pages, 401 with a Basic
            challenge to everything else; a TLS hello gets 400 and the connection closes. Log
            lines carry " auth=<value>" for requests with an Authorization header.
  basic401  401 with a lone Basic challenge to every request, in clear text or TLS
  extra     200 "ok:" + body, and in the same write (one TLS record) a second answer "stale"
"""
import socket
import ssl
import sys
import threading

mode = sys.argv[1]
log_path = sys.argv[2] if len(sys.argv) > 2 else None
tls = None
if len(sys.argv) > 4:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[3], sys.argv[4])
lock = threading.Lock()
connections = 0


def log(line):
    if not log_path:
        return
    with lock:
        with open(log_path, "a") as f:
            f.write(line + "\n")


def read_request(f):
    line = f.readline(65536)
    if not line:
        return None
    head = [line]
    length = 0
    while True:
        h = f.readline(65536)
        if not h:
            return None
        head.append(h)
        if h in (b"\r\n", b"\n"):
            break
        name, _, value = h.decode("latin-1").partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    body = f.read(length) if length else b""
    return b"".join(head), body


def answer_bytes(status, body, extra=b""):
    return (b"HTTP/1.1 " + status + b"\r\nContent-Length: " + str(len(body)).encode() +
            b"\r\n" + extra + b"\r\n" + body)


def answer(conn, status, body, extra=b""):
    conn.sendall(answer_bytes(status, body, extra))


def serve(conn, number):
    try:
        if tls:
            conn.settimeout(10)
            conn = tls.wrap_socket(conn, server_side=True)
            conn.settimeout(None)
        if mode == "basic404" and conn.recv(1, socket.MSG_PEEK) == b"\x16":
            answer(conn, b"400 Bad Request", b"")
            return
        f = conn.makefile("rb")
        while True:
            req = read_request(f)
            if req is None:
                return
            head, body = req
            first = head.split(b"\r\n", 1)[0].decode("latin-1")
            method, target = first.split(" ")[0], first.split(" ")[1]
            auth = ""
            for h in head.split(b"\r\n")[1:]:
                name, _, value = h.decode("latin-1").partition(":")
                if name.strip().lower() == "authorization":
                    auth = " auth=" + value.strip()
            log("conn=%d %s %s%s" % (number, method, target, auth))
            if mode == "ok":
                if target == "/count":
                    answer(conn, b"200 OK", str(connections).encode())
                else:
                    answer(conn, b"200 OK", b"ok:" + body)
            elif mode == "extra":
                conn.sendall(answer_bytes(b"200 OK", b"ok:" + body) + answer_bytes(b"200 OK", b"stale"))
            elif mode == "close":
                answer(conn, b"200 OK", b"ok", b"Connection: keep-alive\r\n")
                return
            elif mode == "silent":
                continue
            elif mode == "midclose":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
                return
            elif mode == "twice401":
                answer(conn, b"401 Unauthorized", b"no",
                       b'WWW-Authenticate: Digest realm="r", nonce="abc", qop="auth"\r\n')
            elif mode == "notfound":
                answer(conn, b"404 Not Found", b"missing")
            elif mode == "redirect":
                answer(conn, b"302 Found", b"moved", b"Location: /elsewhere\r\n")
            elif mode == "big":
                answer(conn, b"200 OK", b"x" * (9 * 1024 * 1024))
            elif mode == "bigeof":
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + b"x" * (9 * 1024 * 1024))
                return
            elif mode == "bigchunk":
                chunk = b"x" * (5 * 1024 * 1024)
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                             b"500000\r\n" + chunk + b"\r\n500000\r\n" + chunk + b"\r\n0\r\n\r\n")
            elif mode == "hugechunk":
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000\r\nxx")
            elif mode == "basic404":
                if target.endswith("/mediaport.cgi"):
                    answer(conn, b"404 Not Found", b"")
                else:
                    answer(conn, b"401 Unauthorized", b"", b'WWW-Authenticate: Basic realm="dev"\r\n')
            elif mode == "basic401":
                answer(conn, b"401 Unauthorized", b"", b'WWW-Authenticate: Basic realm="dev"\r\n')
            elif mode == "headers":
                answer(conn, b"200 OK", head)
    except (ConnectionError, OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    global connections
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    print(s.getsockname()[1], flush=True)
    while True:
        conn, _ = s.accept()
        with lock:
            connections += 1
            number = connections
        threading.Thread(target=serve, args=(conn, number), daemon=True).start()


main()
