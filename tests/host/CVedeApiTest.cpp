/*
 * Tests CVedeApi against a fake host library whose answers and call records come from CFakeVede.
 * The tests cover loading and binding, the parameters Setup registers and what unloading clears,
 * debug mode and refused parameters. They also cover bounded reading of the counted last-error
 * text, default path resolution, how a loaded library identifies itself, and the required-path
 * check. Where a fake is used, it is created and configured before the CVedeApi is built, because
 * construction already loads the library and calls into it. Environment variables are changed only
 * for a scope and are put back afterwards.
 */
#include "host/CVedeApi.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "FakeVedeControl.h"

namespace vornique::test {
namespace {

// Does nothing; only its address matters, which the registration test reads back from parameter 9.
void RecordingCallback(const char*, std::int32_t) {}

CVedeApiOptions FakeOptions(const std::string& path = FakeVedePath) {
    CVedeApiOptions options;
    options.LibraryPath = path;
    options.Callback = &RecordingCallback;
    return options;
}

// Without a library, every call still gives a defined result: 0 from Connect and SendRequest, and
// a fixed last-error text. Setup fails with an error that names the path and the loader's message.
TEST(CVedeApiTest, MissingLibraryGivesDefinedResults) {
    CVedeApi api(FakeOptions("/nonexistent/libvede_api.so"));
    EXPECT_FALSE(api.IsLoaded());
    EXPECT_EQ(api.Connect(), 0);
    EXPECT_EQ(api.SendRequest("x", 1), 0);
    EXPECT_EQ(api.LastErrorText(), "Function not found in DLL!");
    std::string error;
    EXPECT_FALSE(api.Setup(error, false));
    EXPECT_EQ(error, "VEDE API DLL Not Loaded! (/nonexistent/libvede_api.so: cannot open shared object file: No such file or directory)");
}

TEST(CVedeApiTest, LoadsBindsAndRegistersCallbackAndKey) {
    CFakeVede fake;
    ASSERT_TRUE(fake.Loaded());
    {
        // The inner scope destroys the api, so the unload calls can be checked after it.
        CVedeApi api(FakeOptions());
        ASSERT_TRUE(api.IsLoaded());
        EXPECT_EQ(fake.Counts().GetIPInterface, 1);

        std::string error;
        ASSERT_TRUE(api.Setup(error, false));
        EXPECT_EQ(fake.Counts().DebugMode, 0);

        const auto calls = fake.ParamCalls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].Number, 9);
        ASSERT_EQ(calls[0].Length, static_cast<std::int32_t>(sizeof(void*)));
        VedeResponseCallback registered = nullptr;
        // Parameter 9 carries the callback's address as pointer-sized bytes, so the address is
        // copied out with memcpy and compared.
        std::memcpy(&registered, calls[0].Value, sizeof registered);
        EXPECT_EQ(registered, &RecordingCallback);
        EXPECT_EQ(calls[1].Number, 10);
        EXPECT_EQ(calls[1].Length, 22);
        // Parameter 10 is exactly 22 bytes of key text, with no terminator counted in the length.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(calls[1].Value), 22), "VQ7K2M9X4R8T1W5Z3N6P0L");
    }
    // Unloading clears parameters 8 and 9 with zero holders of length 4.
    const auto calls = fake.ParamCalls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].Number, 8);
    EXPECT_EQ(calls[2].Length, 4);
    EXPECT_EQ(calls[3].Number, 9);
    EXPECT_EQ(calls[3].Length, 4);
    for (int i : {2, 3}) {
        for (int b = 0; b < calls[i].Length; ++b) EXPECT_EQ(calls[i].Value[b], 0) << "parameter " << calls[i].Number;
    }
    EXPECT_EQ(fake.Counts().CallbackSet, 0);
}

TEST(CVedeApiTest, DebugFlagTurnsDebugModeOn) {
    CFakeVede fake;
    CVedeApi api(FakeOptions());
    std::string error;
    ASSERT_TRUE(api.Setup(error, true));
    EXPECT_EQ(fake.Counts().DebugMode, 1);
}

// RefusedParam is the parameter number the fake refuses. ParamCallsBeforeUnload counts the calls
// up to and including the refused one: refusing 9 stops after one call, and refusing 10 stops
// after two.
struct RefusalCase {
    std::int32_t RefusedParam;
    std::size_t ParamCallsBeforeUnload;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << "parameter " << c.RefusedParam; }
};

class CVedeApiRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CVedeApiRefusalTest, RefusedParameterReportsLibraryText) {
    CFakeVede fake;
    auto config = CFakeVede::Defaults();
    config.RefuseParam = GetParam().RefusedParam;
    CFakeVede::SetLastError(config, "Access key rejected");
    fake.Configure(config);

