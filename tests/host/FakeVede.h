/* Control interface of the fake host library the host link tests load in
 * place of the real one. The tests reach these functions through dlsym on
 * the same module the link loads, so both see one state. */
#pragma once

#include <stdint.h>

extern "C" {

enum FakeVedeAnswerMode : int32_t {
    FakeAnswerNever = 0,        /* answers only come from FakeVede_Deliver */
    FakeAnswerApprove = 1,      /* every accepted request is approved, on the library's thread */
    FakeAnswerBeforeReturn = 2, /* as Approve, but SendRequest returns only after the answer was handled */
};

struct FakeVedeConfig {
    int32_t ConnectResult;
    int32_t SendResult;
    int32_t RefuseParam;  /* SetParam with this number returns 0; 0 for none */
    int32_t AnswerMode;
    int32_t IgnoreClear;  /* misbehave: keep the callback and the answer thread after clearing and Disconnect */
    char LastError[68];   /* counted text as GetLastError hands it out */
    int32_t HoldConnect;  /* Connect returns only after FakeVede_ReleaseConnect (or a reset) */
};

struct FakeVedeCounts {
    int32_t Connect;
    int32_t Disconnect;
    int32_t Send;
    int32_t DebugMode;
    int32_t GetIPInterface;
    int32_t Callbacks;   /* answers handed to the callback */
    int32_t CallbackSet; /* non-zero while a callback is registered */
};

struct FakeVedeParamCall {
    int32_t Number;
    int32_t Length;
    unsigned char Value[32];
};

void FakeVede_Reset(void);
void FakeVede_Configure(const FakeVedeConfig* config);
void FakeVede_Counts(FakeVedeCounts* counts);
/* Number of SetParam calls; copies call `index` when it exists. */
int32_t FakeVede_ParamCall(int32_t index, FakeVedeParamCall* call);
/* Number of requests sent; copies request `index` (up to capacity bytes)
 * and returns its length through length. */
int32_t FakeVede_SentRequest(int32_t index, char* buffer, int32_t capacity, int32_t* length);
/* Hands an answer to the registered callback on the library's thread. */
void FakeVede_Deliver(const char* data, int32_t length);
/* A late answer of the current connection: handed to the callback right
 * after the next request is sent, unless Disconnect comes first (then it is
 * dropped, as the library drops what the old connection has not delivered;
 * with IgnoreClear it is kept). */
void FakeVede_DeliverAfterNextSend(const char* data, int32_t length);
/* Returns once every delivered answer has been handed over. */
void FakeVede_Drain(void);
/* Lets a held Connect (and every later one) return. */
void FakeVede_ReleaseConnect(void);
}
