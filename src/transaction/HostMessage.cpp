#include "transaction/CRequest.h"
