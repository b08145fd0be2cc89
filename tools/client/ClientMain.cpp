// vornique-client: a point-of-sale test client of the gateway.
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "client/CLoadRunner.h"
#include "client/CPosClient.h"
#include "transaction/TransactionKinds.h"

using namespace vornique::client;
using vornique::CTranKind;
using vornique::ETranStream;
using vornique::TranKinds;

namespace {

// The --tran help lists the kinds a client may ask for, from the gateway's
// own table; any other word is still sent as given, for the gateway to refuse.
std::string TranHelp() {
    // Lists only the client-askable kinds of the Transaction stream, comma-separated, in table
    // order.
    std::string words;
    for (const CTranKind& kind : TranKinds) {
        if (kind.Stream != ETranStream::Transaction || !kind.IsAskedForByClients()) continue;
        words += (words.empty() ? "" : ", ") + std::string(kind.Word);
    }
    return "transaction: " + words + " (any other word is sent as given)";
}

// These values become the process exit status, and the help text and the load footer describe
// them.
enum ExitStatus : int { ExitApproved = 0, ExitDeclined = 1, ExitError = 2, ExitNoConnection = 3 };

struct COptions {
    std::string Host = "127.0.0.1";
    int Port = 9100;
    std::string Password;
    double TimeoutSeconds = 60.0;
    int KeyBits = 128;
    bool ServerVersion = false;
    bool Cancel = false;
    bool Quiet = false;
    std::string Tran;
    // Merchant defaults to "1", so MerchantID is sent unless it is explicitly given as empty.
    std::string Acct, Exp, Track2, Amount, Invoice, Ref, Merchant = "1", Terminal, Operator, Memo, Auth, CVV;
    std::string Trace = "POS";
    std::vector<std::string> Items;
};

// Makes control characters visible by their names, for example byte 0x1C becomes "<FS>". CR, LF
// and TAB are kept as they are so documents keep their layout. Bytes 32 and above pass unchanged.
std::string Printable(const std::string& text) {
    static const char* names[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF",
                                    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 32 && c != '\r' && c != '\n' && c != '\t') {
            out += '<';
            out += names[u];
            out += '>';
        } else {
            out += c;
        }
    }
    return out;
}

// One line with status, code and quoted text, followed by only those of the listed transaction
// fields that are non-empty, and the product version when the reply carries one.
std::string Summary(const CReplyDocument& reply) {
    std::string line = reply.CmdStatus + "  code " + reply.ReturnCode + "  \"" + Printable(reply.TextResponse) + "\"";
    for (const char* name : {"AuthCode", "RefNo", "Purchase", "Authorize", "Balance"}) {
        const std::string value = reply.Tran(name);
        if (!value.empty()) line += std::string("  ") + name + " " + value;
    }
    if (reply.HasServerVersion) {
        const auto it = reply.ServerVersion.find("ProductVersion");
        if (it != reply.ServerVersion.end()) line += "  version " + it->second;
    }
    return line;
}

// Maps the reply's status to the exit status. Any status other than Approved, Success or Declined
// counts as an error.
int StatusOf(const CReplyDocument& reply) {
    if (reply.CmdStatus == "Approved" || reply.CmdStatus == "Success") return ExitApproved;
    if (reply.CmdStatus == "Declined") return ExitDeclined;
    return ExitError;
}

// Prints the whole decrypted document unless quiet, then the summary line in either case.
int Report(const COptions& options, const std::string& document, const CReplyDocument& reply) {
    if (!options.Quiet) std::cout << Printable(document);
    std::cout << Summary(reply) << std::endl;
    return StatusOf(reply);
}

