"""An SMTP submission server for tests, built on aiosmtpd, that records what it receives.

Usage: smtp_sink.py DIR --mode starttls|implicit|plain|no-starttls|open --cert CERT KEY
                    [--user NAME:PASSWORD] [--mechanisms "PLAIN LOGIN"]

It listens on 127.0.0.1 on a free port and prints "PORT <n>" once ready. Sign-in is required
(except in the open mode, a plain relay that takes mail from anyone):
PLAIN and LOGIN check the user (only the mechanisms listed are offered; the password "busy" gets
454 and "weblogin" 534 instead of a verdict), and XOAUTH2 answers by
the access token: "good" 235, "busy" 454, "refuse" 530, "challenge" a 334 challenge and then 235,
anything else 535. Scripted answers by the address's local part: a sender "busy" gets 451 to
MAIL FROM, a recipient "reject" gets 550 to RCPT TO, DATA for a recipient "nodata" gets 250
instead of 354, and a message to a recipient "drop" is recorded and the connection then closed
without a reply.

DIR/log gets one line per event ("EHLO <name>", "AUTH <mechanism>", "XOAUTH2 <text>", "MAIL <address>",
"RCPT <address>", "DATA", "QUIT"); each message received is kept as DIR/message-<n>.eml (the
bytes after dot transparency was undone) with its envelope in DIR/envelope-<n> (the sender,
then one recipient per line).
"""

import argparse
import asyncio
import base64
import os
import ssl

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword


SCRIPTED_SIGN_IN = {
    "busy": "454 4.7.0 Temporary authentication failure",
    "weblogin": "534 5.7.14 Please log in with your web browser",
}


class ScriptedSMTP(SMTP):
    async def smtp_MAIL(self, arg):
        # RFC 4954's AUTH= names who submitted the mail (a relaying server sends it); aiosmtpd
        # doesn't know the parameter and would refuse the whole command.
        if arg:
            arg = " ".join(p for p in arg.split(" ") if not p.upper().startswith("AUTH="))
        await super().smtp_MAIL(arg)

    async def smtp_DATA(self, arg):
        if any(r.split("@")[0] == "nodata" for r in self.envelope.rcpt_tos):
            self.event_handler.note("DATA")
            await self.push("250 2.0.0 No data wanted")
            return
        await super().smtp_DATA(arg)


class Recorder:
    def __init__(self, folder, users, mechanisms):
        self.folder = folder
        self.users = users
        self.count = 0
        self.log = open(os.path.join(folder, "log"), "a", encoding="utf-8")
        self.mechanisms = mechanisms

    def note(self, text):
        self.log.write(text + "\n")
        self.log.flush()

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        self.note("EHLO " + hostname)
        session.host_name = hostname
        return responses

    async def handle_AUTH(self, server, session, envelope, args):
        self.note("AUTH " + args[0])
        return MISSING

    async def handle_MAIL(self, server, session, envelope, address, options):
        self.note("MAIL " + address)
        if address.split("@")[0] == "busy":
            return "451 4.3.0 Try again later"
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        self.note("RCPT " + address)
        if address.split("@")[0] == "reject":
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        # Worded as the servers that name the recipient do: a long reply for each one.
        return "250 2.1.5 <%s>... Recipient ok" % address

    async def handle_DATA(self, server, session, envelope):
        self.note("DATA")
        self.count += 1
        with open(os.path.join(self.folder, "message-%d.eml" % self.count), "wb") as out:
            out.write(envelope.original_content)
        with open(os.path.join(self.folder, "envelope-%d" % self.count), "w") as out:
            out.write("\n".join([envelope.mail_from] + envelope.rcpt_tos) + "\n")
        if any(r.split("@")[0] == "drop" for r in envelope.rcpt_tos):
            server.transport.close()
            return None
        return "250 2.0.0 Queued"

    async def handle_QUIT(self, server, session, envelope):
        self.note("QUIT")
        return "221 Bye"

    def authenticate(self, server, session, envelope, mechanism, data):
        if isinstance(data, LoginPassword):
            user = data.login.decode("utf-8", "replace")
            password = data.password.decode("utf-8", "replace")
            if password in SCRIPTED_SIGN_IN:
                return AuthResult(success=False, handled=False, message=SCRIPTED_SIGN_IN[password])
            return AuthResult(success=self.users.get(user) == password, handled=False)
        return AuthResult(success=False, handled=False)

    async def auth_XOAUTH2(self, server, args):
        if len(args) < 2:
            return AuthResult(success=False, handled=False)
        text = base64.b64decode(args[1]).decode("utf-8", "replace")
        fields = dict(p.split("=", 1) for p in text.split("\x01") if "=" in p)
        self.note("XOAUTH2 " + text.replace("\x01", "^A"))
        token = fields.get("auth", "").removeprefix("Bearer ")
        if token == "good":
            return AuthResult(success=True)
        if token == "busy":
            await server.push("454 4.7.0 Temporary authentication failure")
            return AuthResult(success=False, handled=True)
        if token == "refuse":
            await server.push("530 5.7.0 Authentication required")
            return AuthResult(success=False, handled=True)
        if token == "challenge":
            await server.push("334 " + base64.b64encode(b'{"status":"401"}').decode())
            line = await server._reader.readline()
            self.note("CHALLENGE ANSWER " + repr(line))
            return AuthResult(success=True, message="235 2.7.0 Accepted anyway")
        return AuthResult(success=False, handled=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--mode", required=True)
    parser.add_argument("--cert", nargs=2, required=True)
    parser.add_argument("--user", action="append", default=[])
    parser.add_argument("--mechanisms", default="PLAIN LOGIN")
    options = parser.parse_args()
    users = dict(u.split(":", 1) for u in options.user)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*options.cert)
    recorder = Recorder(options.folder, users, options.mechanisms.split())
    excluded = [m for m in ("PLAIN", "LOGIN") if m not in recorder.mechanisms]

    def factory():
        return ScriptedSMTP(
            recorder,
            hostname="sink.test",
            tls_context=context if options.mode == "starttls" else None,
            require_starttls=options.mode == "starttls",
            auth_required=options.mode != "open",
            auth_require_tls=options.mode == "starttls",
            # A relay offers no sign-in at all: a client seeing AUTH names it in MAIL FROM.
            authenticator=None if options.mode == "open" else recorder.authenticate,
            auth_exclude_mechanism=excluded,
            # Room for a message with a 25 MiB attachment in base64, as real servers allow.
            data_size_limit=64 * 1024 * 1024,
        )

    async def serve():
        loop = asyncio.get_running_loop()
        implicit = context if options.mode == "implicit" else None
        server = await loop.create_server(factory, "127.0.0.1", 0, ssl=implicit)
        print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
        await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
