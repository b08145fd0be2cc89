/*
 * Measures what the server pays at intake and at reply time for one gift-card Sale. A shared
 * Environment starts the crypto service inside a temporary working directory and seals one Sale
 * body as a client would. BM_OpenMessageSale times opening and validating that message, and
 * BM_ParseRequestSale times the clear-text parse alone. The two answer benchmarks time building
 * the answer document with and without encrypting it, so each pair shows the crypto cost apart
 * from the text work.
 */
#include <string>

#include <benchmark/benchmark.h>

#include "TestEnv.h"
#include "client/ClientCrypto.h"
#include "crypto/CCryptoService.h"
#include "platform/ControlChars.h"
#include "transaction/CRequest.h"
#include "transaction/ResponseDocuments.h"

namespace vornique {
namespace {

std::string SaleBody() {
    std::string body =
        "TStream=Transaction|MerchantID=M100200|TerminalID=LANE-04|OperatorID=OP17|TranType=PrePaid|"
        "InvoiceNo=000123|RefNo=000123|TranCode=Sale|AcctNo=6000111122223333|ExpDate=1227|Purchase=25.99|"
        "Memo=Gift shop";
    // The text is written with "|" so it stays readable; each one becomes the FS separator that
    // the parser splits fields on.
    for (char& c : body) {
        if (c == '|') c = FS;
    }
    return body;
}

// The server's crypto service in a working directory of its own, and one
// sealed Sale as a client sends it.
struct Environment {
    // Members are built in declaration order, so the directory exists and is current before the
    // client crypto is made and the service is started.
    test::TempDir Dir;
    test::ScopedChdir Cd{Dir.Path()};
    client::CClientCrypto Client;
    client::CRequestKey Key;
    std::string Message;
    bool Ready = false;

    // Ready stays false if the service does not start, the public key is refused or the message
    // cannot be built, and each benchmark that needs it then skips.
    Environment() {
        if (!CCryptoService::Instance().Start()) return;
        if (!Client.SetServerPublicKey(CCryptoService::Instance().PublicKeyField())) return;
        Ready = Client.BuildRequest("POS-1", SaleBody(), Key, Message);
    }
    // Runs before the members are destroyed, so the service stops while its working directory is
    // still current.
    ~Environment() { CCryptoService::Instance().Stop(); }
};

Environment& Env() {
    // Built on the first call, so only the benchmarks that ask for it pay for the start-up, and
    // they all share one sealed message.
    static Environment env;
    return env;
}

// A sealed Sale opened and validated, as intake takes it.
void BM_OpenMessageSale(benchmark::State& state) {
    Environment& env = Env();
    if (!env.Ready) {
        state.SkipWithError("crypto service did not start");
        return;
    }
    for (auto _ : state) {
        const CRequest request = CRequest::FromMessage(OpenMessage(env.Message, CCryptoService::Instance()));
        // A refused Sale would time only the refusal path, so the run is marked as an error
        // instead.
        if (request.Fields.TranCodeId != TranSale) {
            state.SkipWithError("sale refused");
            break;
        }
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(BM_OpenMessageSale);

void BM_ParseRequestSale(benchmark::State& state) {
    const std::string body = SaleBody();
    for (auto _ : state) {
        CRequest request;
        request.ParseRequest(body);
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(BM_ParseRequestSale);

// The host's answer is filled in by hand, which gives the answer document an approved Sale to
// describe without a host round trip.
CRequest ApprovedSale(const Environment& env) {
    CRequest request = CRequest::FromMessage(OpenMessage(env.Message, CCryptoService::Instance()));
    request.Answer.Approved = true;
    request.Answer.Captured = true;
    request.Answer.Text = "APPROVED";
    request.Answer.AuthCode = "A1B2C3";
    request.Answer.RefNo = "00004711";
    request.Answer.Balance = "7401";
    return request;
}

void BM_AnswerDocumentAndEncrypt(benchmark::State& state) {
    Environment& env = Env();
    if (!env.Ready) {
        state.SkipWithError("crypto service did not start");
        return;
    }
    CRequest request = ApprovedSale(env);
    for (auto _ : state) {
        const std::string document = BuildAnswerDocument(request);
        std::string cipher;
        if (!CCryptoService::Instance().EncryptReply(request.Envelope.KeyBlock, document, cipher)) {
            state.SkipWithError("encryption failed");
            break;
        }
        benchmark::DoNotOptimize(cipher);
    }
}
BENCHMARK(BM_AnswerDocumentAndEncrypt);

void BM_AnswerDocumentOnly(benchmark::State& state) {
    Environment& env = Env();
    if (!env.Ready) {
        state.SkipWithError("crypto service did not start");
        return;
    }
    CRequest request = ApprovedSale(env);
    for (auto _ : state) {
        std::string document = BuildAnswerDocument(request);
        benchmark::DoNotOptimize(document);
    }
}
BENCHMARK(BM_AnswerDocumentOnly);

}  // namespace
}  // namespace vornique
