// A seam into the PV class for the tests: what they need to see inside a PV.
// Buffers no server would send are tested through format.h's functions.
#ifndef ZUVODAV_PV_ACCESS_H
#define ZUVODAV_PV_ACCESS_H

#include "zuvodAV.h"

struct zuvodAVTestAccess {
    static unsigned long nconnecting() { return zuvodAV::nconnecting; }
    static const void* data(const zuvodAV& pv) { return pv.data; }
    static const void* info(const zuvodAV& pv) { return pv.info; }
};

#endif
