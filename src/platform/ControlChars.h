#pragma once

namespace vornique {

// Delimiters of the wire protocol and of the files.
inline constexpr char STX = 0x02;
inline constexpr char ETX = 0x03;
inline constexpr char DC1 = 0x11;
inline constexpr char DC2 = 0x12;
inline constexpr char FS = 0x1C;
inline constexpr char RS = 0x1E;
inline constexpr char US = 0x1F;

// The version text of this server.
inline constexpr const char* VersionText = "RU 5.02";

}  // namespace vornique