// Empty option values are left out of the body. With neither --server-version nor --tran, only the
// free Key=Value items are sent.
std::vector<std::pair<std::string, std::string>> BodyItems(const COptions& o) {
    std::vector<std::pair<std::string, std::string>> items;
    const auto add = [&items](const char* key, const std::string& value) {
        if (!value.empty()) items.emplace_back(key, value);
    };
    // --server-version takes precedence over --tran, whose options are then ignored.
    if (o.ServerVersion) {
        items = {{"TStream", "Admin"}, {"TranCode", "ServerVersion"}};
        add("MerchantID", o.Merchant);
    } else if (!o.Tran.empty()) {
        // Seconds since the epoch, used as the default InvoiceNo and RefNo, so two requests in the
        // same second share them.
        const auto stamp = std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        items = {{"TStream", "Transaction"}, {"TranType", "PrePaid"}, {"TranCode", o.Tran}};
        add("MerchantID", o.Merchant);
        add("TerminalID", o.Terminal);
        add("OperatorID", o.Operator);
        add("Memo", o.Memo);
        add("InvoiceNo", o.Invoice.empty() ? stamp : o.Invoice);
        add("RefNo", o.Ref.empty() ? stamp : o.Ref);
        add("Track2", o.Track2);
        add("AcctNo", o.Acct);
        add("ExpDate", o.Exp);
        add("Purchase", o.Amount);
        add("AuthCode", o.Auth);
        add("CVVData", o.CVV);
    }
    // Free items come last, after the built-in ones, so an item repeating a key such as
    // Purchase=1.00 follows the earlier value. A word without '=' becomes a key with an empty
    // value.
    for (const std::string& item : o.Items) {
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos) {
            items.emplace_back(item, std::string());
        } else {
            items.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        }
    }
    return items;
}

// Settings of the load subcommand that are converted before they reach CLoadOptions: seconds to
// milliseconds, the amount to cents, the mix text to a parsed mix, and the flags to a progress
// mode.
struct CLoadCommand {
    CLoadOptions Options;
    std::string Mix = "Sale=100";
    double TimeoutSeconds = 60.0;
    double LingerSeconds = 0.0;
    std::string Amount;
    std::string Json;
    bool Quiet = false;
    bool NoBar = false;
};

