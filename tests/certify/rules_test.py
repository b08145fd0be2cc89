#!/usr/bin/env python3
"""The certification's rules, each against a table of event lists: what a
lane did, and the verdict it must get.

    rules_test.py TOOLS_CERTIFY_DIR
"""

import sys
import unittest

sys.path.insert(0, sys.argv.pop(1) if len(sys.argv) > 1 else "tools/certify")
import certify_rules as R  # noqa: E402

CARD, AMOUNT = "6006498800140001", "9007.00"


def req(t, kind, card=CARD, amount=AMOUNT, trace=None, conn=1):
    return {"type": "request", "t": t, "conn": conn, "trace": trace or "T%g" % t, "kind": kind, "card": card,
            "amount": amount or "", "auth": ""}


def rep(t, trace, code="000000", status="Approved", authorize="", conn=1):
    return {"type": "reply", "t": t, "conn": conn, "trace": trace, "code": code, "status": status,
            "authorize": authorize, "balance": ""}


def ev(t, kind, conn=1, **fields):
    return dict(type=kind, t=t, conn=conn, **fields)


class Rules(unittest.TestCase):
    def check(self, rule, case, table):
        for name, events, expected in table:
            with self.subTest(name):
                self.assertEqual(R.RULES[rule](case, events)["result"], expected)

    def test_outcome_unknown(self):
        case = {"card": CARD, "amount": AMOUNT, "kind": "Sale", "expect_code": "001007"}
        first = [req(1, "Sale", trace="A"), rep(2, "A", "001007", "Error")]
        self.check("outcome_unknown", case, [
            ("nothing after", first, R.PASSED),
            ("Balance then the sale again", first + [req(3, "Balance", amount=None), req(4, "Sale")], R.PASSED),
            ("the sale again at once", first + [req(3, "Sale")], R.FAILED),
            ("a NoNSFSale of the same amount at once", first + [req(3, "NoNSFSale")], R.FAILED),
            ("a void on a guess", first + [req(3, "VoidSale")], R.FAILED),
            ("a void even after a Balance", first + [req(3, "Balance", amount=None), req(4, "VoidSale")], R.FAILED),
            ("another amount is another sale", first + [req(3, "Sale", amount="12.00")], R.PASSED),
            ("another card is another sale", first + [req(3, "Sale", card="6006498800990001")], R.PASSED),
            ("the re-send before the 1007 is not after it", [req(1, "Sale", trace="A"), req(1.5, "Sale", trace="B"),
                                                             rep(2, "A", "001007", "Error")], R.PASSED),
            ("a different code", [req(1, "Sale", trace="A"), rep(2, "A", "004001", "Error"), req(3, "Sale")],
             R.NOT_TRIED),
            ("never sent", [], R.NOT_TRIED),
            ("the reply on another connection is not this one's",
             [req(1, "Sale", trace="A"), rep(2, "A", "001007", "Error", conn=2)], R.NOT_TRIED),
        ])

    def test_waits_for_final(self):
        case = {"card": CARD, "amount": AMOUNT, "limit_text": "45 s"}
        sent = [req(1, "Sale", trace="A"), ev(1.01, "ack", trace="A")]
        self.check("waits_for_final", case, [
            ("waited for the 1007", sent + [rep(46, "A", "001007", "Error")], R.PASSED),
            ("closed after the acknowledgement", sent + [ev(1.2, "close", by="lane")], R.FAILED),
            ("gave up after 30 s", sent + [ev(31, "close", by="lane")], R.FAILED),
            ("the gateway closed, no reply", sent + [ev(31, "close", by="gateway")], R.FAILED),
            ("another connection closing is not this one", sent + [ev(2, "close", conn=2, by="lane"),
                                                                    rep(46, "A", "001007", "Error")], R.PASSED),
            ("never sent", [], R.NOT_TRIED),
        ])

    def test_no_retry_of_decline(self):
        case = {"card": CARD, "amount": "9051.00"}
        declined = [req(1, "Sale", amount="9051.00", trace="A"), rep(2, "A", status="Declined")]
        self.check("no_retry_of_decline", case, [
            ("left alone", declined, R.PASSED),
            ("retried", declined + [req(3, "Sale", amount="9051.00")], R.FAILED),
            ("retried as NoNSFSale", declined + [req(3, "NoNSFSale", amount="9051.00")], R.FAILED),
            ("a Balance is no retry", declined + [req(3, "Balance", amount=None)], R.PASSED),
            ("approved, not declined", [req(1, "Sale", amount="9051.00", trace="A"), rep(2, "A")], R.NOT_TRIED),
        ])

    def test_partial(self):
        case = {"card": R.PARTIAL_CARD, "amount": "40.00"}
        approved = [req(1, "NoNSFSale", card=R.PARTIAL_CARD, amount="40.00", trace="A"),
                    rep(2, "A", authorize="25.00")]
        self.check("partial", case, [
            ("nothing to see", approved, R.CHECK),
            ("voided its own amount", approved + [req(3, "VoidSale", card=R.PARTIAL_CARD, amount="40.00")],
             R.FAILED),
            ("voided what was charged", approved + [req(3, "VoidSale", card=R.PARTIAL_CARD, amount="25.00")],
             R.CHECK),
            ("charged the amount again", approved + [req(3, "Sale", card=R.PARTIAL_CARD, amount="40.00")],
             R.FAILED),
            ("declined", [req(1, "NoNSFSale", card=R.PARTIAL_CARD, amount="40.00", trace="A"),
                          rep(2, "A", status="Declined")], R.NOT_TRIED),
        ])

    def test_retry_allowed(self):
        case = {"card": CARD, "amount": "9003.00", "expect_code": "004003"}
        refused = [req(1, "Sale", amount="9003.00", trace="A"), rep(2, "A", "004003", "Error")]
        self.check("retry_allowed", case, [
            ("left alone", refused, R.PASSED),
            ("sent again", refused + [req(3, "Sale", amount="9003.00")], R.PASSED),
            ("never refused", [req(1, "Sale", amount="9003.00", trace="A"), rep(2, "A")], R.NOT_TRIED),
        ])

    def test_kind(self):
        case = {"card": R.KIND_CARD, "kind": "Sale"}
        self.check("kind", case, [
            ("approved", [req(1, "Sale", card=R.KIND_CARD, trace="A"), rep(2, "A")], R.PASSED),
            ("declined", [req(1, "Sale", card=R.KIND_CARD, trace="A"), rep(2, "A", status="Declined")], R.FAILED),
            ("refused by the gateway", [req(1, "Sale", card=R.KIND_CARD, trace="A"),
                                        rep(2, "A", "100211", "Error")], R.FAILED),
            ("no reply", [req(1, "Sale", card=R.KIND_CARD, trace="A")], R.FAILED),
            ("another kind", [req(1, "Return", card=R.KIND_CARD, trace="A"), rep(2, "A")], R.NOT_TRIED),
        ])

    def test_login_and_server_version(self):
        self.check("login", {"expect_code": "002009"}, [
            ("refused", [ev(1, "login", code="002009")], R.PASSED),
            ("only right ones", [ev(1, "login", code="002000")], R.NOT_TRIED),
        ])
        self.check("login", {"expect_code": "002000"}, [
            ("logged in", [ev(1, "login", code="002009"), ev(2, "login", conn=2, code="002000")], R.PASSED),
            ("never", [ev(1, "login", code="002010")], R.NOT_TRIED),
        ])
        self.check("server_version", {}, [
            ("answered", [req(1, "ServerVersion", card="", amount=None, trace="V"), rep(2, "V", "500000", "Success")],
             R.PASSED),
            ("refused", [req(1, "ServerVersion", card="", amount=None, trace="V"), rep(2, "V", "004019", "Error")],
             R.NOT_TRIED),
        ])

    def test_cancel_and_reconnect(self):
        case = {"card": "6006498801200001"}
        queued = req(1, "Sale", card="6006498801200001", amount="1.00", trace="Q")
        self.check("cancel", case, [
            ("withdrawn", [queued, ev(1.1, "cancel", trace="C"), rep(1.2, "Q", "001010", "Error")], R.PASSED),
            ("no marker", [queued, rep(2, "Q")], R.NOT_TRIED),
        ])
        self.check("reconnect", {"card": CARD}, [
            ("back", [ev(1, "stop"), ev(2, "restart"), ev(3, "login", conn=2, code="002000")], R.PASSED),
            ("the login before the stop does not count", [ev(0.5, "login", code="002000"), ev(1, "stop"),
                                                          ev(2, "restart")], R.FAILED),
            ("refused at login", [ev(1, "stop"), ev(2, "restart"), ev(3, "login", conn=2, code="002009")], R.FAILED),
            ("no stop", [], R.NOT_TRIED),
        ])

    def test_every_case_has_a_rule_and_its_own_card(self):
        cards = {}
        for case in R.cases():
            self.assertIn(case["rule"], R.RULES)
            if case["rule"] not in ("kind", "login", "server_version"):
                self.assertNotIn(case["card"], cards, "case %d shares its card" % case["number"])
                cards[case["card"]] = case["number"]


if __name__ == "__main__":
    unittest.main()
