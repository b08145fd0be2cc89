// The C functions of libvede_api.so. Everything else in the library stays
// hidden, so only these nine names and the stand-in's identity are visible to
// the program that loads it.
#pragma GCC visibility push(default)
#include "vede/vede_api.h"
#include "vede/vede_stand_in.h"
#pragma GCC visibility pop

#include <cstring>

#include "vede/lib/CVedeLibrary.h"

using vornique::vede::CVedeLibrary;

extern "C" {

// Every entry point passes its arguments unchanged to the object CVedeLibrary::Instance() returns
// and hands back its result, so all C callers share that one object's state.
int32_t Connect(void) { return CVedeLibrary::Instance().Connect(); }

int32_t DebugMode(int32_t on) { return CVedeLibrary::Instance().DebugMode(on); }

int32_t Disconnect(void) { return CVedeLibrary::Instance().Disconnect(); }

int32_t GetIPInterface(void* block) { return CVedeLibrary::Instance().GetIPInterface(block); }

int32_t GetLastError(char* buffer) { return CVedeLibrary::Instance().GetLastError(buffer); }

int32_t GetParam(int32_t number, void* value, int32_t* length) {
    return CVedeLibrary::Instance().GetParam(number, value, length);
}

int32_t SendRequest(const char* request, int32_t length) {
    return CVedeLibrary::Instance().SendRequest(request, length);
}

int32_t SetIPInterface(void* block) { return CVedeLibrary::Instance().SetIPInterface(block); }

int32_t SetParam(int32_t number, const void* value, const int32_t* length) {
    return CVedeLibrary::Instance().SetParam(number, value, length);
}

// Copies the identity with its terminating NUL and returns its length. It returns 0 and writes
// nothing for a null buffer, a size of 0 or less, or text that would not fit with its NUL: a
// 10-character identity needs a size of 11 or more.
int32_t VedeStandInIdentity(char* buffer, int32_t size) {
    const std::string identity = CVedeLibrary::Instance().Identity();
    if (buffer == nullptr || size <= 0 || identity.size() >= static_cast<std::size_t>(size)) return 0;
    std::memcpy(buffer, identity.c_str(), identity.size() + 1);
    return static_cast<int32_t>(identity.size());
}

}