CLI::App* AddLoadCommand(CLI::App& app, CLoadCommand& load) {
    CLoadOptions& o = load.Options;
    CLI::App* sub = app.add_subcommand(
        "load", "Load generator: N concurrent clients, each logged in once, send a mix of requests and report "
                "throughput, latency percentiles and outcomes.");
    sub->add_option("--host", o.Host, "gateway address")->capture_default_str();
    sub->add_option("--port", o.Port, "gateway port")->capture_default_str()->check(CLI::Range(1, 65535));
    sub->add_option("--password", o.Password, "client/server password, when the gateway asks for one");
    sub->add_option("-c,--clients", o.Clients, "concurrent clients (connections)")
        ->capture_default_str()
        ->check(CLI::Range(1, 10000));
    sub->add_option("-n,--requests", o.RequestsPerClient, "requests per client (ignored with --duration)")
        ->capture_default_str()
        ->check(CLI::Range(0, 100000000));
    sub->add_option("-d,--duration", o.DurationSeconds, "seconds to send for, instead of a count")
        ->check(CLI::NonNegativeNumber);
    sub->add_option("--rate", o.Rate, "requests per second of all clients together; 0: closed loop (each client "
                                      "sends its next request as soon as the last one is answered)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    sub->add_option("--mix", load.Mix,
                    "request kinds and weights: Sale, Balance, Issue, Reload, Return, NoNSFSale, VoidSale, Refused "
                    "(a Sale without account, refused on the spot), Cancel (a Sale followed by a cancel marker), "
                    "Leave (a Sale whose client closes the connection right after the acknowledgement and logs in "
                    "again), ServerVersion; e.g. Sale=70,Balance=10,Issue=5,Reload=5,NoNSFSale=5,VoidSale=3,Refused=1,Cancel=1")
        ->capture_default_str();
    sub->add_option("--timeout", load.TimeoutSeconds, "seconds to wait for the connection and for each reply")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    sub->add_option("--linger", load.LingerSeconds,
                    "after its last reply each client watches this many seconds for frames nobody asked for")
        ->check(CLI::NonNegativeNumber);
    sub->add_option("--card-prefix", o.CardPrefix,
                    "six digits that make this run's card numbers (default: from the time and process id)")
        ->check([](const std::string& v) {
            // Accepts 1 to 6 digits, for example "42" or "123456". An empty string validator
            // result means the value is valid.
            return v.size() >= 1 && v.size() <= 6 && v.find_first_not_of("0123456789") == std::string::npos
                       ? std::string()
                       : std::string("1 to 6 digits");
        });
    // A flag with a callback: giving --no-setup turns card issuing off, and leaving it out keeps
    // CLoadOptions' default.
    sub->add_flag("--no-setup", [&o](std::int64_t) { o.IssueCards = false; },
                  "log in only, issue no card of the client's own (with -n 0 and --linger: idle logged-in clients)");
    sub->add_option("--amount", load.Amount,
                    "one amount for every money-moving request, e.g. 1.00 (default: 0.01 to 9.99 at random)")
        ->check([](const std::string& v) {
            const auto dot = v.find('.');
            // Up to 7 characters of digits and at most one dot. A dot needs exactly two digits
            // after it and at least one before: "1.00" and "5" pass, while "1.5", ".50" and
            // "10000.00" fail.
            const bool ok = !v.empty() && v.size() <= 7 && v.find_first_not_of("0123456789.") == std::string::npos &&
                            (dot == std::string::npos || (v.size() - dot == 3 && v.find('.', dot + 1) == std::string::npos)) &&
                            dot != 0;
            return ok ? std::string() : std::string("an amount such as 1.00, at most 9999.99");
        });
    sub->add_option("--seed", o.Seed, "seed of the request mix and amounts")->capture_default_str();
    sub->add_option("--json", load.Json, "write the summary as JSON to this file");
    sub->add_option("--journal", o.JournalPath, "write one line per request to this file (format below)");
    sub->add_flag("-q,--quiet", load.Quiet, "no progress and no summary on the terminal");
    sub->add_flag("--no-bar", load.NoBar, "progress as plain lines even on a terminal");
    sub->footer(std::string(
                    "Each client first issues its own card (AcctNo 9<prefix><client:4>000, 500000.00), then sends its "
                    "requests one at a time: the acknowledgement, then the final reply. Money moves on that card "
                    "(amounts 0.01 to 9.99, or --amount); Issue opens further cards 9<prefix><client:4>001, 002, ... with 10.00; "
                    "VoidSale reverses the client's last approved Sale (amount and AuthCode).\n\n"
                    "Journal (--journal): a first line starting with \"#\" names the columns; then one line per "
                    "request, tab-separated, \"-\" for an empty field:\n  ") +
                CLoadRunner::JournalFormat() +
                "\n"
                "  client    client number, 0 to N-1\n"
                "  seq       the client's sending order: 0 is the Issue of its own card (again after a host fault), then 1, 2, ...\n"
                "  kind      the mix kind (Setup for the first Issue); tran: the TranCode sent\n"
                "  account   AcctNo sent; amount: Purchase sent\n"
                "  outcome   approved, declined, success, refused, timeout-1007, cancelled-1010, sendfail-4003,\n"
                "            short-4001, error, connection-error, no-final-reply, bad-reply, left-after-ack (Leave)\n"
                "  code      QTMXReturnCode of the reply that ended the request\n"
                "  auth, ref, balance   AuthCode, RefNo and Balance of the final reply when present\n"
                "  ack_ms, final_ms     milliseconds from sending to the acknowledgement and to the final reply\n"
                "A line is written when its request ends, so lines of different clients interleave.\n\n"
                "Exit status: 0 when every request got its one final reply and no connection failed; 2 when any "
                "request got no final reply, a reply was not the request's, a stray frame came, or a connection "
                "could not be opened or broke.");
    return sub;
}

