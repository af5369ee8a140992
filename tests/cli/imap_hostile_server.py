#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# A hostile IMAP server for the tests: it answers as MODE says, on 127.0.0.1:PORT, over TLS
# with CERT.pem/CERT.key of FOLDER (or in plain text with "plain", offering STARTTLS), and
# writes every line it reads to FOLDER/MODE.log.
# Usage: imap_hostile_server.py PORT MODE FOLDER CERT [plain]
import base64
import itertools
import os
import re
import socket
import ssl
import sys
import threading
import time

port, mode, folder, cert = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
plain = len(sys.argv) > 5 and sys.argv[5] == "plain"
log = open(os.path.join(folder, mode + ".log"), "ab")


def tls():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, cert + ".pem"), os.path.join(folder, cert + ".key"))
    return context


def nested(depth):
    return b"(" * depth + b'"text" "plain" NIL NIL NIL "7bit" 1 1' + b' "mixed")' * depth


# The smallest Standard MIDI File: a header and one empty track.
TUNE = b"MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60MTrk\x00\x00\x00\x04\x00\xff\x2f\x00"


def tune_mail(name, declared, year=2024):
    """A mail of year of a line of text and the tune attached as name, its sections by their
    keys and its BODYSTRUCTURE, where the tune says it has declared octets."""
    body = base64.b64encode(TUNE) + b"\r\n"
    mime = (b"Content-Type: audio/midi; name=" + name + b"\r\nContent-Disposition: attachment; "
            b"filename=" + name + b"\r\nContent-Transfer-Encoding: base64\r\n\r\n")
    header = (b"From: a@example.org\r\nSubject: " + name + b"\r\nDate: 1 Jan %d 10:00:00 +0000\r\n"
              b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n") % year
    whole = (header + b"--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b\r\n" + mime + body +
             b"--b--\r\n")
    structure = (b'(("text" "plain" NIL NIL NIL "7bit" 5 1 NIL NIL NIL NIL)'
                 b'("audio" "midi" ("name" "' + name + b'") NIL NIL "base64" %d NIL '
                 b'("attachment" ("filename" "' + name + b'")) NIL NIL) "mixed" ("boundary" "b") '
                 b"NIL NIL NIL)") % declared
    return {"sections": {b"": whole, b"HEADER": header, b"1": b"hello", b"1.MIME":
                         b"Content-Type: text/plain\r\n\r\n", b"2": body, b"2.MIME": mime},
            "structure": structure, "size": len(whole)}


# The folders of the modes that serve mail, by name: each UID's mail, or None for a folder
# the server will not open.
MAILBOXES = {
    # A message at the highest UID there is, in a run with an older one that is passed over.
    "highest-uid": {b"INBOX": {1: tune_mail(b"old.mid", 100, 2001),
                               4294967295: tune_mail(b"last.mid", 100)}},
    # INBOX refused; INBOX/Music's tunes each claim more than a run of fetching holds, and every
    # fetch of their parts is slow, so that their runs are still queued or being fetched when
    # the folder's last message has been handed out.
    "refused-inbox-slow-runs": {b"INBOX": None,
                                b"INBOX/Music": {uid: tune_mail(b"t%d.mid" % uid, 5 << 20)
                                           for uid in (1, 2, 3, 4)}},
    # UID 2 is expunged by another client after its structure was read: a fetch of its parts
    # gives what there is of the others and is refused, as Dovecot's EXPUNGEISSUED.
    "expunged-in-run": {b"INBOX": {uid: tune_mail(b"t%d.mid" % uid, 100) for uid in (1, 2, 3)}},
    # The second connection, and the one that replaces it, are lost at their first fetch of
    # parts; the first connection serves every run asked of it.
    "second-connection-lost": {b"INBOX": {uid: tune_mail(b"t%d.mid" % uid, 100)
                                          for uid in range(1, 601)}},
}
LOST_CONNECTIONS = {"second-connection-lost": {2, 3}}
SLOW = {"refused-inbox-slow-runs": 1.0}
GONE = {"expunged-in-run": {2}}


def uid_set(text):
    uids = []
    for item in text.split(b","):
        first, _, last = item.partition(b":")
        uids += range(int(first), int(last or first) + 1)
    return uids


def fetch_answer(tag, rest, folder, gone):
    """The answer to UID FETCH SET (...) from the mail of folder: structures, or sections
    (refused when one of gone is asked for)."""
    match = re.match(rb"FETCH ([0-9,:]+) \((.*)\)$", rest, re.I)
    wanted, items = uid_set(match.group(1)), match.group(2)
    out = b""
    refused = False
    for number, uid in enumerate(sorted(folder), 1):
        if uid not in wanted:
            continue
        if uid in gone and b"BODYSTRUCTURE" not in items.upper():
            refused = True
            continue
        mail = folder[uid]
        if b"BODYSTRUCTURE" in items.upper():
            out += b"* %d FETCH (UID %d RFC822.SIZE %d BODYSTRUCTURE %s)\r\n" % (
                number, uid, mail["size"], mail["structure"])
            continue
        parts = b""
        for key, start, count in re.findall(rb"BODY\.PEEK\[([^\]]*)\](?:<(\d+)\.(\d+)>)?", items):
            data = mail["sections"].get(key, b"")
            origin = b""
            if start:
                data = data[int(start):int(start) + int(count)]
                origin = b"<" + start + b">"
            parts += b" BODY[" + key + b"]" + origin + b" {%d}\r\n" % len(data) + data
        out += b"* %d FETCH (UID %d%s)\r\n" % (number, uid, parts)
    if refused:
        return out + tag + b" NO [EXPUNGEISSUED] Some of the requested messages no longer exist\r\n"
    return out + tag + b" OK done\r\n"


def serve(connection, number):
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
    mailbox = MAILBOXES.get(mode)
    folder = {}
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
        elif command == b"EXAMINE" and mailbox is not None:
            folder = mailbox.get(rest.strip(b'"'))
            if folder is None:
                send(tag + b" NO [NONEXISTENT] not here\r\n")
            else:
                send(b"* %d EXISTS\r\n* OK [UIDVALIDITY 7] x\r\n" % len(folder) + tag +
                     b" OK [READ-ONLY] done\r\n")
        elif command == b"EXAMINE":
            send(b"* 1 EXISTS\r\n* OK [UIDVALIDITY 7] x\r\n" + tag + b" OK [READ-ONLY] done\r\n")
        elif command == b"LIST" and mode == "many-empty-folders":
            send(b"".join(b'* LIST () "/" "f%d"\r\n' % i for i in range(12000)) + tag + b" OK done\r\n")
        elif command == b"LIST" and mailbox is not None:
            send(b"".join(b'* LIST () "/" "%s"\r\n' % name for name in mailbox) + tag + b" OK done\r\n")
        elif command == b"LIST":
            send(b'* LIST () "/" "INBOX"\r\n' + tag + b" OK done\r\n")
        elif command == b"LOGOUT":
            send(b"* BYE\r\n" + tag + b" OK done\r\n")
            return
        elif command == b"UID" and mailbox is not None and rest.upper().startswith(b"SEARCH"):
            send(b"* SEARCH" + b"".join(b" %d" % uid for uid in sorted(folder)) + b"\r\n" + tag +
                 b" OK done\r\n")
        elif command == b"UID" and mailbox is not None and rest.upper().startswith(b"FETCH"):
            if b"BODYSTRUCTURE" not in rest.upper():
                if number in LOST_CONNECTIONS.get(mode, ()):
                    log.write(b"LOST %d\n" % number)
                    log.flush()
                    return
                time.sleep(SLOW.get(mode, 0))
            send(fetch_answer(tag, rest, folder, GONE.get(mode, set())))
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
server.listen(16)
print("listening", flush=True)


def handle(connection, number):
    try:
        if not plain:
            connection = tls().wrap_socket(connection, server_side=True)
        serve(connection, number)
    except Exception as error:  # the client may hang up at any point
        log.write(b"ERROR " + repr(error).encode() + b"\n")
        log.flush()
    try:
        connection.close()
    except Exception:
        pass


# Each connection on a thread of its own: a client may hold several at once.
# Connections are numbered from 1 in the order they come.
for number in itertools.count(1):
    connection, _ = server.accept()
    threading.Thread(target=handle, args=(connection, number), daemon=True).start()
