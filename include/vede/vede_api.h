/* The host library's C interface, as the gateway binds it by name at run time.
 * All integers are 32-bit; every function returns non-zero for success. */
#ifndef VORNIQUE_VEDE_API_H
#define VORNIQUE_VEDE_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called once per host answer, on a thread of the library's own. */
typedef void (*VedeResponseCallback)(const char* data, int32_t length);

/* Parameter numbers the gateway uses. */
#define VEDE_PARAM_CLEAR 8      /* cleared (4-byte zero holder) at unload */
#define VEDE_PARAM_CALLBACK 9   /* 4..8-byte holder with the callback address */
#define VEDE_PARAM_ACCESS_KEY 10 /* the 22-character access key */

#define VEDE_IP_INTERFACE_SIZE 140
#define VEDE_LAST_ERROR_SIZE 68 /* one length byte, then up to 67 characters */

int32_t Connect(void);
int32_t DebugMode(int32_t on);
int32_t Disconnect(void);
int32_t GetIPInterface(void* block);
int32_t GetLastError(char* buffer);
int32_t GetParam(int32_t number, void* value, int32_t* length);
int32_t SendRequest(const char* request, int32_t length);
int32_t SetIPInterface(void* block);
int32_t SetParam(int32_t number, const void* value, const int32_t* length);

#ifdef __cplusplus
}
#endif

#endif
