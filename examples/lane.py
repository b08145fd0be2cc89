#!/usr/bin/env python3
"""A point-of-sale lane for the Vornique gateway, written from docs/protocol.md.

Standard library only: MD5 from hashlib, RC4 and RSA (PKCS#1 v1.5 over pow)
written out below. Copy what you need; every step names the guide's section.

    lane.py --port 9100 --pass-phrase-hex HEX demo
    lane.py --port 9100 --pass-phrase-hex HEX send Sale 6006491234567890 12.34
    lane.py --port 9100 --pass-phrase-hex HEX --password PW certify script.json

The pass phrase comes from the gateway's operator
(`vornique-setup lane-pass-phrase`, the "hex:" line).
"""

import argparse
import hashlib
import itertools
import os
import secrets
import socket
import sys
import time

STX, ETX, DC1, DC2, FS, RS, US = "\x02", "\x03", "\x11", "\x12", "\x1c", "\x1e", "\x1f"

# The gateway's answer limit is 45 s (section 6); wait a little longer for a
# final reply, never less, or a request ends in doubt at the lane's own hand.
FINAL_REPLY_WAIT = 60.0


def rc4(key, data):
    """One RC4 pass; every call starts the key stream afresh (sections 2, 3)."""
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for byte in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(byte ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


def hexu(data):
    return data.hex().upper()


def between(text, start, end):
    """The text between the first `start` and the first `end` after it, or None."""
    a = text.find(start)
    if a < 0:
        return None
    b = text.find(end, a + len(start))
    return None if b < 0 else text[a + len(start):b]


def public_key(blob):
    """Modulus and exponent of the greeting's PUBLICKEYBLOB (section 2)."""
    if blob[0] != 0x06 or blob[8:12] != b"RSA1":
        raise ValueError("not a public key blob")
    bits = int.from_bytes(blob[12:16], "little")
    exponent = int.from_bytes(blob[16:20], "little")
    modulus = int.from_bytes(blob[20:20 + bits // 8], "little")
    return modulus, exponent, bits // 8


def key_block(rc4_key, modulus, exponent, size):
    """The request key wrapped for the gateway: a SIMPLEBLOB (section 3)."""
    padding = bytes(b % 255 + 1 for b in secrets.token_bytes(size - 3 - len(rc4_key)))
    block = b"\x00\x02" + padding + b"\x00" + rc4_key
    wrapped = pow(int.from_bytes(block, "big"), exponent, modulus).to_bytes(size, "big")
    return bytes.fromhex("0102000001680000" "00A40000") + wrapped[::-1]


def element(document, tag):
    """A value read line by line: replies are not always well-formed XML (section 5)."""
    for line in document.split("\r\n"):
        start = line.find("<%s>" % tag)
        end = line.rfind("</%s>" % tag)
        if start >= 0 and end > start:
            return line[start + len(tag) + 2:end]
    return None


# What the lane does about a reply (sections 5, 6 and 8). Every code not named
# here is "unknown": the money may have moved, check with the operator.
RETRY_CODES = {"004003", "001010", "002003"}
REFUSED_CODES = {"004004", "004005", "004006", "004010", "004011", "004018", "004019",
                 "004022", "004025", "100201", "100204", "100205", "100206", "100208",
                 "100211", "100219", "100221"}


def decide(reply):
    code, status = reply["code"], reply["status"]
    if code == "000000" and status == "Approved":
        return "approved"
    if code == "000000" and status == "Declined":
        return "declined"
    if code == "500000" and status == "Success":
        return "approved"
    if code in RETRY_CODES:
        return "try again"
    if code in REFUSED_CODES:
        return "refused"
    return "unknown: check with the operator"


class LaneError(Exception):
    pass


class Lane:
    def __init__(self, host, port, pass_phrase, password="", name="LANE"):
        self.challenge_key = hashlib.md5(pass_phrase).digest()
        self.sock = socket.create_connection((host, port), timeout=30)
        self.buffer = b""
        self.name = name
        self.counter = itertools.count(1)
        self.keys = {}       # trace -> request key, until the final reply came
        self.finals = {}     # trace -> final reply that arrived while waiting for another
        self.closing = []    # replies with an empty trace (002003, 002004)
        self.login(password)

    # -- framing (section 1) --
    def read_frame(self, deadline):
        while ETX.encode() not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no message from the gateway")
            self.sock.settimeout(min(left, 30))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise LaneError("the gateway closed the connection")
            self.buffer += chunk
        frame, _, self.buffer = self.buffer.partition(ETX.encode())
        text = frame.decode("latin-1")
        if len(text) < 4 or text[0] != FS or text[4] != STX:
            raise LaneError("not a frame: %r" % text[:20])
        return text[1], text[5:]

    def send_raw(self, text):
        self.sock.sendall(text.encode("latin-1") + ETX.encode())

    # -- login (section 2) --
    def login(self, password):
        _, greeting = self.read_frame(time.monotonic() + 30)
        if element(greeting, "QTMXReturnCode") != "000000":
            raise LaneError("greeting: " + (element(greeting, "TextResponse") or ""))
        text = element(greeting, "TextResponse")
        self.modulus, self.exponent, self.size = public_key(bytes.fromhex(between(text, DC1, DC2)))
        challenge = bytes.fromhex(between(text, RS, US))
        own = secrets.token_bytes(16)
        self.send_raw(self.name + RS + hexu(rc4(self.challenge_key, challenge)) + US +
                      DC1 + hexu(own) + DC2 + password)
        _, reply = self.read_frame(time.monotonic() + 30)
        code = element(reply, "QTMXReturnCode")
        if code != "002000":
            raise LaneError("login refused: %s %s" % (code, element(reply, "TextResponse")))
        answer = between(element(reply, "TextResponse"), RS, US)
        if answer != hexu(rc4(self.challenge_key, own)):
            raise LaneError("the gateway does not know the challenge key")

    # -- requests (sections 3, 4, 5) --
    def submit(self, tran_code, card=None, amount=None, auth=None, exp="1229", more=None):
        """Sends one request; returns its trace once acknowledged (or answered at once)."""
        trace = "%s #%04d" % (self.name, next(self.counter))
        if tran_code == "ServerVersion":
            items = [("TStream", "Admin"), ("MerchantID", "1"), ("TranCode", tran_code)]
        else:
            number = str(int(time.time() * 1000) % 10**9)
            items = [("TStream", "Transaction"), ("MerchantID", "1"), ("TerminalID", self.name),
                     ("TranType", "PrePaid"), ("TranCode", tran_code), ("InvoiceNo", number),
                     ("RefNo", number), ("AcctNo", card), ("ExpDate", exp)]
            if amount is not None:
                items.append(("Purchase", amount))
            if auth is not None:
                items.append(("AuthCode", auth))
        items += list(more or [])
        body = FS.join("%s=%s" % item for item in items).encode("latin-1")
        key = secrets.token_bytes(16)   # a fresh 128-bit key for every request
        blob = key_block(key, self.modulus, self.exponent, self.size)
        self.keys[trace] = key
        self.send_raw(trace + FS + "2" + STX + hexu(rc4(key, body)) + DC1 + hexu(blob) + DC2)
        return trace

    def cancel(self):
        """A cancel marker: withdraws this lane's requests still queued (section 6)."""
        self.send_raw("%s CANCEL%s" % (self.name, FS) + "A" + STX)

    def wait_final(self, trace, wait=FINAL_REPLY_WAIT, on_ack=None):
        """The final reply of one request, as a dict; acknowledgements pass by."""
        deadline = time.monotonic() + wait
        while trace not in self.finals:
            mode, body = self.read_frame(deadline)
            if mode == "2":
                self.take_encrypted(body)
                continue
            reply = self.parse(body)
            if reply["text"].startswith("Queued:") and reply["code"] == "000000":
                if on_ack:
                    on_ack(reply)
                continue
            if reply["trace"] == "":
                self.closing.append(reply)
                if reply["code"] in ("002003", "002004") and trace not in self.finals:
                    continue
            self.finals[reply["trace"]] = reply
            self.keys.pop(reply["trace"], None)
        return self.finals.pop(trace)

    def take_encrypted(self, body):
        """The right key is the one that gives `<?xml` (section 5)."""
        data = bytes.fromhex(body)
        for trace, key in list(self.keys.items()):
            text = rc4(key, data).decode("latin-1")
            if text.startswith('<?xml version="1.0"?>'):
                reply = self.parse(text)
                self.finals[reply["trace"]] = reply
                del self.keys[trace]
                return
        raise LaneError("an encrypted reply that no key of ours opens")

    @staticmethod
    def parse(document):
        reply = {"code": element(document, "QTMXReturnCode") or "",
                 "status": element(document, "CmdStatus") or "",
                 "text": element(document, "TextResponse") or "",
                 "trace": element(document, "UserTraceData") or ""}
        for tag in ("AuthCode", "Purchase", "Authorize", "Balance", "RefNo"):
            reply[tag] = element(document, tag) or ""
        reply["outcome"] = decide(reply)
        return reply

    def request(self, tran_code, *args, **kwargs):
        trace = self.submit(tran_code, *args, **kwargs)
        try:
            return self.wait_final(trace)
        except (LaneError, TimeoutError, OSError) as error:
            # Sent, and no final reply: the host may have applied it.
            return {"code": "", "status": "", "text": str(error), "trace": trace, "AuthCode": "",
                    "Purchase": "", "Authorize": "", "Balance": "", "RefNo": "",
                    "outcome": "unknown: check with the operator"}

    def close(self):
        self.sock.close()


def summary(tran_code, amount, reply):
    # Authorize is the amount that moved only when approved (section 5).
    moved = reply["Authorize"] if reply["outcome"] == "approved" else "0.00"
    return "%-13s %9s -> %-10s code %s %-9s %-20s authorized %s balance %s auth %s" % (
        tran_code, amount or "-", reply["outcome"], reply["code"] or "-", reply["status"] or "-",
        '"%s"' % reply["text"], moved or "-", reply["Balance"] or "-", reply["AuthCode"] or "-")


def demo(lane, card):
    """Every kind once on a fresh card, each with the reply the guide predicts."""
    steps = [("ServerVersion", None), ("Issue", "50.00"), ("Sale", "12.34"), ("Return", "2.00"),
             ("Reload", "10.00"), ("Balance", None), ("VoidReload", "10.00"), ("VoidReturn", "2.00"),
             ("VoidSale", "12.34"), ("Sale", "80.00"), ("NoNSFSale", "80.00"), ("VoidIssue", "50.00")]
    auth = {}
    for tran_code, amount in steps:
        voided = tran_code[4:] if tran_code.startswith("Void") else None
        reply = lane.request(tran_code, card, amount, auth=auth.get((voided, amount)) if voided else None)
        if reply["outcome"] == "approved":
            auth[(tran_code, amount)] = reply["AuthCode"]
        print(summary(tran_code, amount, reply), flush=True)
    # A card the host does not know: declined, and no Balance in the reply.
    print(summary("Balance", None, lane.request("Balance", card[:-4] + "0000")), flush=True)


def settle(lane, tran_code, card, amount, reply, auth):
    """What the lane does after a final reply, as the guide says (sections 6, 8)."""
    print(summary(tran_code, amount, reply), flush=True)
    outcome = reply["outcome"]
    if outcome == "approved":
        auth[(tran_code, card, amount)] = reply["AuthCode"]
    elif outcome.startswith("unknown") and card:
        # Never charge again blind, never void on a guess: look at the card.
        print(summary("Balance", None, lane.request("Balance", card)), flush=True)
    elif outcome == "try again" and reply["code"] == "004003":
        print(summary(tran_code, amount, lane.request(tran_code, card, amount)), flush=True)


def connect(args, password, attempts=1):
    """A logged-in lane; retries while a gateway restarts."""
    for attempt in range(attempts):
        try:
            return Lane(args.host, args.port, bytes.fromhex(args.pass_phrase_hex), password, args.name)
        except LaneError as error:
            if "login refused" in str(error):
                raise
            last = error
        except OSError as error:
            last = error
        time.sleep(0.5)
    raise last


def certify(args, script):
    """Follows the certification script of vornique-certify case by case."""
    lane, auth, in_flight = None, {}, []
    for case in script["cases"]:
        print("Case %d: %s" % (case["number"], case["title"]), flush=True)
        for step in case["steps"]:
            do = step["do"]
            kind, card, amount = step.get("kind"), step.get("card"), step.get("amount")
            voided = (kind[4:], card, amount) if kind and kind.startswith("Void") else None
            if do == "login":
                try:
                    candidate = connect(args, step["password"])
                except LaneError as error:
                    print("  login refused: %s" % error, flush=True)
                    continue
                if lane:
                    lane.close()
                lane = candidate
            elif do == "reconnect":
                # After the stop: the closing messages, then log in again.
                try:
                    lane.wait_final("never", wait=FINAL_REPLY_WAIT)
                except (LaneError, TimeoutError, OSError):
                    pass
                lane.close()
                lane = connect(args, script["password"], attempts=240)
            elif do == "request":
                reply = lane.request(kind, card, amount, auth=auth.get(voided) if voided else None)
                settle(lane, kind, card, amount, reply, auth)
            elif do == "submit":
                in_flight.append((kind, card, amount, lane.submit(kind, card, amount)))
            elif do == "cancel":
                lane.cancel()
            elif do == "wait_all":
                for kind, card, amount, trace in in_flight:
                    settle(lane, kind, card, amount, lane.wait_final(trace), auth)
                in_flight.clear()
    if lane:
        lane.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=9100)
    parser.add_argument("--pass-phrase-hex", default=os.environ.get("VORNIQUE_LANE_PASS_PHRASE_HEX", ""),
                        help="the 'hex:' line of vornique-setup lane-pass-phrase")
    parser.add_argument("--password", default="", help="the client/server password, when the site uses one")
    parser.add_argument("--name", default="LANE", help="the lane's name, start of every trace text")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("demo", help="every kind once on a fresh card").add_argument("--card")
    one = sub.add_parser("send", help="one request")
    one.add_argument("tran_code")
    one.add_argument("card", nargs="?")
    one.add_argument("amount", nargs="?")
    one.add_argument("--auth")
    sub.add_parser("certify", help="follow the script of vornique-certify").add_argument("script")
    args = parser.parse_args()
    if not args.pass_phrase_hex:
        parser.error("give --pass-phrase-hex (ask the gateway's operator)")

    if args.command == "certify":
        import json
        with open(args.script) as script:
            certify(args, json.load(script))
        return 0
    lane = Lane(args.host, args.port, bytes.fromhex(args.pass_phrase_hex), args.password, args.name)
    try:
        if args.command == "demo":
            demo(lane, args.card or "60064%011d" % secrets.randbelow(10**11))
        else:
            reply = lane.request(args.tran_code, args.card, args.amount, auth=args.auth)
            print(summary(args.tran_code, args.amount, reply))
            return 0 if reply["outcome"] == "approved" else 1
    finally:
        lane.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
