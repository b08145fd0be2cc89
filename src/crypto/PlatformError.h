#pragma once

#include <cstdint>

namespace vornique {

// Error numbers of the platform's cryptographic provider. The start-up log
// lines print them ("%x") with their message texts, so operators can look
// them up as they always have.
using PlatformCode = std::uint32_t;

inline constexpr PlatformCode CodeSuccess = 0;
inline constexpr PlatformCode NTE_BAD_UID = 0x80090001;
inline constexpr PlatformCode NTE_BAD_KEY = 0x80090003;
inline constexpr PlatformCode NTE_BAD_DATA = 0x80090005;
inline constexpr PlatformCode NTE_BAD_VER = 0x80090007;
inline constexpr PlatformCode NTE_BAD_ALGID = 0x80090008;
inline constexpr PlatformCode NTE_BAD_TYPE = 0x8009000A;
inline constexpr PlatformCode NTE_BAD_KEY_STATE = 0x8009000B;
inline constexpr PlatformCode NTE_NO_KEY = 0x8009000D;
inline constexpr PlatformCode NTE_NO_MEMORY = 0x8009000E;
inline constexpr PlatformCode NTE_EXISTS = 0x8009000F;
inline constexpr PlatformCode NTE_PERM = 0x80090010;
inline constexpr PlatformCode NTE_BAD_KEYSET = 0x80090016;
inline constexpr PlatformCode NTE_PROVIDER_DLL_FAIL = 0x8009001D;
inline constexpr PlatformCode NTE_FAIL = 0x80090020;

// The message text of a code ("" for codes of no meaning here).
const char* PlatformMessage(PlatformCode code);

// The code standing for a failed file operation (an errno value).
PlatformCode CodeFromErrno(int error);

}  // namespace vornique
