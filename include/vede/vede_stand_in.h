/* What only the stand-in host library exports beside the contract of
 * vede_api.h. A program finds it with dlsym: the vendor's library lacks it, so
 * its presence alone tells the simulated host from the real one, and no
 * function of the contract has to be called to find out. */
#ifndef VORNIQUE_VEDE_STAND_IN_H
#define VORNIQUE_VEDE_STAND_IN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEDE_STAND_IN_IDENTITY_SYMBOL "VedeStandInIdentity"

/* Writes "<version text>\n<host>" and a terminating zero into buffer (size
 * bytes), host being "in-process" or the host:port the library sends to.
 * Returns the length written without the zero, or 0 when it does not fit. */
typedef int32_t (*VedeStandInIdentityFn)(char* buffer, int32_t size);

int32_t VedeStandInIdentity(char* buffer, int32_t size);

#ifdef __cplusplus
}
#endif

#endif
