#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Lists the attachments of a MIME message on standard input, in the message's order and
through attached messages: one line each, its file name, a tab, and its bytes in base64."""
import base64
import email
import email.policy
import sys

message = email.message_from_binary_file(sys.stdin.buffer, policy=email.policy.default)
for part in message.walk():
    name = part.get_filename()
    if name is None or part.is_multipart():
        continue
    payload = part.get_payload(decode=True) or b""
    print(name + "\t" + base64.b64encode(payload).decode("ascii"))
