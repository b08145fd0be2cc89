/*
 * Maps the provider's error numbers to their message texts, and turns errno values from failed
 * file operations into those numbers.
 */
#include "crypto/PlatformError.h"

#include <cerrno>

namespace vornique {

const char* PlatformMessage(PlatformCode code) {
    switch (code) {
    case CodeSuccess: return "The operation completed successfully.";
    case NTE_BAD_UID: return "Bad UID.";
    case NTE_BAD_KEY: return "Bad Key.";
    case NTE_BAD_DATA: return "Bad Data.";
    case NTE_BAD_VER: return "Bad Version of provider.";
    case NTE_BAD_ALGID: return "Invalid algorithm specified.";
    case NTE_BAD_TYPE: return "Invalid type specified.";
    case NTE_BAD_KEY_STATE: return "Key not valid for use in specified state.";
    case NTE_NO_KEY: return "Key does not exist";
    case NTE_NO_MEMORY: return "Insufficient memory available for the operation.";
    case NTE_EXISTS: return "Object already exists.";
    case NTE_PERM: return "Access denied.";
    case NTE_BAD_KEYSET: return "Keyset does not exist";
    case NTE_PROVIDER_DLL_FAIL: return "Provider DLL failed to initialize correctly.";
    case NTE_FAIL: return "An internal error occurred.";
    // Any code not listed above gets an empty text, not a null pointer.
    default: return "";
    }
}

PlatformCode CodeFromErrno(int error) {
    switch (error) {
    // A missing file reads as a missing keyset.
    case ENOENT: return NTE_BAD_KEYSET;
    case EEXIST: return NTE_EXISTS;
    case EACCES:
    case EPERM:
    case EROFS: return NTE_PERM;
    case ENOMEM: return NTE_NO_MEMORY;
    // Every errno not listed, such as EIO, falls back to NTE_FAIL; EACCES, EPERM and EROFS all
    // read as NTE_PERM.
    default: return NTE_FAIL;
    }
}

}  // namespace vornique
