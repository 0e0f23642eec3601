"""An SMTP server on loopback for the tests (aiosmtpd with a handler that
keeps every message as files).

Run as:  /usr/bin/python3 smtp_sink.py DIRECTORY
It listens on 127.0.0.1, on a port the system picks, and writes that port to
DIRECTORY/port once it accepts connections. Every message received becomes
files in DIRECTORY, all named msgNNN.<part>:
  .from  the envelope sender        .to    the envelope receivers, one a line
  .subject, .text                   the Subject header (decoded) and the text part
  .name  the attachment's file name .att   the attachment's bytes, decoded
  .eml   the message as received
The .eml file is written last (renamed into place), so its presence means
the message is complete. Receivers whose address begins with "nobody" are
refused (550), for the tests of a refusing server.
"""

import asyncio
import email
import email.policy
import itertools
import os
import sys

from aiosmtpd.smtp import SMTP


def _write(path, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.rename(path + ".part", path)


class Sink:
    def __init__(self, directory):
        self.directory = directory
        self.numbers = itertools.count(1)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("nobody"):
            return "550 No such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        stem = os.path.join(self.directory, "msg%03d" % next(self.numbers))
        raw = envelope.original_content or envelope.content
        message = email.message_from_bytes(raw, policy=email.policy.default)
        _write(stem + ".from", envelope.mail_from)
        _write(stem + ".to", "\n".join(envelope.rcpt_tos))
        _write(stem + ".subject", str(message.get("Subject", "")))
        text = message.get_body(preferencelist=("plain",))
        _write(stem + ".text", text.get_content() if text is not None else "")
        for attachment in message.iter_attachments():
            _write(stem + ".name", attachment.get_filename() or "")
            _write(stem + ".att", attachment.get_payload(decode=True))
            break
        _write(stem + ".eml", raw)
        return "250 Message accepted for delivery"


def main(directory):
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    handler = Sink(directory)
    server = loop.run_until_complete(loop.create_server(lambda: SMTP(handler, loop=loop), "127.0.0.1", 0))
    _write(os.path.join(directory, "port"), str(server.sockets[0].getsockname()[1]))
    loop.run_forever()


if __name__ == "__main__":
    main(sys.argv[1])
