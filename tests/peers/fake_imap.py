"""A scripted IMAP server for tests: it plays one scenario block per accepted connection.

Usage: fake_imap.py SCENARIO LOG [--tls CERT KEY] [--tls-stall] [--listen ADDRESS]

It listens on 127.0.0.1 (or the ADDRESS given, such as ::1) on a free port and prints "PORT <n>"
once ready. A scenario is a text file of blocks separated by lines holding only "---";
connection N plays block N (connections beyond the last block are turned away with BYE). Lines
of a block:

  S: <text>     send the text and CRLF; "{tag}" stands for the tag of the last command read
  B: <text>     send the text in one write, each "\\r\\n" in it as CRLF, and nothing after it
  C: <regex>    read one command (answering each synchronising literal with "+ go ahead") and
                match what follows its tag, literals inline, against the regex
  L: <regex>    read one raw line (an answer to a continuation request) and match it
  R: <n> <s> <text>  send the text and CRLF n times ("*" for ever), waiting s seconds after each
  X: <n> <text>      send the text (escapes as with B:) n times over, in large writes, and nothing
                     after it: an answer that goes on and on
  SLEEP: <s>    wait
  HANG          neither read nor write until the client goes away
  CLOSE         close the connection

Every line received is written to LOG as "<connection> <line>". A command that doesn't match,
or arrives after the block ran out, is logged as "<connection> UNEXPECTED <line>" and answered
with BAD.
"""

import re
import socket
import ssl
import sys
import threading
import time


def load_blocks(path):
    blocks = [[]]
    with open(path, encoding="utf-8") as scenario:
        for raw in scenario.read().split("\n"):
            line = raw.rstrip("\r")
            if line == "---":
                blocks.append([])
            elif line.strip():
                blocks[-1].append(line)
    return blocks


class Connection:
    def __init__(self, sock, number, log, log_lock):
        self.sock = sock
        self.number = number
        self.log = log
        self.log_lock = log_lock
        self.buffer = b""
        self.tag = "*"

    def note(self, text):
        with self.log_lock:
            self.log.write("%d %s\n" % (self.number, text))
            self.log.flush()

    def send(self, text):
        self.sock.sendall(text.replace("{tag}", self.tag).encode("utf-8") + b"\r\n")

    def read_line(self):
        while b"\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.rstrip(b"\r")

    def read_exact(self, size):
        while len(self.buffer) < size:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.buffer += data
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def read_command(self):
        text = b""
        while True:
            line = self.read_line()
            literal = re.search(rb"\{(\d+)(\+?)\}$", line)
            if not literal:
                text += line
                break
            text += line[: literal.start()]
            if not literal.group(2):
                self.sock.sendall(b"+ go ahead\r\n")
            text += self.read_exact(int(literal.group(1)))
        command = text.decode("utf-8", "replace")
        self.note(command)
        parts = command.split(" ", 1)
        self.tag = parts[0]
        return parts[1] if len(parts) > 1 else ""

    def play(self, block):
        for step in block:
            kind, _, argument = step.partition(":")
            argument = argument[1:] if argument.startswith(" ") else argument
            if step == "HANG":
                while self.sock.recv(65536):
                    pass
                return
            if step == "CLOSE":
                return
            if kind == "S":
                self.send(argument)
            elif kind == "B":
                self.sock.sendall(argument.replace("\\r\\n", "\r\n").encode("utf-8"))
            elif kind == "C":
                got = self.read_command()
                if not re.fullmatch(argument, got):
                    self.note("UNEXPECTED " + got)
                    self.send("{tag} BAD unexpected")
                    return
            elif kind == "L":
                got = self.read_line().decode("utf-8", "replace")
                self.note(got)
                if not re.fullmatch(argument, got):
                    self.note("UNEXPECTED " + got)
                    return
            elif kind == "R":
                count, pause, text = argument.split(" ", 2)
                sent = 0
                while count == "*" or sent < int(count):
                    self.send(text)
                    sent += 1
                    time.sleep(float(pause))
            elif kind == "X":
                count, text = argument.split(" ", 1)
                unit = text.replace("\\r\\n", "\r\n").encode("utf-8")
                per_write = max(1, 65536 // len(unit))
                left = int(count)
                while left > 0:
                    now = min(left, per_write)
                    self.sock.sendall(unit * now)
                    left -= now
            elif kind == "SLEEP":
                time.sleep(float(argument))
            else:
                raise ValueError("bad scenario step: " + step)
        while True:
            got = self.read_command()
            self.note("UNEXPECTED " + got)
            self.send("{tag} BAD unexpected")


def serve(client, number, blocks, log, log_lock, tls, stall):
    try:
        if stall:
            while client.recv(65536):
                pass
            return
        if tls:
            client = tls.wrap_socket(client, server_side=True)
        connection = Connection(client, number, log, log_lock)
        if number <= len(blocks):
            connection.play(blocks[number - 1])
        else:
            connection.send("* BYE no more connections in this scenario")
    except (EOFError, OSError, ssl.SSLError):
        pass
    finally:
        try:
            client.close()
        except OSError:
            pass


def main():
    scenario, log_path = sys.argv[1], sys.argv[2]
    tls = None
    stall = "--tls-stall" in sys.argv
    if "--tls" in sys.argv:
        at = sys.argv.index("--tls")
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[at + 1], sys.argv[at + 2])
    address = "127.0.0.1"
    if "--listen" in sys.argv:
        address = sys.argv[sys.argv.index("--listen") + 1]
    blocks = load_blocks(scenario)
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 0))
    listener.listen(16)
    log = open(log_path, "a", encoding="utf-8")
    log_lock = threading.Lock()
    print("PORT %d" % listener.getsockname()[1], flush=True)
    number = 0
    while True:
        client, _ = listener.accept()
        number += 1
        threading.Thread(
            target=serve, args=(client, number, blocks, log, log_lock, tls, stall), daemon=True
        ).start()


if __name__ == "__main__":
    main()
