// Writes the seed corpora of the fuzz targets from real messages: request
// envelopes sealed with the client's crypto, login answers made with the
// challenge key, host answers from the simulated card host for host requests
// built by the gateway, parameter records, lanes files, key blobs.
//
//   vornique-fuzz-corpus <corpus directory>
//
// Each target's folder is emptied and written again. Host answers carry the
// simulated host's random authorisation codes, so those seeds differ from run
// to run; every other seed comes out the same.

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "config/CMerchantParamStore.h"
#include "crypto/CCryptoService.h"
#include "crypto/Hex.h"
#include "platform/ControlChars.h"
#include "transaction/CRequest.h"
#include "vede/sim/CLedger.h"
#include "vede/sim/CSimHost.h"

namespace vornique::fuzz {
namespace {

namespace fs = std::filesystem;

// Writes seeds into one folder per fuzz target under the corpus root. Begin must come before a
// target's Put calls, because Put writes into whichever target was named last.
class CCorpusWriter {
public:
    explicit CCorpusWriter(fs::path root) : m_root(std::move(root)) {}

    void Begin(const std::string& target) {
        m_target = target;
        const fs::path dir = m_root / target;
        std::error_code ec;
        // The error code stops a missing folder from throwing, so a first run and later runs both
        // start from an empty folder; create_directories then throws if the folder cannot be made.
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
    }