int RunLoad(CLoadCommand& load) {
    std::string error;
    // The mix is parsed before anything connects, so a bad --mix ends with exit status 2 and no
    // traffic.
    if (!ParseLoadMix(load.Mix, load.Options.Mix, error)) {
        std::cerr << "--mix: " << error << std::endl;
        return ExitError;
    }
    // Seconds become whole milliseconds, truncated, so 0.0005 s gives 0 ms.
    load.Options.Timeout = Ms{static_cast<long long>(load.TimeoutSeconds * 1000.0)};
    load.Options.Linger = Ms{static_cast<long long>(load.LingerSeconds * 1000.0)};
    if (!load.Amount.empty()) {
        const auto dot = load.Amount.find('.');
        // The validated amount is split at the dot. "12.34" gives 12*100+34 = 1234 cents, and "5"
        // gives 500.
        const long long units = std::atoll(load.Amount.substr(0, dot).c_str());
        const long long cents = dot == std::string::npos ? 0 : std::atoll(load.Amount.substr(dot + 1).c_str());
        load.Options.AmountCents = static_cast<int>(units * 100 + cents);
        // "0.00" passes the option check but is refused here.
        if (load.Options.AmountCents <= 0) {
            std::cerr << "--amount: the amount must be above zero" << std::endl;
            return ExitError;
        }
    }
    // Quiet wins over --no-bar. Without either flag, Progress keeps CLoadOptions' default.
    if (load.Quiet) {
        load.Options.Progress = CLoadOptions::EProgress::None;
    } else if (load.NoBar) {
        load.Options.Progress = CLoadOptions::EProgress::Lines;
    }
    CLoadRunner runner(load.Options);
    const CLoadResult result = runner.Run();
    if (!load.Quiet) CLoadRunner::PrintSummary(result, std::cout);
    if (!load.Json.empty() && !CLoadRunner::WriteJson(result, load.Json, error)) {
        std::cerr << error << std::endl;
        return ExitError;
    }
    // The JSON file is written before the failure check, so a failed run still leaves its summary
    // there.
    if (result.Failed()) {
        if (load.Quiet) std::cerr << "load run failed: " << result.FirstProblem << std::endl;
        return ExitError;
    }
    return ExitApproved;
}

}  // namespace

