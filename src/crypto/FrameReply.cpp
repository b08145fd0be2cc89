/*
 * Wraps a reply body in its frame; the character after FS tells the client whether the body is
 * encrypted.
 */
#include "crypto/FrameReply.h"

#include "platform/ControlChars.h"

namespace vornique {

std::string FrameReply(const std::string& body, bool encrypted) {
    std::string frame;
    frame.reserve(body.size() + 5);
    frame += FS;
    frame += encrypted ? '2' : '0';
    frame += "00";
    frame += STX;
    frame += body;
    frame += ETX;
    return frame;
}

}  // namespace vornique
