// vornique-client: a point-of-sale test client of the gateway.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "client/CPosClient.h"

using namespace vornique::client;

namespace {

enum ExitStatus : int { ExitApproved = 0, ExitDeclined = 1, ExitError = 2, ExitNoConnection = 3 };

struct COptions {
    std::string Host = "127.0.0.1";
    int Port = 9100;
    std::string Password;
    double TimeoutSeconds = 60.0;
    bool ServerVersion = false;
    bool Cancel = false;
    bool Quiet = false;
    std::string Tran;
    std::string Acct, Exp, Track2, Amount, Invoice, Ref, Merchant = "1", Terminal, Operator, Memo, Auth, CVV;
    std::string Trace = "POS";
    std::vector<std::string> Items;
};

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

int StatusOf(const CReplyDocument& reply) {
    if (reply.CmdStatus == "Approved" || reply.CmdStatus == "Success") return ExitApproved;
    if (reply.CmdStatus == "Declined") return ExitDeclined;
    return ExitError;
}

int Report(const COptions& options, const std::string& document, const CReplyDocument& reply) {
    if (!options.Quiet) std::cout << Printable(document);
    std::cout << Summary(reply) << std::endl;
    return StatusOf(reply);
}

std::vector<std::pair<std::string, std::string>> BodyItems(const COptions& o) {
    std::vector<std::pair<std::string, std::string>> items;
    const auto add = [&items](const char* key, const std::string& value) {
        if (!value.empty()) items.emplace_back(key, value);
    };
    if (o.ServerVersion) {
        items = {{"TStream", "Admin"}, {"TranCode", "ServerVersion"}};
        add("MerchantID", o.Merchant);
    } else if (!o.Tran.empty()) {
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

}  // namespace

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
    app.add_flag("--server-version", o.ServerVersion, "ask for the gateway's version (Admin ServerVersion)");
    app.add_option("--tran", o.Tran, "transaction: Issue, VoidIssue, Sale, Return, Reload, VoidSale, VoidReturn, "
                                     "VoidReload, Balance, NoNSFSale");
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
    CLI11_PARSE(app, argc, argv);

    const Ms timeout{static_cast<long long>(o.TimeoutSeconds * 1000.0)};
    const auto items = BodyItems(o);
    if (items.empty() && !o.Cancel) {
        std::cerr << "Nothing to send: give --server-version, --tran, --cancel or Key=Value items (see --help)."
                  << std::endl;
        return ExitError;
    }

    CPosClient client;
    CReplyDocument loginReply;
    if (!client.Open(o.Host, o.Port, o.Password, timeout, &loginReply)) {
        switch (client.Failure()) {
            case ClientFailure::LoginRefused:
                std::cerr << "Login failed: " << Printable(client.FailureText()) << std::endl;
                break;
            default:
                std::cerr << "Cannot reach the gateway: " << client.FailureText() << std::endl;
                break;
        }
        return ExitNoConnection;
    }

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
        if (!o.Quiet) std::cout << "Acknowledged: " << reply.TextResponse << std::endl;
        if (o.Cancel && !client.SendCancel(o.Trace)) {
            std::cerr << "Cannot send the cancel marker: " << client.FailureText() << std::endl;
        }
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
    return Report(o, document, reply);
}
