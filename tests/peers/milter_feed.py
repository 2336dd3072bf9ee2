#!/usr/bin/python3
"""Feeds one message to a mail filter (milter protocol 6) on 127.0.0.1 and prints the header
fields the filter adds, one per line as "Name: value" (folded lines joined with a space).

Usage: milter_feed.py PORT_OR_SOCKET_PATH CLIENT_ADDRESS MESSAGE_FILE
A first argument with a "/" in it is the path of the filter's local socket. The client address is the one the filter is told the message came from, which decides
whether a signing filter signs it or verifies it.
"""
import socket
import struct
import sys

NO_REPLY = {  # protocol bits by which the filter says it sends no reply to a step
    b"C": 0x1000, b"H": 0x2000, b"M": 0x4000, b"R": 0x8000, b"L": 0x80, b"N": 0x40000,
    b"B": 0x80000,
}
SKIPPED = {b"C": 0x1, b"H": 0x2, b"M": 0x4, b"R": 0x8, b"B": 0x10, b"L": 0x20, b"N": 0x40}


def packet(command, data=b""):
    return struct.pack("!I", len(data) + 1) + command + data


def read_packet(sock):
    head = b""
    while len(head) < 4:
        chunk = sock.recv(4 - len(head))
        if not chunk:
            raise SystemExit("filter closed the connection")
        head += chunk
    (length,) = struct.unpack("!I", head)
    body = b""
    while len(body) < length:
        chunk = sock.recv(length - len(body))
        if not chunk:
            raise SystemExit("filter closed the connection")
        body += chunk
    return body[:1], body[1:]


def main():
    where, client, path = sys.argv[1], sys.argv[2], sys.argv[3]
    raw = open(path, "rb").read().replace(b"\r\n", b"\n")
    head, _, body = raw.partition(b"\n\n")
    fields = []
    for line in head.split(b"\n"):
        if line[:1] in (b" ", b"\t") and fields:
            fields[-1][1] += b"\r\n" + line
        else:
            name, _, value = line.partition(b":")
            fields.append([name, value.lstrip(b" ")])

    if "/" in where:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(20)
        sock.connect(where)
    else:
        sock = socket.create_connection(("127.0.0.1", int(where)), timeout=20)
    sock.sendall(packet(b"O", struct.pack("!III", 6, 0x1FF, 0)))
    command, data = read_packet(sock)
    if command != b"O":
        raise SystemExit("no option negotiation")
    _, _, protocol = struct.unpack("!III", data[:12])

    def step(command, data=b""):
        if protocol & SKIPPED.get(command, 0):
            return
        sock.sendall(packet(command, data))
        if protocol & NO_REPLY.get(command, 0):
            return
        reply, _ = read_packet(sock)
        if reply not in (b"c", b"a"):
            raise SystemExit("filter answered %r to %r" % (reply, command))

    sock.sendall(packet(b"D", b"C" + b"j\0mx.home.example\0" + b"{daemon_name}\0MTA\0"))
    step(b"C", b"relay.example\0" + b"4" + struct.pack("!H", 25) + client.encode() + b"\0")
    step(b"H", b"relay.example\0")
    sock.sendall(packet(b"D", b"M" + b"i\0QUEUE1\0"))
    sender = b"<anna@example.com>"
    step(b"M", sender + b"\0")
    step(b"R", b"<me@home.example>\0")
    for name, value in fields:
        step(b"L", name + b"\0" + value + b"\0")
    step(b"N")
    step(b"B", body.replace(b"\n", b"\r\n"))
    sock.sendall(packet(b"E"))
    while True:
        reply, data = read_packet(sock)
        if reply in (b"h", b"i"):
            if reply == b"i":
                data = data[4:]
            name, value = data.split(b"\0")[:2]
            value = b" ".join(part.strip() for part in value.split(b"\n"))
            print("%s: %s" % (name.decode(), value.decode()))
        elif reply in (b"c", b"a"):
            break
        elif reply not in (b"p",):
            raise SystemExit("filter answered %r at the end" % reply)
    sock.sendall(packet(b"Q"))
    sock.close()


if __name__ == "__main__":
    main()
