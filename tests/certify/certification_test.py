#!/usr/bin/env python3
"""A whole certification run, unattended: the sample lane passes every case
(the NoNSFSale partial is left to the receipt), and the same lane with a
blind re-send after 001007 fails that case and no other.

    certification_test.py BIN_DIR SOURCE_DIR
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

LIMIT_MS = 1500


def certify(bin_dir, source, lane_script, work):
    report_dir = os.path.join(work, "report")
    command = [sys.executable, os.path.join(source, "tools", "certify", "vornique-certify"), "--port", "0",
               "--bin-dir", bin_dir, "--answer-limit-ms", str(LIMIT_MS), "--report-dir", report_dir,
               "--dir", os.path.join(work, "gateway"),
               "--lane-command", "%s %s --port {port} --pass-phrase-hex {phrase} certify {script}"
               % (sys.executable, lane_script)]
    run = subprocess.run(command, capture_output=True, text=True, timeout=900)
    print(run.stdout[-4000:], run.stderr[-2000:])
    with open(os.path.join(report_dir, "report.json")) as report:
        results = {case["number"]: (case["title"], case["result"]) for case in json.load(report)["cases"]}
    with open(os.path.join(report_dir, "report.html")) as page:
        rows = page.read().count("<tr style=")
    return run.returncode, results, rows


def main():
    bin_dir, source = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="vq-certification-")
    failures = []
    try:
        status, good, rows = certify(bin_dir, source, os.path.join(source, "examples", "lane.py"),
                                     os.path.join(work, "good"))
        if status != 0:
            failures.append("the sample lane was not certified (exit %d)" % status)
        if rows != len(good):
            failures.append("the HTML page has %d rows for %d cases" % (rows, len(good)))
        for number, (title, result) in good.items():
            expected = "check on the receipt" if title == "NoNSFSale partial" else "passed"
            if result != expected:
                failures.append("sample lane, case %d (%s): %s, expected %s" % (number, title, result, expected))

        status, blind, _ = certify(bin_dir, source, os.path.join(source, "tests", "certify", "blind_lane.py"),
                                   os.path.join(work, "blind"))
        if status == 0:
            failures.append("the blindly re-sending lane was certified")
        changed = {number: blind[number] for number in good if blind.get(number) != good[number]}
        titles = {title: result for title, result in changed.values()}
        if titles != {"after 1007": "failed"}:
            failures.append("the blind lane should fail exactly 'after 1007'; differences: %s" % changed)
    finally:
        if failures:
            print("kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
