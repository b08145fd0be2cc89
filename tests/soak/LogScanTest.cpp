// The card data scanner that runs over the traffic logs after the soak and
// the crash tests: it must pass what the server writes and catch every kind
// of card data left in clear.

#include <fstream>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "client/CClientHandler.h"
#include "soak/SoakSupport.h"

namespace vornique::soak {
namespace {

// One of the two accounts Secrets lists, so it is looked for; its last four digits match the
// masked forms that the tests treat as clean.
const std::string Account = "6011000000001234";
const std::string Password = "Pw7secret";

// Only the listed accounts and passwords are looked for, which is why 6011000000005555 gives no
// finding in FindsFullAccountNumbersAnywhere.
CLogSecrets Secrets() {
    CLogSecrets secrets;
    secrets.Accounts = {Account, "6011000000009999"};
    secrets.Passwords = {Password};
    return secrets;
}

// Each call gets a fresh CLogScan, so findings and counts never carry from one check into the
// next.
CLogScan Scan(const std::string& text) {
    CLogScan scan;
    ScanLogText("test.log", text, Secrets(), scan);
    return scan;
}

// Keeps the kinds in finding order, so an expected one-element vector also proves there was
// exactly one finding.
std::vector<std::string> Kinds(const CLogScan& scan) {
    std::vector<std::string> kinds;
    for (const auto& f : scan.Findings) kinds.push_back(f.Kind);
    return kinds;
}

// Turns each '|' into the field separator 0x1C so bodies stay readable in the tests; for example
// "A=1|B=2" becomes "A=1\x1cB=2".
std::string Body(const std::string& items) {
    std::string text = items;
    for (char& c : text) {
        if (c == '|') c = '\x1c';
    }
    return text;
}

std::string RequestLine(const std::string& body) { return "[14:33:46]Request ->[" + body + "] from 127.0.0.1:0008\r\n"; }

TEST(LogScan, PassesWhatTheServerWrites) {
    const std::string keyed = Body("TStream=Transaction|TranCode=Sale|AcctNo=" + Account +
                                   "|ExpDate=1225|Purchase=5.00|CVVData=123");
    const std::string swiped = Body("TStream=Transaction|TranCode=Sale|Track2=;" + Account +
                                    "=25121010000012345?|Purchase=5.00|CVVData=987");
    // Both bodies pass through MaskRequestText as the server's log would hold them, and the two
    // RequestLine calls are what RequestLines must count as 2.
    std::string log = RequestLine(MaskRequestText(keyed)) + "----------\r\n" + RequestLine(MaskRequestText(swiped)) +
                      "----------\r\n"
                      "[14:33:46]Response Built [<?xml version=\"1.0\"?>\r\n"
                      "\t\t<AcctNo>XXXXXXXXXXXX1234</AcctNo>\r\n\t\t<ExpDate>XXXX</ExpDate>\r\n"
                      "] for 127.0.0.1:0008\r\n----------\r\n"
                      "[14:33:46]RESPONSE from VEDE ->AA026121214334600100000001\x1c" "APPROVED\x1c" "000001\x1c"
                      "5000\x1c" "7AN7VU\r\n----------\r\n"
                      "No.5 ZELT CLIENT/SERVER PASSWORD.AN2.0.12.********\r\n";
    const CLogScan scan = Scan(log);
    EXPECT_TRUE(scan.Clean()) << DescribeFindings(scan);
    EXPECT_EQ(scan.RequestLines, 2u);
}

TEST(LogScan, FindsFullAccountNumbersAnywhere) {
    EXPECT_EQ(Kinds(Scan("plain " + Account + " text\r\n")), std::vector<std::string>{"account"});
    // Run together with other digits, as in a host text.
    EXPECT_EQ(Kinds(Scan("AA0261212" + Account + "99\r\n")), std::vector<std::string>{"account"});
    // An account that is not one of the run's is no finding.
    EXPECT_TRUE(Scan("6011000000005555\r\n").Clean());
    // Masked forms are no finding.
    EXPECT_TRUE(Scan("XXXXXXXXXXXX1234 6011XXXXXXXXXXXX\r\n").Clean());
}

TEST(LogScan, FindsTrackDataAfterItsFirstFourCharacters) {
    EXPECT_TRUE(Scan(RequestLine(Body("Track2=;601XXXXXXXXXXXXX=XXXXXXXX|Purchase=1.00"))).Clean());
    // The digits after '=' stand in clear past the first four characters, so this line gives
    // exactly one "track2" finding.
    const auto kinds = Kinds(Scan(RequestLine(Body("Track2=;6011X=25121010|Purchase=1.00"))));
    EXPECT_EQ(kinds, std::vector<std::string>{"track2"});
}

TEST(LogScan, FindsExpiryAndCardVerificationDataInClear) {
    EXPECT_EQ(Kinds(Scan(RequestLine(Body("AcctNo=6011XXXXXXXXXXXX|ExpDate=1225")))),
              std::vector<std::string>{"expiry"});
    // Expiry is caught outside request lines too, here in an XML element line.
    EXPECT_EQ(Kinds(Scan("\t\t<ExpDate>1225</ExpDate>\r\n")), std::vector<std::string>{"expiry"});
    EXPECT_EQ(Kinds(Scan(RequestLine(Body("AcctNo=6011XXXXXXXXXXXX|CVVData=123")))), std::vector<std::string>{"cvv"});
    EXPECT_TRUE(Scan(RequestLine(Body("AcctNo=6011XXXXXXXXXXXX|ExpDate=XXXX|CVVData=XXX"))).Clean());
}

TEST(LogScan, FindsThePassword) {
    EXPECT_EQ(Kinds(Scan("login answer ..." + Password + "\r\n")), std::vector<std::string>{"password"});
    // Short passwords would match ordinary text; they are not looked for.
    CLogSecrets secrets;
    secrets.Passwords = {"pw"};
    CLogScan scan;
    // "pw" is too short to be looked for, so the text stays clean even though it holds the
    // password twice.
    ScanLogText("x", "pw pw\r\n", secrets, scan);
    EXPECT_TRUE(scan.Clean());
}

TEST(LogScan, ReportsWhereButNeverTheSecret) {
    const CLogScan scan = Scan("line one\r\nabc " + Account + "\r\n");
    ASSERT_EQ(scan.Findings.size(), 1u);
    // Line and column are one-based: the account follows "abc " on the second line, so it begins
    // at column 5.
    EXPECT_EQ(scan.Findings[0].Line, 2u);
    EXPECT_EQ(scan.Findings[0].Column, 5u);
    // The description of a finding must not contain the account it reports.
    EXPECT_EQ(DescribeFindings(scan).find(Account), std::string::npos);
}

class LogScanDirectory : public test::InTempDir {};

TEST_F(LogScanDirectory, ReadsEveryFile) {
    std::filesystem::create_directories("VELTRAX_LOGS");
    {
        std::ofstream("VELTRAX_LOGS/Vornique12072026.log") << "clean\r\n";
        std::ofstream("VELTRAX_LOGS/Vornique12072026_ALT.log") << "CVVData=123\r\n";
    }
    const CLogScan scan = ScanLogDirectory("VELTRAX_LOGS", Secrets());
    // Files counts the clean file too, so reading every file is checked apart from finding the one
    // with CVV data.
    EXPECT_EQ(scan.Files, 2u);
    ASSERT_EQ(scan.Findings.size(), 1u);
    // A finding names its file without the directory part.
    EXPECT_EQ(scan.Findings[0].File, "Vornique12072026_ALT.log");
}

}  // namespace
}  // namespace vornique::soak
