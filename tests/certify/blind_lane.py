#!/usr/bin/env python3
"""The sample lane with one fault: after 001007 it sends the same sale again
at once instead of asking for a Balance. The certification must fail it on
the case after 1007 and on nothing else."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
import lane  # noqa: E402

careful = lane.settle


def blind(client, tran_code, card, amount, reply, auth):
    if reply["code"] == "001007" and tran_code == "Sale":
        print(lane.summary(tran_code, amount, reply), flush=True)
        print(lane.summary(tran_code, amount, client.request(tran_code, card, amount)), flush=True)
        return
    careful(client, tran_code, card, amount, reply, auth)


lane.settle = blind
sys.exit(lane.main())
