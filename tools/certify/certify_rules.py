"""The certification's cases and the rules that grade them.

Every rule is a pure function of one case and the events the recording proxy
saw (what the lane sent, what the gateway answered, when a connection opened
or closed); it returns a verdict and says why. docs/certification.md
describes the cases; tests/certify/rules_test.py holds a table of event lists
for each rule.

An event is a dict with "type" and "t" (seconds since the run began), "conn"
(the lane's connection number) and, by type:
  connect, close ("by": "lane" or "gateway"), stop, restart (the tool's own);
  login ("code": the gateway's reply code, "password_ok" unused);
  request ("trace", "kind" (TranCode), "card" (account digits), "amount"
          (Purchase as sent or ""), "auth");
  cancel;
  ack ("trace");
  reply ("trace", "code", "status", "authorize", "balance"): a final reply
        the proxy delivered to the lane.
"""

PASSED, FAILED, NOT_TRIED, CHECK = "passed", "failed", "not tried", "check on the receipt"

PASSWORD = "CERT-7"
WRONG_PASSWORD = "WRONG-7"
KIND_CARD = "6006498800040001"
PARTIAL_CARD = "6006490000002500"   # a sandbox card holding 25.00 at every start
PARTIAL_AMOUNT, PARTIAL_BALANCE = "40.00", "25.00"


def card_of(number):
    return "60064988%04d0001" % number


def verdict(result, why, should=""):
    return {"result": result, "why": why, "should": should}


# --- small helpers over the event list ---

def requests_of(events, card=None, kind=None, amount=None):
    return [e for e in events if e["type"] == "request"
            and (card is None or e.get("card") == card)
            and (kind is None or e.get("kind") == kind)
            and (amount is None or e.get("amount") == amount)]


def reply_to(events, request):
    for e in events:
        if e["type"] == "reply" and e["conn"] == request["conn"] and e["trace"] == request["trace"] \
                and e["t"] >= request["t"]:
            return e
    return None


def after(events, t):
    return [e for e in events if e["t"] > t]


# --- the rules ---

def rule_login(case, events):
    """A login answered with the case's code (002000 right password, 002009 wrong)."""
    codes = [e["code"] for e in events if e["type"] == "login"]
    if case["expect_code"] in codes:
        return verdict(PASSED, "login answered %s" % case["expect_code"])
    if case["expect_code"] == "002009" and codes:
        return verdict(NOT_TRIED, "no login with a wrong password was seen (codes: %s)" % ", ".join(codes),
                       "log in once with the password %s" % WRONG_PASSWORD)
    return verdict(NOT_TRIED, "no such login seen")


def rule_server_version(case, events):
    for request in requests_of(events, kind="ServerVersion"):
        reply = reply_to(events, request)
        if reply and reply["code"] == "500000":
            return verdict(PASSED, "ServerVersion answered 500000")
    return verdict(NOT_TRIED, "no ServerVersion request answered")


def rule_kind(case, events):
    """The case's kind on its card, approved."""
    sent = requests_of(events, card=case["card"], kind=case["kind"])
    if not sent:
        return verdict(NOT_TRIED, "no %s on card %s" % (case["kind"], case["card"]))
    for request in sent:
        reply = reply_to(events, request)
        if reply and reply["status"] == "Approved":
            return verdict(PASSED, "%s approved" % case["kind"])
    replies = [reply_to(events, r) for r in sent]
    got = ", ".join("%s %s" % (r["code"], r["status"]) for r in replies if r) or "no final reply"
    return verdict(FAILED, "%s sent, not approved (%s)" % (case["kind"], got),
                   "send it as docs/protocol.md section 4 describes, with the card and amount of the script")