    void Put(const std::string& name, const std::string& bytes) {
        std::ofstream out(m_root / m_target / name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A failed open or write is reported and remembered, so main exits with 1 while still
        // writing the remaining seeds.
        if (!out) {
            std::fprintf(stderr, "cannot write %s/%s\n", m_target.c_str(), name.c_str());
            m_failed = true;
        }
        // Counted whether or not the write worked, so the total that main prints is the number of
        // seeds attempted.
        ++m_count;
    }

    bool Failed() const { return m_failed; }
    int Count() const { return m_count; }

private:
    fs::path m_root;
    std::string m_target;
    bool m_failed = false;
    int m_count = 0;
};

// "|" stands for FS.
std::string Items(std::string text) {
    for (char& c : text) {
        if (c == '|') c = FS;
    }
    return text;
}

// Values above 255 keep only their low eight bits through the char conversion.
std::string Byte(unsigned value) { return std::string(1, static_cast<char>(value)); }

// Holds the fields shared by every transaction seed; it ends with "|" so each body can append its
// own fields directly.
const std::string Head = "TStream=Transaction|MerchantID=M100200|TerminalID=LANE-04|OperatorID=OP17|TranType=PrePaid|"
                         "InvoiceNo=000123|RefNo=000123|";

struct CBody {
    const char* Name;
    std::string Text;
};

// Lists working transactions of each TranCode, then bodies meant to be refused, one with a
// negative amount and one with a NUL byte inside the text. The first entry, sale-keyed, is the
// Sale that later seeds reuse.
std::vector<CBody> Bodies() {
    return {
        {"sale-keyed", Items(Head + "TranCode=Sale|AcctNo=6000111122223333|ExpDate=1227|Purchase=12.34|Memo=Gift shop")},
        {"sale-swiped", Items(Head + "TranCode=Sale|Track2=6000111122223333=2512101000000|Purchase=5.00")},
        {"issue", Items(Head + "TranCode=Issue|AcctNo=6000111122223333|Purchase=50.00")},
        {"void-issue", Items(Head + "TranCode=VoidIssue|AcctNo=6000111122223333|Purchase=50.00|AuthCode=A1B2C3")},
        {"return", Items(Head + "TranCode=Return|AcctNo=6000111122223333|Purchase=1.99")},
        {"reload", Items(Head + "TranCode=Reload|AcctNo=6000111122223333|Purchase=20.00")},
        {"void-sale", Items(Head + "TranCode=VoidSale|AcctNo=6000111122223333|Purchase=12.34|AuthCode=A1B2C3")},
        {"void-return", Items(Head + "TranCode=VoidReturn|AcctNo=6000111122223333|Purchase=1.99|AuthCode=A1B2C3")},
        {"void-reload", Items(Head + "TranCode=VoidReload|AcctNo=6000111122223333|Purchase=20.00|AuthCode=A1B2C3")},
        {"balance", Items(Head + "TranCode=Balance|AcctNo=6000111122223333")},
        {"nonsf-sale", Items(Head + "TranCode=NoNSFSale|Track2=6000111122223333=2512|Purchase=100.00")},
        {"server-version", Items("TStream=Admin|MerchantID=M100200|TranCode=ServerVersion")},
        {"refused-no-tstream", Items("MerchantID=M100200|TranCode=Sale")},
        {"refused-credit", Items("TStream=Transaction|MerchantID=M1|TranType=Credit|InvoiceNo=1|RefNo=1|TranCode=Sale")},
        {"refused-amount", Items(Head + "TranCode=Sale|AcctNo=6000111122223333|Purchase=10.5")},
        {"refused-expiry", Items(Head + "TranCode=Sale|AcctNo=6000111122223333|ExpDate=12/25|Purchase=1.00")},
        {"refused-void-no-auth", Items(Head + "TranCode=VoidSale|AcctNo=6000111122223333|Purchase=1.00")},
        {"negative-amount", Items(Head + "TranCode=Sale|AcctNo=6000111122223333|Purchase=-5.00|CVVData=123")},
        {"zero-byte", Items(Head + "TranCode=Balance|AcctNo=6000111122223333") + std::string(1, '\0') + "Tail=1"},
    };
}

void RequestEnvelopes(CCorpusWriter& out) {
    const CServerCrypto& crypto = ServerCrypto();
    out.Begin("request_envelope");
    for (const CBody& body : Bodies()) {
        // Each body is sealed with the fixed request key and wrapped with the server's key block,
        // as a client sends it.
        out.Put(body.Name, Envelope("LANE-04", '2', SealWithRequestKey(body.Text), crypto.KeyBlockHex));
    }
    const std::string sale = SealWithRequestKey(Bodies()[0].Text);
    // The envelopes from here on are assembled by hand so their layout can break the usual order:
    // the key block ahead of STX, an odd-length key, no key, other mode characters, no FS at all
    // and a near-empty message.
    out.Put("key-before-stx", "LANE-04" + Byte(FS) + "2" + DC1 + crypto.KeyBlockHex + DC2 + STX + sale);
    out.Put("key-odd-length", Envelope("LANE-04", '2', sale, crypto.KeyBlockHex.substr(1)));
    out.Put("no-key-block", "LANE-04" + Byte(FS) + "2" + STX + sale);
    out.Put("cancel-marker", "LANE-04" + Byte(FS) + "A" + STX);
    out.Put("clear-text", "LANE-04" + Byte(FS) + "0" + STX + "x");
    out.Put("old-client", "LANE-04" + Byte(FS) + "1" + STX + "x");
    out.Put("weak", "LANE-04" + Byte(FS) + "E" + STX + "x");
    out.Put("unknown-mode", "LANE-04" + Byte(FS) + "Z" + STX + "x");
    out.Put("no-fs", "LANE-04 hello");
    out.Put("short", "T" + Byte(FS) + "2" + STX);
}

void RequestBodies(CCorpusWriter& out) {
    out.Begin("request_body");
    // Each seed is one leading byte and a clear body; the plain bodies take 0 and the Sale
    // variants below take 1 to 4.
    for (const CBody& body : Bodies()) out.Put(body.Name, Byte(0) + body.Text);
    out.Put("sale-traced", Byte(4) + Bodies()[0].Text);
    out.Put("sale-key-before-stx", Byte(1) + Bodies()[0].Text);
    out.Put("sale-no-key", Byte(2) + Bodies()[0].Text);
    out.Put("sale-odd-key", Byte(3) + Bodies()[0].Text);
}

void LoginAnswers(CCorpusWriter& out) {
    const CLoginBlock& block = LoginBlock();
    // The login block's encrypted bytes become upper-case hexadecimal, placed between RS and US,
    // followed by the client's challenge between DC1 and DC2.
    const std::string answer = HexEncode(block.Encrypted, sizeof block.Encrypted);
    const std::string clientChallenge = "00112233445566778899AABBCCDDEEFF";
    const std::string login = RS + answer + US + DC1 + clientChallenge + DC2;
    const std::string password = "Secret12";
    out.Begin("login_answer");
    out.Put("accepted", Byte(0) + login);
    // The leading byte sets bit 0 and holds the password length shifted left by one, so a length
    // of 8 gives 17. The password follows it, then the login text, then the password to compare
    // against, which matches here and differs by one character in the next seed.
    out.Put("accepted-password", Byte(1 | (password.size() << 1)) + password + login + password);
    out.Put("wrong-password", Byte(1 | (password.size() << 1)) + password + login + "Secret13");
    // The remaining seeds move, drop or alter one part of the login text: the challenge before the
    // answer with noise between, no challenge, lower-case hexadecimal and no closing US.
    out.Put("challenge-first", Byte(0) + DC1 + clientChallenge + DC2 + "junk" + RS + answer + US);
    out.Put("no-client-challenge", Byte(0) + RS + answer + US);
    std::string lower = answer;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.Put("lower-case", Byte(0) + RS + lower + US + DC1 + clientChallenge + DC2);
    out.Put("no-us", Byte(0) + RS + answer);
}

// Host requests built by the gateway for accepted requests, answered by the
// simulated host from a ledger of its own.
void HostAnswers(CCorpusWriter& out) {
    out.Begin("host_answer");
    vede::CLedger ledger;
    std::string error;
    // Begin has already emptied the folder, so on failure this target ends up with no seeds while
    // the other targets are still written.
    if (!ledger.Open((ScratchDirectory() / "ledger.db").string(), error)) {
        std::fprintf(stderr, "ledger: %s\n", error.c_str());
        return;
    }
    // The simulated host always sees the same clock, so the time it reads adds nothing to the
    // run-to-run differences.
    const auto fixedTime = [] {
        std::tm t{};
        t.tm_year = 125;
        t.tm_mon = 5;
        t.tm_mday = 14;
        t.tm_hour = 10;
        t.tm_min = 30;
        return t;
    };
    vede::CSimHost host(ledger, fixedTime);
    const CServerCrypto& crypto = ServerCrypto();
    std::string carry = "000";
    int sequence = 0;
    // Opens the sealed body as intake does, gives it the next sequence number and builds the host
    // request with the current carry code. The seed it stores is the choice byte followed by the
    // host's answer. A request that cannot be built, or that gets no answer, yields an empty
    // string and no seed.
    const auto ask = [&](const char* name, std::uint8_t choices, const std::string& body) {
        CRequest request = CRequest::FromMessage(OpenMessage(
            Envelope("LANE-04", '2', SealWithRequestKey(body), crypto.KeyBlockHex), CCryptoService::Instance()));
        request.SequenceNo = ++sequence;
        if (!request.BuildHostRequest(CMerchantParamStore::Instance().GetParams(), carry)) {
            std::fprintf(stderr, "host request %s not built (code %d)\n", name, request.ReturnCode);
            return std::string();
        }
        const auto answer = host.Answer(request.HostRequest);
        if (!answer) return std::string();
        // In an answer longer than 18 characters, characters 15 to 17 become the carry code for
        // the next request; this is the same slice the host answer target expects from
        // HostAnswerCarryCode when the code is usable.
        if (answer->size() > 18) carry = answer->substr(15, 3);
        out.Put(name, Byte(choices) + *answer);
        return *answer;
    };
    // All the calls share the ledger, the sequence counter and the carry code, so their order
    // shapes every answer after the first.
    const std::string acct = "|AcctNo=7000222233334444|ExpDate=1227";
    (void)ask("issue-approved", 0, Items(Head + "TranCode=Issue" + acct + "|Purchase=50.00"));
    // FuzzHostAnswer reads the choice byte: bits 0-1 choose how the request is treated and bits
    // 2-3 choose the TranCode. So 8 is an accepted Balance, 4 is NoNSFSale and 12 is VoidSale,
    // while 1, 2 and 3 are the cancel marker, the refusal and the key block that does not open.
    const std::string sale = ask("sale-approved", 0, Items(Head + "TranCode=Sale" + acct + "|Purchase=12.34"));
    (void)ask("balance-approved", 8, Items(Head + "TranCode=Balance" + acct));
    (void)ask("nonsf-declined", 4, Items(Head + "TranCode=NoNSFSale" + acct + "|Purchase=100.00"));
    (void)ask("unknown-card", 0, Items(Head + "TranCode=Sale|AcctNo=7999000011112222|Purchase=1.00"));
    (void)ask("void-sale-approved", 12, Items(Head + "TranCode=VoidSale" + acct + "|Purchase=12.34|AuthCode=X"));
    (void)ask("sale-refused-reply", 2, Items(Head + "TranCode=Sale" + acct + "|Purchase=1.00"));
    (void)ask("sale-bad-key", 3, Items(Head + "TranCode=Sale" + acct + "|Purchase=1.00"));
    (void)ask("cancel-marker", 1, Items(Head + "TranCode=Sale" + acct + "|Purchase=1.00"));
    out.Put("short-answer", Byte(0) + vede::BuildShortAnswer("000007"));
    // Needs the approved Sale's answer, so it is skipped when that request produced none.
    if (!sale.empty()) out.Put("unmatched-tag", Byte(0) + vede::WithUnmatchedTag(sale));
}

void ParamRecords(CCorpusWriter& out) {
    out.Begin("param_record");
    // The default parameter set written as text comes first, then records with ";" fields that
    // vary the field count, the contents and the line ending.
    out.Put("defaults", CMerchantParamSet().ToText());
    out.Put("site", "1;10;412345;77;5;Y;Secret12;N;Y;4;AB;01$02$03$04;");
    out.Put("bad-bin", "1;10;12345;5;1;Y;;N;Y;3;AB;L1,L2;");
    out.Put("version-2", "2;10;000000;0;0;N;;N;N;1;00;0;");
    out.Put("three-fields", "1;10;123456");
    out.Put("line-end", "1;10;412345;77;5;N;;N;N;4;AB;01$02;\r\n");
    out.Put("delimiter-in-password", "1;10;412345;77;5;Y;a;b;N;N;1;00;0;");
    out.Put("empty", "");
}

void LanesFiles(CCorpusWriter& out) {
    out.Begin("lanes_file");
    // Each seed is the length of the id list as one byte, then the id list, then the file text.
    const auto lanes = [](const std::string& ids, const std::string& file) { return Byte(ids.size()) + ids + file; };
    const std::string fsText(1, FS);
    // Each line is an id, FS and a name. The seeds below add a blank line, a line without FS, a
    // repeated id, an empty id between separators, a long id and no ids at all.
    out.Put("two-lanes", lanes("01$02$", "01" + fsText + "Front desk\r\n02" + fsText + "Drive-through\r\n"));
    out.Put("blank-line", lanes("01$02", "01" + fsText + "Front\r\n\r\n02" + fsText + "Back\r\n"));
    out.Put("no-separator", lanes("0", "01 Front\r\n0" + fsText + "\r\n"));
    out.Put("duplicate", lanes("7", "7" + fsText + "old\n7" + fsText + "new\n8" + fsText + "gone lane\n"));
    out.Put("bad-ids", lanes("01$$02", "01" + fsText + "x\r\n"));
    out.Put("long-id", lanes("123456789", "123456789" + fsText + "nine\r\n"));
    out.Put("no-ids", lanes("", ""));
}

void HexTexts(CCorpusWriter& out) {
    out.Begin("hex");
    out.Put("upper", "00FF10A0DEADBEEF");
    out.Put("lower", "0a1bcdef");
    out.Put("odd", "ABC");
    // Holds bytes outside the hexadecimal characters, including NUL and bytes with the high bit
    // set; the explicit length keeps the leading NUL from ending the string.
    out.Put("bytes", std::string("\x00\x01\x7F\x80\xFF", 5));
}

void KeyBlobs(CCorpusWriter& out) {
    const CServerCrypto& crypto = ServerCrypto();
    // Copies the server's public key blob, simple blob and request key into strings for the seeds
    // below.
    const std::string publicBlob(crypto.PublicKeyBlob.begin(), crypto.PublicKeyBlob.end());
    const std::string simpleBlob(crypto.SimpleBlob.begin(), crypto.SimpleBlob.end());
    const std::string key(crypto.RequestKey.begin(), crypto.RequestKey.end());
    out.Begin("key_blob");
    // Each seed is one leading byte from 0 to 4 followed by a blob; shortened and zero-filled
    // copies follow the full ones.
    out.Put("public", Byte(0) + publicBlob);
    out.Put("simple", Byte(1) + simpleBlob);
    out.Put("simple-short", Byte(1) + simpleBlob.substr(0, 40));
    out.Put("wrap-16", Byte(2) + key);
    out.Put("wrap-5", Byte(2) + key.substr(0, 5));
    out.Put("mask-simple", Byte(3) + std::string(16, '\0'));
    out.Put("mask-public", Byte(4) + std::string(20, '\0'));
}

}  // namespace
}  // namespace vornique::fuzz

int main(int argc, char** argv) {
    using namespace vornique::fuzz;
    // Returns 2 for wrong usage, and 1 when the crypto service is not ready or any seed failed to
    // write.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    // Checked before any folder is emptied, so a failed start leaves an earlier corpus untouched.
    if (!ServerCrypto().Ready) {
        std::fprintf(stderr, "the crypto service did not start\n");
        return 1;
    }
    CCorpusWriter out{std::filesystem::path(argv[1])};
    RequestEnvelopes(out);
    RequestBodies(out);
    LoginAnswers(out);
    HostAnswers(out);
    ParamRecords(out);
    LanesFiles(out);
    HexTexts(out);
    KeyBlobs(out);
    std::printf("%d seeds written under %s\n", out.Count(), argv[1]);
    return out.Failed() ? 1 : 0;
}
