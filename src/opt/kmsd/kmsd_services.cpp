// The listing and batch services' commands, until they are served: every
// one answers "unsupported".
#include "kmsd.h"

bool kmsd_svc_ioctl2(KmsdSession *, uint32_t, const std::string &, int32_t) { return false; }

void kmsd_svc_free(KmsdSvc *) {}