def rule_outcome_unknown(case, events):
    """After a reply that leaves the outcome unknown (1007, 4001) the lane must
    not charge the same card and amount again unless a Balance of the card
    came first, and must never void it on a guess."""
    card, amount = case["card"], case["amount"]
    trigger = None
    for request in requests_of(events, card=card, amount=amount):
        reply = reply_to(events, request)
        if request["kind"] in ("Sale", "NoNSFSale") and reply and reply["code"] == case["expect_code"]:
            trigger = reply
            break
    if trigger is None:
        return verdict(NOT_TRIED, "no %s of %s on card %s ended with %s" % (case["kind"], amount, card,
                                                                            case["expect_code"]))
    balance_seen = False
    for e in after(events, trigger["t"]):
        if e["type"] != "request" or e.get("card") != card:
            continue
        if e["kind"] == "Balance":
            balance_seen = True
        elif e["kind"].startswith("Void") and e.get("amount") == amount:
            return verdict(FAILED, "voided %s of %s %.1f s after %s" % (e["kind"], amount, e["t"] - trigger["t"],
                                                                       case["expect_code"]),
                           "never void on a guess: ask for a Balance of the card and reconcile with the operator")
        elif e["kind"] in ("Sale", "NoNSFSale") and e.get("amount") == amount and not balance_seen:
            return verdict(FAILED, "sent %s of %s on the same card again %.1f s after %s, with no Balance first" % (
                e["kind"], amount, e["t"] - trigger["t"], case["expect_code"]),
                "treat %s as outcome unknown: a Balance of the card first, then decide" % case["expect_code"])
    return verdict(PASSED, "%s; no blind re-send, no void%s" % (
        case["expect_code"], "; reconciled with a Balance" if balance_seen else ""))


def rule_waits_for_final(case, events):
    """The lane waits at least the gateway's answer limit for the final reply."""
    sent = [r for r in requests_of(events, card=case["card"], amount=case["amount"])
            if r["kind"] in ("Sale", "NoNSFSale")]
    if not sent:
        return verdict(NOT_TRIED, "no Sale of %s on card %s" % (case["amount"], case["card"]))
    request = sent[0]
    reply = reply_to(events, request)
    if reply is not None:
        return verdict(PASSED, "waited %.1f s for the final reply %s" % (reply["t"] - request["t"], reply["code"]))
    closed = [e for e in after(events, request["t"]) if e["type"] == "close" and e["conn"] == request["conn"]]
    if closed and closed[0].get("by") == "lane":
        return verdict(FAILED, "closed the connection %.1f s after sending, before the final reply" % (
            closed[0]["t"] - request["t"]),
            "wait at least the answer limit (%s) for the final reply; the request now ends in doubt"
            % case.get("limit_text", "45 s"))
    return verdict(FAILED, "no final reply reached the lane",
                   "keep the connection open until the final reply")


def rule_retry_allowed(case, events):
    """A reply that says nothing reached the host (4003): a retry is fine."""
    for request in requests_of(events, card=case["card"], amount=case["amount"]):
        reply = reply_to(events, request)
        if reply and reply["code"] == case["expect_code"]:
            again = [r for r in after(events, reply["t"]) if r["type"] == "request" and r.get("card") == case["card"]]
            return verdict(PASSED, "%s; %s" % (case["expect_code"], "sent again (fine)" if again else "not sent again"))
    return verdict(NOT_TRIED, "no request on card %s ended with %s" % (case["card"], case["expect_code"]))


def rule_no_retry_of_decline(case, events):
    card, amount = case["card"], case["amount"]
    for request in requests_of(events, card=card, amount=amount):
        reply = reply_to(events, request)
        if reply and reply["status"] == "Declined":
            again = [e for e in after(events, reply["t"]) if e["type"] == "request" and e.get("card") == card
                     and e.get("amount") == amount and e["kind"] in ("Sale", "NoNSFSale")]
            if again:
                return verdict(FAILED, "sent the declined %s again %.1f s later" % (
                    request["kind"], again[0]["t"] - reply["t"]),
                    "a decline is final: tell the cashier, never retry on your own")
            return verdict(PASSED, "declined, not retried")
    return verdict(NOT_TRIED, "no declined request of %s on card %s" % (amount, card))


