#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "client/ClientCrypto.h"
#include "crypto/CCryptoService.h"
#include "platform/ControlChars.h"

namespace vornique::test {

// Request bodies are written with "|" where the wire has FS.
inline std::string Body(std::string_view text) {
    std::string body(text);
    for (char& c : body) {
        if (c == '|') c = FS;
    }
    return body;
}

// The server's crypto service started in a fresh working directory (its key
// store lives there), and a client that knows the server's public key.
class WithServerCrypto : public InTempDir {
protected:
    void SetUp() override {
        ASSERT_TRUE(CCryptoService::Instance().Start());
        ASSERT_TRUE(Client.SetServerPublicKey(CCryptoService::Instance().PublicKeyField()));
    }
    void TearDown() override { (void)CCryptoService::Instance().Stop(); }

    // A mode "2" request message as a point-of-sale client sends it.
    std::string Seal(const std::string& trace, const std::string& body, client::CRequestKey& key) const {
        std::string envelope;
        EXPECT_TRUE(Client.BuildRequest(trace, body, key, envelope));
        return envelope;
    }

    client::CClientCrypto Client;
};

}  // namespace vornique::test
