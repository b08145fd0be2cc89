#pragma once

#include <string>

namespace vornique {

// FS, "2" (encrypted body) or "0" (plain), "00", STX, body, ETX.
std::string FrameReply(const std::string& body, bool encrypted);

}  // namespace vornique
