/*
 * Shared helpers for the crypto tests. They find files under the crypto test data directory, read
 * them whole, turn hex text into bytes and load PEM private keys through the library's OpenSSL
 * context. A small recursive-descent reader parses the JSON vector file. Vectors() parses
 * provider-vectors.json once, and tests walk that tree with CJson's key and index lookups.
 * ReferenceRc4 gives an RC4 result computed apart from the library, to compare its cipher against.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "crypto/CCryptoLibrary.h"
#include "crypto/Hex.h"

namespace vornique::test {

// Reads the file in binary mode, so the bytes come back without newline translation.
inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::filesystem::path CryptoData(const std::string& name) {
    return std::filesystem::path(VORNIQUE_TEST_DATA) / "crypto" / name;
}

inline std::vector<std::uint8_t> Bytes(const std::string& hex) {
    std::vector<std::uint8_t> out;
    // A bad hex string records a non-fatal test failure that names the text. The helper still
    // returns whatever HexDecode left in out, so the calling test keeps running.
    EXPECT_TRUE(HexDecode(hex, out)) << hex;
    return out;
}

// RC4 written out from its definition: an oracle independent of OpenSSL's
// key-length handling.
inline std::vector<std::uint8_t> ReferenceRc4(const std::vector<std::uint8_t>& key, std::vector<std::uint8_t> data) {
    std::uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
    // The key index wraps with the modulo, so a key shorter than 256 bytes repeats. A 5-byte key
    // uses key[0] again at i = 5, key[1] at i = 6, and so on.
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[static_cast<std::size_t>(i) % key.size()]) & 0xFF;
        std::swap(s[i], s[j]);
    }
    int i = 0, j = 0;
    // Each data byte is XORed with the next keystream byte, so running this twice with the same
    // key restores the input.
    for (auto& byte : data) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        byte ^= s[(s[i] + s[j]) & 0xFF];
    }
    return data;
}

inline ossl::PkeyPtr LoadPem(const CCryptoLibrary& library, const std::string& file) {
    const std::string text = ReadText(CryptoData(file));
    ossl::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    // No passphrase callback is given, so only unencrypted PEM keys load; the pointer is null when
    // reading fails.
    return ossl::PkeyPtr(PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, nullptr, nullptr, library.Context(), nullptr));
}

// Just enough JSON for the vector file: objects, arrays, strings, numbers.
class CJson {
public:
    static CJson Parse(const std::string& text) {
        std::size_t at = 0;
        return ParseValue(text, at);
    }
    // A missing key returns one shared empty value instead of throwing. Chained lookups on absent
    // members then give empty text and size zero.
    const CJson& operator[](const std::string& key) const {
        static const CJson none;
        const auto it = m_object.find(key);
        return it == m_object.end() ? none : it->second;
    }
    const CJson& operator[](std::size_t index) const { return m_array.at(index); }
    std::size_t Size() const { return m_array.size(); }
    const std::string& Str() const { return m_text; }
    int Int() const { return std::stoi(m_text); }
    bool Has(const std::string& key) const { return m_object.count(key) != 0; }

private:
    static void Skip(const std::string& s, std::size_t& at) {
        while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
    }
    static std::string ParseString(const std::string& s, std::size_t& at) {
        std::string out;
        for (++at; at < s.size() && s[at] != '"'; ++at) {
            if (s[at] == '\\') ++at;
            out += s[at];
        }
        ++at;
        return out;
    }
    static CJson ParseValue(const std::string& s, std::size_t& at) {
        CJson value;
        Skip(s, at);
        if (s[at] == '{') {
            ++at;
            for (Skip(s, at); s[at] != '}'; Skip(s, at)) {
                std::string key = ParseString(s, at);
                Skip(s, at);
                // The separator is skipped without being checked.
                ++at;  // ':'
                value.m_object[key] = ParseValue(s, at);
                Skip(s, at);
                if (s[at] == ',') ++at;
            }
            ++at;
        } else if (s[at] == '[') {
            ++at;
            for (Skip(s, at); s[at] != ']'; Skip(s, at)) {
                value.m_array.push_back(ParseValue(s, at));
                Skip(s, at);
                if (s[at] == ',') ++at;
            }
            ++at;
        } else if (s[at] == '"') {
            value.m_text = ParseString(s, at);
        } else {
            // Anything else is read as a bare token of letters, digits, '-' and '.'. Numbers,
            // true, false and null are all kept as text, and Int converts only on demand.
            while (at < s.size() && (std::isalnum(static_cast<unsigned char>(s[at])) || s[at] == '-' || s[at] == '.')) {
                value.m_text += s[at++];
            }
        }
        return value;
    }

    std::string m_text;
    std::vector<CJson> m_array;
    std::map<std::string, CJson> m_object;
};

// Parsed on the first call; every later call returns the same tree.
inline const CJson& Vectors() {
    static const CJson vectors = CJson::Parse(ReadText(CryptoData("provider-vectors.json")));
    return vectors;
}

}  // namespace vornique::test