    CVedeApi api(FakeOptions());
    std::string error;
    EXPECT_FALSE(api.Setup(error, true));
    EXPECT_EQ(error, "Access key rejected");
    EXPECT_EQ(fake.ParamCalls().size(), GetParam().ParamCallsBeforeUnload);
    // A refused callback stops the set-up before the debug switch.
    EXPECT_EQ(fake.Counts().DebugMode, GetParam().RefusedParam == 9 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Params, CVedeApiRefusalTest, ::testing::Values(RefusalCase{9, 1}, RefusalCase{10, 2}),
                         [](const auto& info) { return "Parameter" + std::to_string(info.param.RefusedParam); });

// LengthByte goes into LastError[0], and Characters follow it, 67 of them at most.
struct LastErrorCase {
    const char* Name;
    unsigned char LengthByte;
    std::string Characters;
    std::string Expected;
    friend void PrintTo(const LastErrorCase& c, std::ostream* os) { *os << c.Name; }
};

class CVedeApiLastErrorTest : public ::testing::TestWithParam<LastErrorCase> {};

TEST_P(CVedeApiLastErrorTest, CountedTextIsReadWithinBounds) {
    CFakeVede fake;
    auto config = CFakeVede::Defaults();
    config.LastError[0] = static_cast<char>(GetParam().LengthByte);
    std::memcpy(config.LastError + 1, GetParam().Characters.data(), std::min<std::size_t>(67, GetParam().Characters.size()));
    fake.Configure(config);
    CVedeApi api(FakeOptions());
    EXPECT_EQ(api.LastErrorText(), GetParam().Expected);
}

// "HELLO WORLD" with a count of 5 gives "HELLO". A count of 0 gives an empty string, and a zero
// byte at index 3 ends the text at "ABC" before the count of 10 is reached.
INSTANTIATE_TEST_SUITE_P(
    Texts, CVedeApiLastErrorTest,
    ::testing::Values(LastErrorCase{"Counted", 5, "HELLO WORLD", "HELLO"},
                      LastErrorCase{"Empty", 0, "IGNORED", ""},
                      LastErrorCase{"Full", 67, std::string(67, 'E'), std::string(67, 'E')},
                      // A length byte past the buffer reads no further than 67 characters.
                      LastErrorCase{"Overlong", 200, std::string(67, 'L'), std::string(67, 'L')},
                      LastErrorCase{"StopsAtZero", 10, std::string("ABC\0DEF", 7), "ABC"}),
    [](const auto& info) { return std::string(info.param.Name); });

// If the library lacks GetLastError, GetLastError(nullptr) returns 0. A refused parameter 10 then
// makes Setup report the fixed not-found text instead of text from the library.
TEST(CVedeApiTest, LibraryWithoutGetLastErrorSaysSo) {
    CFakeVede fake(FakeVedeNoLastErrorPath);
    ASSERT_TRUE(fake.Loaded());
    auto config = CFakeVede::Defaults();
    config.RefuseParam = 10;
    fake.Configure(config);
    CVedeApi api(FakeOptions(FakeVedeNoLastErrorPath));
    ASSERT_TRUE(api.IsLoaded());
    EXPECT_EQ(api.GetLastError(nullptr), 0);
    std::string error;
    EXPECT_FALSE(api.Setup(error, false));
    EXPECT_EQ(error, "Function not found in DLL!");
}

// The variable, when set, is the only place looked at; otherwise the
// library beside the executable wins over the loader's search.
TEST(CVedeApiTest, DefaultPathResolution) {
    // The original value is saved here and put back at the end, so later tests see the environment
    // as it was.
    const char* saved = std::getenv("VEDE_API_LIBRARY");
    const std::string savedValue = saved ? saved : "";

    setenv("VEDE_API_LIBRARY", "/opt/elsewhere/libvede_api.so", 1);
    EXPECT_EQ(CVedeApi::DefaultLibraryPath(), "/opt/elsewhere/libvede_api.so");
    {
        CVedeApiOptions options;
        options.Callback = &RecordingCallback;
        CVedeApi api(options);
        // The library is looked for only at the path the variable names, so this api is not
        // loaded.
        EXPECT_FALSE(api.IsLoaded());
    }

    unsetenv("VEDE_API_LIBRARY");
    // With the variable unset, the expected path comes from /proc/self/exe. It is the library
    // beside the test binary if that file exists, and the bare name for the loader's search
    // otherwise.
    const auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libvede_api.so";
    EXPECT_EQ(CVedeApi::DefaultLibraryPath(), std::filesystem::exists(beside) ? beside.string() : "libvede_api.so");

    if (saved) setenv("VEDE_API_LIBRARY", savedValue.c_str(), 1);
}

// Sets or clears an environment variable for one scope.
class CScopedVariable {
public:
    // Saves the earlier value, if there was one, then sets the variable, or unsets it for a null
    // value. The destructor restores that earlier state. Only the name pointer is kept, so the
    // name must outlive this object; string literals do.
    CScopedVariable(const char* name, const char* value) : m_name(name) {
        if (const char* saved = std::getenv(name)) m_saved = saved;
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~CScopedVariable() {
        if (m_saved) ::setenv(m_name, m_saved->c_str(), 1);
        else ::unsetenv(m_name);
    }
    CScopedVariable(const CScopedVariable&) = delete;
    CScopedVariable& operator=(const CScopedVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_saved;
};

// The library in the build's binary directory, which the identity cases expect to report StandIn
// as true.
const std::string StandInPath = VORNIQUE_BIN_DIR "/libvede_api.so";

struct IdentityCase {
    const char* Name;
    std::string Path;
    const char* VedeHost;  // nullptr: unset
    bool StandIn;
    std::string Version;
    std::string Host;
    std::string Described;
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.Name; }

class CVedeApiIdentityTest : public ::testing::TestWithParam<IdentityCase> {};

// The stand-in tells itself apart by a symbol of its own; the vendor's
// library (here the fake, which has every function of the contract) is only
// named by its path and asked nothing.
TEST_P(CVedeApiIdentityTest, TheStandInIsToldApartAndNamesItsHost) {
    const IdentityCase& c = GetParam();
    CScopedVariable host("VEDE_HOST", c.VedeHost);
    // VEDE_HOST is set before the api is built and stays set until the end of the test.
    CVedeApi api(FakeOptions(c.Path));
    ASSERT_TRUE(api.IsLoaded());
    const CVedeLibraryIdentity& identity = api.Identity();
    EXPECT_EQ(identity.Path, c.Path);
    EXPECT_EQ(identity.StandIn, c.StandIn);
    EXPECT_EQ(identity.Version, c.Version);
    EXPECT_EQ(identity.Host, c.Host);
    EXPECT_EQ(identity.Describe(), c.Described);
}

// Host is "in-process" when VEDE_HOST is unset and the variable's value when it is set. Describe
// adds the bracketed details and the closing phrase only when StandIn is true.
INSTANTIATE_TEST_SUITE_P(
    Libraries, CVedeApiIdentityTest,
    ::testing::Values(
        IdentityCase{"Vendor", FakeVedePath, nullptr, false, "", "", "Host library " + FakeVedePath},
        IdentityCase{"StandInInProcess", StandInPath, nullptr, true, "VQ VEDE host library 1.0", "in-process",
                     "Host library " + StandInPath +
                         " (stand-in \"VQ VEDE host library 1.0\", host in-process): simulated card host"},
        IdentityCase{"StandInOverTcp", StandInPath, "127.0.0.1:9190", true, "VQ VEDE host library 1.0",
                     "127.0.0.1:9190",
                     "Host library " + StandInPath +
                         " (stand-in \"VQ VEDE host library 1.0\", host 127.0.0.1:9190): simulated card host"}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.Name); });

struct RequiredPathCase {
    const char* Name;
    const char* Required;  // VORNIQUE_REQUIRE_VEDE_API_LIBRARY, nullptr: unset
    const char* Path;      // VEDE_API_LIBRARY, nullptr: unset
    bool Refused;
};

void PrintTo(const RequiredPathCase& c, std::ostream* os) { *os << c.Name; }

class CVedeApiRequiredPathTest : public ::testing::TestWithParam<RequiredPathCase> {};

// Only where the service asks for it must the library be named; then an
// empty or missing VEDE_API_LIBRARY is refused with what to set.
TEST_P(CVedeApiRequiredPathTest, RequiredPathMustBeSet) {
    const RequiredPathCase& c = GetParam();
    CScopedVariable required("VORNIQUE_REQUIRE_VEDE_API_LIBRARY", c.Required);
    CScopedVariable path("VEDE_API_LIBRARY", c.Path);
    const std::string missing = CVedeApi::MissingRequiredPath();
    EXPECT_EQ(!missing.empty(), c.Refused) << missing;
    if (c.Refused) {
        // A refusal must begin with "VEDE_API_LIBRARY is not set" and name the file where that
        // variable is set.
        EXPECT_EQ(missing.rfind("VEDE_API_LIBRARY is not set", 0), 0u) << missing;
        EXPECT_NE(missing.find("/etc/default/vornique-server"), std::string::npos) << missing;
    }
}

// An empty path counts as unset, and a Required value of "0" switches the requirement off.
INSTANTIATE_TEST_SUITE_P(Settings, CVedeApiRequiredPathTest,
                         ::testing::Values(RequiredPathCase{"NotRequired", nullptr, nullptr, false},
                                           RequiredPathCase{"RequiredButUnset", "1", nullptr, true},
                                           RequiredPathCase{"RequiredButEmpty", "1", "", true},
                                           RequiredPathCase{"RequiredAndSet", "1", "/opt/vendor/libvede_api.so", false},
                                           RequiredPathCase{"SwitchedOff", "0", nullptr, false}),
                         [](const ::testing::TestParamInfo<RequiredPathCase>& info) {
                             return std::string(info.param.Name);
                         });

}  // namespace
}  // namespace vornique::test