// Runs either the load subcommand or a single request: open and log in, send one request or a
// cancel marker, read the reply, and for a queued request its final reply too.
int main(int argc, char** argv) {
    COptions o;
    CLI::App app{"Point-of-sale test client of the Vornique gateway: logs in, sends one request and prints the "
                 "decrypted reply.\nExit status: 0 approved or success, 1 declined, 2 error reply, 3 no connection "
                 "or login refused."};
    app.add_option("--host", o.Host, "gateway address")->capture_default_str();
    app.add_option("--port", o.Port, "gateway port")->capture_default_str()->check(CLI::Range(1, 65535));
    app.add_option("--password", o.Password, "client/server password, when the gateway asks for one");
    app.add_option("--timeout", o.TimeoutSeconds, "seconds to wait for the connection and for the final reply")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--key-bits", o.KeyBits,
                   "length of the request key in bits, 40 to 128 in steps of 8 (a 40-bit key is salted as the "
                   "gateway's import salts it)")
        ->capture_default_str()
        ->check([](const std::string& text) -> std::string {
            // The same range is checked again by SetRequestKeyBits below.
            const int bits = std::atoi(text.c_str());
            return bits >= 40 && bits <= 128 && bits % 8 == 0 ? "" : "40 to 128, a multiple of 8";
        });
    app.add_flag("--server-version", o.ServerVersion, "ask for the gateway's version (Admin ServerVersion)");
    app.add_option("--tran", o.Tran, TranHelp());
    app.add_option("--acct", o.Acct, "keyed card number (AcctNo)");
    app.add_option("--exp", o.Exp, "keyed expiry date MMYY (ExpDate)");
    app.add_option("--track2", o.Track2, "swiped track 2 data (Track2)");
    app.add_option("--amount", o.Amount, "amount with cents, e.g. 12.34 (Purchase)");
    app.add_option("--invoice", o.Invoice, "invoice number (InvoiceNo; default: the current time)");
    app.add_option("--ref", o.Ref, "reference number (RefNo; default: the current time)");
    app.add_option("--merchant", o.Merchant, "merchant id (MerchantID)")->capture_default_str();
    app.add_option("--terminal", o.Terminal, "terminal id (TerminalID)");
    app.add_option("--operator", o.Operator, "operator id (OperatorID)");
    app.add_option("--memo", o.Memo, "memo text (Memo)");
    app.add_option("--auth", o.Auth, "authorisation code of the transaction to void (AuthCode)");
    app.add_option("--cvv", o.CVV, "card verification data (CVVData)");
    app.add_option("--trace", o.Trace, "trace text, echoed in every reply (UserTraceData)")->capture_default_str();
    app.add_flag("--cancel", o.Cancel,
                 "send a cancel marker: withdraws this connection's queued requests (after the request, if one "
                 "is given)");
    app.add_flag("-q,--quiet", o.Quiet, "print only the summary line");
    app.add_option("items", o.Items, "further Key=Value items of the request body");
    app.footer("The protocol (framing, login, request keys, the keys and replies of every transaction, return "
               "codes) is described for lane software in docs/protocol.md.");
    CLoadCommand load;
    CLI::App* loadCommand = AddLoadCommand(app, load);
    // Returns from main on a parse error or after printing help.
    CLI11_PARSE(app, argc, argv);
    // With the load subcommand, the top-level request options are parsed but not used.
    if (loadCommand->parsed()) return RunLoad(load);

    const Ms timeout{static_cast<long long>(o.TimeoutSeconds * 1000.0)};
    const auto items = BodyItems(o);
    // An empty body is only allowed with --cancel, which then sends just the marker.
    if (items.empty() && !o.Cancel) {
        std::cerr << "Nothing to send: give --server-version, --tran, --cancel or Key=Value items (see --help)."
                  << std::endl;
        return ExitError;
    }

    CPosClient client;
    // Set before Open, so the first request key already has the chosen length.
    if (!client.Crypto().SetRequestKeyBits(o.KeyBits)) {
        std::cerr << "--key-bits: 40 to 128, a multiple of 8" << std::endl;
        return ExitError;
    }
    CReplyDocument loginReply;
    if (!client.Open(o.Host, o.Port, o.Password, timeout, &loginReply)) {
        // A refused login prints the server's text with control characters made visible. Every
        // other failure prints the client's own failure text.
        switch (client.Failure()) {
            case ClientFailure::LoginRefused:
                std::cerr << "Login failed: " << Printable(client.FailureText()) << std::endl;
                break;
            default:
                std::cerr << "Cannot reach the gateway: " << client.FailureText() << std::endl;
                break;
        }
        // Both a refused login and an unreachable gateway give exit status 3.
        return ExitNoConnection;
    }

    // Only reached with --cancel and no request: the marker gets no reply, so nothing is read.
    if (items.empty()) {
        if (!client.SendCancel(o.Trace)) {
            std::cerr << "Cannot send the cancel marker: " << client.FailureText() << std::endl;
            return ExitNoConnection;
        }
        std::cout << "Cancel marker sent (it answers nothing; it withdraws this connection's queued requests)."
                  << std::endl;
        return ExitApproved;
    }

    CRequestKey key;
    // The key filled here is the one that decrypts both the acknowledgement and the final reply.
    if (!client.SendRequest(o.Trace, BuildBody(items), key)) {
        std::cerr << "Cannot send the request: " << client.FailureText() << std::endl;
        return ExitNoConnection;
    }
    std::string document;
    CReplyDocument reply;
    if (!client.ReadReply(&key, document, reply, timeout)) {
        std::cerr << "No reply to the request: " << client.FailureText() << std::endl;
        return ExitError;
    }
    // A queued transaction is acknowledged first; its final reply follows.
    if (reply.ReturnCodeValue() == 0 && reply.CmdStatus == "Success" && reply.TextResponse.rfind("Queued:", 0) == 0) {
        // Reached only when the first reply is an acknowledgement with code 0, status Success and
        // a text starting with "Queued:"; any other first reply is reported as final.
        if (!o.Quiet) std::cout << "Acknowledged: " << reply.TextResponse << std::endl;
        // The cancel goes out only after a queued acknowledgement. A failure to send it is
        // reported, but the final reply is still awaited.
        if (o.Cancel && !client.SendCancel(o.Trace)) {
            std::cerr << "Cannot send the cancel marker: " << client.FailureText() << std::endl;
        }
        // The second wait gets the full timeout again, counted from now rather than from the
        // request.
        if (!client.ReadReply(&key, document, reply, timeout)) {
            if (client.Failure() == ClientFailure::Timeout) {
                std::cerr << "The request was queued, but no final reply came within " << o.TimeoutSeconds
                          << " s; the host may still process it." << std::endl;
            } else {
                std::cerr << "The request was queued, but its final reply did not arrive: " << client.FailureText()
                          << std::endl;
            }
            return ExitError;
        }
    }
    // The reported document is the last one read: the final reply for a queued request, otherwise
    // the only reply.
    return Report(o, document, reply);
}
