// A seam into the PV class for the tests and fuzz targets: what they need to
// see or set inside a PV, including buffers no server would send.
#ifndef ZUVODAV_PV_ACCESS_H
#define ZUVODAV_PV_ACCESS_H

#include <cstdlib>

#include "zuvodAV.h"

struct zuvodAVTestAccess {
    static unsigned long nconnecting() { return zuvodAV::nconnecting; }
    static const void* data(const zuvodAV& pv) { return pv.data; }
    static const void* info(const zuvodAV& pv) { return pv.info; }
    static void* mutableData(zuvodAV& pv) { return pv.data; }
    static void* mutableInfo(zuvodAV& pv) { return pv.info; }

    // Gives an unlinked PV buffers (from malloc, the PV's own allocator) as if
    // a channel of `type` with `elements` had connected and been read.
    static void install(zuvodAV& pv, caDatatype type, unsigned long elements, void* data, void* info) {
        pv.usedDatatype = type;
        pv.dataElements = elements;
        pv.data = data;
        pv.info = info;
        pv.readingValid = data != nullptr;
    }
    // Takes them back: an unlinked PV's unlink() leaves its buffers alone.
    static void release(zuvodAV& pv) {
        std::free(pv.data);
        std::free(pv.info);
        install(pv, caTypeNative, 0, nullptr, nullptr);
    }
};

#endif
