#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# A hostile IMAP server for the tests: it answers as MODE says, on 127.0.0.1:PORT, over TLS
# with CERT.pem/CERT.key of FOLDER (or in plain text with "plain", offering STARTTLS), and
# writes every line it reads to FOLDER/MODE.log.
# Usage: imap_hostile_server.py PORT MODE FOLDER CERT [plain]
import os
import socket
import ssl
import sys

port, mode, folder, cert = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
plain = len(sys.argv) > 5 and sys.argv[5] == "plain"
log = open(os.path.join(folder, mode + ".log"), "ab")


def tls():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, cert + ".pem"), os.path.join(folder, cert + ".key"))
    return context


def nested(depth):
    return b"(" * depth + b'"text" "plain" NIL NIL NIL "7bit" 1 1' + b' "mixed")' * depth


def serve(connection):
    pending = b""
    stream = connection

    def send(data):
        stream.sendall(data)

    def line():
        nonlocal pending
        while b"\r\n" not in pending:
            data = stream.recv(65536)
            if not data:
                raise EOFError
            pending += data
        text, pending = pending.split(b"\r\n", 1)
        log.write(text + b"\n")
        log.flush()
        return text

    capabilities = b"IMAP4rev1 AUTH=PLAIN" + (b" STARTTLS" if plain else b"")
    if mode == "endless-greeting":
        # A greeting that never ends: 256 MiB without a line break, unless the client hangs up.
        send(b"* OK ")
        for _ in range(4096):
            send(b"x" * 65536)
        log.write(b"SENT ALL\n")
        log.flush()
        return
    send(b"* OK [CAPABILITY " + capabilities + b"] ready\r\n")
    if mode == "bye-after-greeting":
        return
    while True:
        words = line().split(b" ", 2)
        tag = words[0]
        command = words[1].upper() if len(words) > 1 else b""
        rest = words[2] if len(words) > 2 else b""
        if command == b"CAPABILITY" and mode == "nested-before-tls":
            # Unasked, before any certificate is seen: what anyone on the way can send.
            send(b"* 1 FETCH (UID 1 BODYSTRUCTURE " + nested(100000) + b")\r\n"
                 b"* CAPABILITY " + capabilities + b"\r\n" + tag + b" OK done\r\n")
        elif command == b"CAPABILITY":
            send(b"* CAPABILITY " + capabilities + b"\r\n" + tag + b" OK done\r\n")
        elif command == b"STARTTLS":
            send(tag + b" OK begin\r\n")
            stream = tls().wrap_socket(stream, server_side=True)
            pending = b""
        elif command == b"LOGIN" and mode == "escape-in-refusal":
            send(tag + b" NO \x1b]0;owned\x07\x1b[2Jrefused\r\n")
        elif command == b"LOGIN":
            send(tag + b" OK logged in\r\n")
        elif command == b"EXAMINE":
            send(b"* 1 EXISTS\r\n* OK [UIDVALIDITY 7] x\r\n" + tag + b" OK [READ-ONLY] done\r\n")
        elif command == b"LIST" and mode == "many-empty-folders":
            send(b"".join(b'* LIST () "/" "f%d"\r\n' % i for i in range(12000)) + tag + b" OK done\r\n")
        elif command == b"LIST":
            send(b'* LIST () "/" "INBOX"\r\n' + tag + b" OK done\r\n")
        elif command == b"LOGOUT":
            send(b"* BYE\r\n" + tag + b" OK done\r\n")
            return
        elif command == b"UID" and rest.upper().startswith(b"SEARCH"):
            send(b"* SEARCH 5\r\n" + tag + b" OK done\r\n")
        elif command == b"UID" and b"BODYSTRUCTURE" in rest.upper():
            if mode == "many-empty-folders":
                send(tag + b" OK done\r\n")
            elif mode == "nested-structure":
                send(b"* 1 FETCH (UID 5 BODYSTRUCTURE " + nested(20000) + b")\r\n" + tag + b" OK done\r\n")
            else:
                send(tag + b" OK done\r\n")
        else:
            send(tag + b" BAD what\r\n")


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(5)
print("listening", flush=True)
while True:
    connection, _ = server.accept()
    try:
        if not plain:
            connection = tls().wrap_socket(connection, server_side=True)
        serve(connection)
    except Exception as error:  # the client may hang up at any point
        log.write(b"ERROR " + repr(error).encode() + b"\n")
        log.flush()
    try:
        connection.close()
    except Exception:
        pass
