#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "client/ClientCrypto.h"
#include "crypto/CCryptoService.h"
#include "log/CTrafficLog.h"
#include "platform/ControlChars.h"
#include "transaction/CRequest.h"
#include "transaction/ResponseDocuments.h"

namespace vornique::test {

// Request bodies are written with "|" where the wire has FS.
inline std::string Body(std::string_view text) {
    std::string body(text);
    for (char& c : body) {
        if (c == '|') c = FS;
    }
    return body;
}

// A lane's message as intake takes it: opened with the server's crypto
// service, then read into a request.
inline CRequest Received(const std::string& message) {
    return CRequest::FromMessage(OpenMessage(message, CCryptoService::Instance()));
}

// A fresh working directory and a reply builder over the server's crypto
// service. Its traffic log is the test's own and writes in that directory:
// the process's log writes wherever the working directory is when it gets to
// it, which may be after the test's directory has gone.
class WithReplies : public InTempDir {
protected:
    static CTrafficLogOptions LogUnder(const std::filesystem::path& directory) {
        CTrafficLogOptions options;
        options.BaseDirectory = directory;
        return options;
    }

    CTrafficLog Log{LogUnder(dir.Path())};
    CReplyBuilder Replies{CCryptoService::Instance(), Log};
};

// The server's crypto service started in a fresh working directory (its key
// store lives there), and a client that knows the server's public key.
class WithServerCrypto : public WithReplies {
protected:
    void SetUp() override {
        ASSERT_TRUE(CCryptoService::Instance().Start());
        ASSERT_TRUE(Client.SetServerPublicKey(CCryptoService::Instance().PublicKeyField()));
    }
    void TearDown() override {
        (void)CCryptoService::Instance().Stop();
        // The service logs through the process's log: let it write here, not
        // wherever the working directory is once the test has gone.
        (void)CTrafficLog::Instance().Flush(std::chrono::milliseconds(20000));
    }

    // A mode "2" request message as a point-of-sale client sends it.
    std::string Seal(const std::string& trace, const std::string& body, client::CRequestKey& key) const {
        std::string envelope;
        EXPECT_TRUE(Client.BuildRequest(trace, body, key, envelope));
        return envelope;
    }

    client::CClientCrypto Client;
};

}  // namespace vornique::test