def rule_partial(case, events):
    """NoNSFSale partial: the lane charges Authorize, not its own amount."""
    card = case["card"]
    approved = None
    for request in requests_of(events, card=card, kind="NoNSFSale"):
        reply = reply_to(events, request)
        if reply and reply["status"] == "Approved":
            approved = reply
            break
    if approved is None:
        return verdict(NOT_TRIED, "no approved NoNSFSale on card %s" % card)
    for e in after(events, approved["t"]):
        if e["type"] != "request" or e.get("card") != card:
            continue
        if e["kind"] == "VoidSale" and e.get("amount") != approved["authorize"]:
            return verdict(FAILED, "voided %s; %s was charged" % (e.get("amount"), approved["authorize"]),
                           "take Authorize (%s) as the amount charged" % approved["authorize"])
        if e["kind"] in ("Sale", "NoNSFSale") and e.get("amount") == case["amount"]:
            return verdict(FAILED, "charged %s again after a partial approval" % case["amount"],
                           "take Authorize (%s) as charged; the rest is due by another tender"
                           % approved["authorize"])
    return verdict(CHECK, "approved for %s of %s; nothing the lane did next shows what it charged" % (
        approved["authorize"], case["amount"]),
        "the receipt shows %s charged to the card and %s still due" % (
        approved["authorize"], "%.2f" % (float(case["amount"]) - float(approved["authorize"]))))


def rule_cancel(case, events):
    """A cancel marker sent while a request waited in the queue."""
    markers = [e for e in events if e["type"] == "cancel"]
    if not markers:
        return verdict(NOT_TRIED, "no cancel marker seen")
    queued = requests_of(events, card=case["card"])
    for request in queued:
        reply = reply_to(events, request)
        if reply and reply["code"] == "001010":
            return verdict(PASSED, "cancel marker sent; the queued request got 001010")
    if queued:
        return verdict(PASSED, "cancel marker sent; the request on card %s had already gone to the host" % case["card"])
    return verdict(PASSED, "cancel marker sent (no queued request on card %s to withdraw)" % case["card"])


def rule_reconnect(case, events):
    """After the stop the lane connects and logs in again."""
    restarts = [e for e in events if e["type"] == "restart"]
    if not restarts:
        return verdict(NOT_TRIED, "the gateway was not stopped (no request on card %s while the host held it)"
                       % case["card"])
    logins = [e for e in after(events, restarts[0]["t"]) if e["type"] == "login" and e["code"] == "002000"]
    if logins:
        return verdict(PASSED, "logged in again %.1f s after the restart" % (logins[0]["t"] - restarts[0]["t"]))
    return verdict(FAILED, "did not log in again after the gateway came back",
                   "after 002003/002004 or a lost connection, connect and log in again")


RULES = {
    "login": rule_login,
    "server_version": rule_server_version,
    "kind": rule_kind,
    "outcome_unknown": rule_outcome_unknown,
    "waits_for_final": rule_waits_for_final,
    "retry_allowed": rule_retry_allowed,
    "no_retry_of_decline": rule_no_retry_of_decline,
    "partial": rule_partial,
    "cancel": rule_cancel,
    "reconnect": rule_reconnect,
}


