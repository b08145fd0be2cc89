#!/usr/bin/env python3
"""The sandbox through a real gateway: each amount and card of docs/sandbox.md
sent by examples/lane.py, with what the lane gets and what the journal shows.

    sandbox_test.py BIN_DIR LANE_PY
"""

import os
import subprocess
import sys

from gateway import Gateway, pass_phrase_hex

sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[2])))
import lane  # noqa: E402  (the sample lane, imported from examples/)

CARD = "6006491111111111"
# The answer limit shortened as the sandbox allows; the late answer after it.
TIMINGS = "HostAnswerLimit=1500,HostClockResolution=10"
SANDBOX = "late=2500"

# kind, card, amount -> code, status, Authorize of the reply, Balance of the reply
CASES = [
    ("NoNSFSale", "6006490000002500", "40.00", "000000", "Approved", "25.00", "0.00"),
    ("Issue", CARD, "9500.00", "000000", "Approved", "9500.00", "9500.00"),
    ("Sale", CARD, "9007.00", "001007", "Error", "", ""),
    # The host applied the sale whose answer never came.
    ("Balance", CARD, None, "000000", "Approved", "0.00", "493.00"),
    ("Sale", CARD, "9003.00", "004003", "Error", "", ""),
    ("Reload", CARD, "9051.00", "000000", "Declined", "9051.00", "493.00"),
    ("Sale", CARD, "9001.00", "004001", "Error", "", ""),
    ("Balance", "6006490000009001", None, "004001", "Error", "", ""),
    ("Balance", "6006490000009003", None, "004003", "Error", "", ""),
    ("Balance", "6006490000009007", None, "001007", "Error", "", ""),
    ("Balance", "6006490000009015", None, "000000", "Declined", "0.00", "100.00"),
    ("Balance", "6006490000009002", None, "000000", "Approved", "0.00", "100.00"),
    # Another amount on a sandbox card is served as always.
    ("Sale", "6006490000010000", "12.34", "000000", "Approved", "12.34", "87.66"),
]


def main():
    bin_dir, lane_py = sys.argv[1], sys.argv[2]
    phrase = bytes.fromhex(pass_phrase_hex(bin_dir))
    gateway = Gateway(bin_dir, env={"VEDE_SANDBOX": SANDBOX, "VORNIQUE_TIMINGS": TIMINGS})
    failures = []
    try:
        client = lane.Lane("127.0.0.1", gateway.port, phrase)
        for kind, card, amount, code, status, authorize, balance in CASES:
            reply = client.request(kind, card, amount)
            got = (reply["code"], reply["status"], reply["Authorize"], reply["Balance"])
            print(kind, card, amount, "->", got)
            if got != (code, status, authorize, balance):
                failures.append("%s %s %s: got %s, expected %s" % (kind, card, amount, got,
                                                                   (code, status, authorize, balance)))
        client.close()
        journal = subprocess.run([os.path.join(bin_dir, "vornique-setup"), "-C", gateway.dir, "journal",
                                  "--in-doubt"], capture_output=True, text=True, timeout=30).stdout
        print(journal)
        # The sales whose answer never came or could not be read are in doubt.
        for amount, why in (("9007.00", "sent, never answered"), ("9001.00", "short answer from the host")):
            rows = [line for line in journal.splitlines() if " Sale " in line and amount in line]
            if len(rows) != 1 or why not in rows[0]:
                failures.append("journal: the %s Sale is not listed in doubt as '%s'" % (amount, why))
        status = gateway.stop()
        if status != 0:
            failures.append("the server ended with %d" % status)
    finally:
        gateway.close(not failures)
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
