// What the PV class's own files share: the report routine with the caller's
// source line, the list read's and the context's declarations, and what the
// library keeps per PV.
// Private to the library: not installed, not part of the interface.
#ifndef ZUVODAV_PVIMPL_H
#define ZUVODAV_PVIMPL_H

#include <new>

#include "ca/careport.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/format.h"
#include "core/listread.h"
#include "core/names.h"
#include "core/pvstate.h"
#include "zuvodAV.h"

namespace zuvodav {

// The file name without its folders, as libca's own reports give it.
constexpr const char* baseName(const char* path, const char* name) {
    return *path == '\0' ? name : baseName(path + 1, *path == '/' ? path + 1 : name);
}

// The reporting convention: only a status without the success bit is
// reported, and no status ends the process.  Reports the caller's file and line.
inline void reportStatus(int status, const char* context, const char* file = __builtin_FILE(),
                         int line = __builtin_LINE()) {
    // Checked before the file's name is looked for: a success, on the way
    // of every request, costs nothing.
    if (status & CA_M_SUCCESS)
        return;
    report(status, context, baseName(file, file), line);
}

} // namespace zuvodav

#endif // ZUVODAV_PVIMPL_H
