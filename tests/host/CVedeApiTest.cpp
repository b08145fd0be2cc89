#include "host/CVedeApi.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "FakeVedeControl.h"

namespace vornique::test {
namespace {

void RecordingCallback(const char*, std::int32_t) {}

CVedeApiOptions FakeOptions(const std::string& path = FakeVedePath) {
    CVedeApiOptions options;
    options.LibraryPath = path;
    options.Callback = &RecordingCallback;
    return options;
}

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
        std::memcpy(&registered, calls[0].Value, sizeof registered);
        EXPECT_EQ(registered, &RecordingCallback);
        EXPECT_EQ(calls[1].Number, 10);
        EXPECT_EQ(calls[1].Length, 22);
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

INSTANTIATE_TEST_SUITE_P(
    Texts, CVedeApiLastErrorTest,
    ::testing::Values(LastErrorCase{"Counted", 5, "HELLO WORLD", "HELLO"},
                      LastErrorCase{"Empty", 0, "IGNORED", ""},
                      LastErrorCase{"Full", 67, std::string(67, 'E'), std::string(67, 'E')},
                      // A length byte past the buffer reads no further than 67 characters.
                      LastErrorCase{"Overlong", 200, std::string(67, 'L'), std::string(67, 'L')},
                      LastErrorCase{"StopsAtZero", 10, std::string("ABC\0DEF", 7), "ABC"}),
    [](const auto& info) { return std::string(info.param.Name); });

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
    const char* saved = std::getenv("VEDE_API_LIBRARY");
    const std::string savedValue = saved ? saved : "";

    setenv("VEDE_API_LIBRARY", "/opt/elsewhere/libvede_api.so", 1);
    EXPECT_EQ(CVedeApi::DefaultLibraryPath(), "/opt/elsewhere/libvede_api.so");
    {
        CVedeApiOptions options;
        options.Callback = &RecordingCallback;
        CVedeApi api(options);
        EXPECT_FALSE(api.IsLoaded());
    }

    unsetenv("VEDE_API_LIBRARY");
    const auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libvede_api.so";
    EXPECT_EQ(CVedeApi::DefaultLibraryPath(), std::filesystem::exists(beside) ? beside.string() : "libvede_api.so");

    if (saved) setenv("VEDE_API_LIBRARY", savedValue.c_str(), 1);
}

}  // namespace
}  // namespace vornique::test
