# The harness functions, shared by the libFuzzer targets (fuzz/) and the
# replay of kept inputs (tests/fuzz-regressions/).
set(VORNIQUE_FUZZ_HARNESS_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VORNIQUE_FUZZ_HARNESS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/FuzzSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FuzzRequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FuzzLogin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FuzzHostAnswer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FuzzParamRecord.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FuzzLanesFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FuzzHex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FuzzKeyBlob.cpp
)
set(VORNIQUE_FUZZ_HARNESS_LIBS vq_client vornique-client-lib)

# Target name, harness function and, for some, a custom mutator.
set(VORNIQUE_FUZZ_TARGETS
  "request_envelope:FuzzRequestEnvelope:MutateRequestEnvelope"
  "request_body:FuzzRequestBody"
  "login_answer:FuzzLoginAnswer"
  "host_answer:FuzzHostAnswer"
  "param_record:FuzzParamRecord"
  "lanes_file:FuzzLanesFile"
  "hex:FuzzHex"
  "key_blob:FuzzKeyBlob"
)
