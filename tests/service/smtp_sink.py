#!/usr/bin/python3
"""A throwaway SMTP relay for the notification tests: listens on 127.0.0.1:PORT, requires
STARTTLS with the given certificate, and writes each message it accepts to OUTDIR as one file.
Prints "ready" once it listens; stops on SIGTERM or when standard input closes."""
import os
import signal
import ssl
import sys
import threading
import time

from aiosmtpd.controller import Controller


class SaveMessages:
    def __init__(self, outdir):
        self.outdir = outdir

    async def handle_DATA(self, server, session, envelope):
        name = "%d-%s.eml" % (time.time_ns(), os.getpid())
        temporary = os.path.join(self.outdir, name + ".part")
        with open(temporary, "wb") as out:
            out.write(("X-Envelope-To: %s\r\n" % ",".join(envelope.rcpt_tos)).encode())
            out.write(("X-Was-Tls: %s\r\n" % ("yes" if session.ssl else "no")).encode())
            out.write(envelope.original_content)
        os.rename(temporary, os.path.join(self.outdir, name))
        return "250 OK"


def main():
    port, cert, key, outdir = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    controller = Controller(SaveMessages(outdir), hostname="127.0.0.1", port=port,
                            tls_context=context, require_starttls=True)
    controller.start()
    print("ready", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