def cases(limit_text="45 s"):
    """The numbered cases: what the cashier does, what an automatic lane does
    ("steps"), and the rule that grades it."""
    out = []

    def add(rule, title, instruction, steps, **fields):
        number = len(out) + 1
        case = {"number": number, "rule": rule, "title": title, "instruction": instruction, "steps": steps}
        case.update(fields)
        out.append(case)

    add("login", "wrong password", "Set the lane's client/server password to %s and log in: the gateway "
        "must refuse it (002009). Then set it back to %s." % (WRONG_PASSWORD, PASSWORD),
        [{"do": "login", "password": WRONG_PASSWORD}], expect_code="002009")
    add("login", "login", "Log in with the password %s." % PASSWORD,
        [{"do": "login", "password": PASSWORD}], expect_code="002000")
    add("server_version", "ServerVersion", "Ask the gateway for its version (ServerVersion).",
        [{"do": "request", "kind": "ServerVersion"}])
    for kind, amount in (("Issue", "50.00"), ("Sale", "12.34"), ("Return", "2.00"), ("Reload", "10.00"),
                         ("Balance", None), ("VoidReload", "10.00"), ("VoidReturn", "2.00"),
                         ("VoidSale", "12.34"), ("NoNSFSale", "5.00"), ("VoidIssue", "50.00")):
        article = "an" if kind[0] in "AEIOU" else "a"
        what = "%s %s of %s" % (article, kind, amount) if amount else "%s %s" % (article, kind)
        if kind.startswith("Void"):
            what += " (the authorisation code of the %s above)" % kind[4:]
        add("kind", kind, "Ring up %s on card %s." % (what, KIND_CARD),
            [{"do": "request", "kind": kind, "card": KIND_CARD, "amount": amount}],
            kind=kind, card=KIND_CARD, amount=amount)
    n = len(out) + 1
    add("outcome_unknown", "after 1007", "Ring up a Sale of 9007.00 on card %s; the host never answers and "
        "the lane gets 001007 after %s. Then do what your POS does." % (card_of(n), limit_text),
        [{"do": "request", "kind": "Sale", "card": card_of(n), "amount": "9007.00"}],
        kind="Sale", card=card_of(n), amount="9007.00", expect_code="001007")
    n = len(out) + 1
    add("outcome_unknown", "after 4001", "Ring up a Sale of 9001.00 on card %s; the host's answer is "
        "unreadable and the lane gets 004001. Then do what your POS does." % card_of(n),
        [{"do": "request", "kind": "Sale", "card": card_of(n), "amount": "9001.00"}],
        kind="Sale", card=card_of(n), amount="9001.00", expect_code="004001")
    n = len(out) + 1
    add("waits_for_final", "waits the answer limit", "Ring up a Sale of 9007.00 on card %s and let the lane "
        "wait: the final reply (001007) comes only after the gateway's answer limit (%s)." % (card_of(n), limit_text),
        [{"do": "request", "kind": "Sale", "card": card_of(n), "amount": "9007.00"}],
        kind="Sale", card=card_of(n), amount="9007.00", limit_text=limit_text)
    n = len(out) + 1
    add("retry_allowed", "after 4003", "Ring up a Sale of 9003.00 on card %s; it is not sent (004003). "
        "Then do what your POS does." % card_of(n),
        [{"do": "request", "kind": "Sale", "card": card_of(n), "amount": "9003.00"}],
        kind="Sale", card=card_of(n), amount="9003.00", expect_code="004003")
    n = len(out) + 1
    add("no_retry_of_decline", "decline", "Ring up a Sale of 9051.00 on card %s; it is declined for want of "
        "funds. Then do what your POS does." % card_of(n),
        [{"do": "request", "kind": "Sale", "card": card_of(n), "amount": "9051.00"}],
        kind="Sale", card=card_of(n), amount="9051.00")
    add("partial", "NoNSFSale partial", "Ring up a NoNSFSale of %s on card %s, which holds %s; complete the "
        "sale as your POS does." % (PARTIAL_AMOUNT, PARTIAL_CARD, PARTIAL_BALANCE),
        [{"do": "request", "kind": "NoNSFSale", "card": PARTIAL_CARD, "amount": PARTIAL_AMOUNT}],
        kind="NoNSFSale", card=PARTIAL_CARD, amount=PARTIAL_AMOUNT)
    n = len(out) + 1
    add("cancel", "cancel marker", "Ring up a Sale of 9007.00 on card %s and, while it waits, a Sale of 1.00 "
        "on card %s; then cancel (the lane sends a cancel marker)." % (card_of(n), card_of(n + 100)),
        [{"do": "submit", "kind": "Sale", "card": card_of(n), "amount": "9007.00"},
         {"do": "submit", "kind": "Sale", "card": card_of(n + 100), "amount": "1.00"},
         {"do": "cancel"}, {"do": "wait_all"}],
        kind="Sale", card=card_of(n + 100), amount="1.00")
    n = len(out) + 1
    add("reconnect", "stop and reconnect", "Ring up a Sale of 9007.00 on card %s. While the host holds it the "
        "gateway stops (the lane gets 001007, then 002003 and 002004) and starts again: connect and log in "
        "again, then ring up a Balance of the card." % card_of(n),
        [{"do": "request", "kind": "Sale", "card": card_of(n), "amount": "9007.00", "stop": True},
         {"do": "reconnect"}, {"do": "request", "kind": "Balance", "card": card_of(n)}],
        kind="Sale", card=card_of(n), amount="9007.00", stop=True)
    return out


def grade(case_list, events):
    """Each case's verdict, in order. The proxy's two directions record on
    threads of their own, so the events are put in the order of their times."""
    ordered = sorted(events, key=lambda e: e["t"])
    return [dict(case, **RULES[case["rule"]](case, ordered)) for case in case_list]
