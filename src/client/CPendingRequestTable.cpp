#include "client/CPendingRequestTable.h"
