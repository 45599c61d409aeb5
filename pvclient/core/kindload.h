// Finding and loading a kind's shared object (pvAccess' libzuvodAV-pva.so):
// where it is looked for, and the check that a file can be mapped before
// the loader maps it.  Written for Linux with glibc, as the kit is built:
// dladdr, dlinfo's search path, /proc/self/exe and ELF's headers.
// Private to the library: not installed.
#ifndef ZUVODAV_KINDLOAD_H
#define ZUVODAV_KINDLOAD_H

#include <string>
#include <vector>

namespace zuvodav {

// The folders where a kind's shared object is looked for, in this order:
//   1. beside the object that holds the library's code: the shared
//      library's own folder, or the program's that holds the static one;
//   2. the build's own folder, for a program of the build tree only;
//   3. the loader's search path for that object: LD_LIBRARY_PATH, its run
//      path (the installation's library folder, which installed programs
//      and consumers of the installed package carry), the system's folders.
// `self` is an address inside the library; `buildTree` and `buildDir` the
// build's top folder and the kind's folder in it (empty: none).
std::vector<std::string> kindFolders(const void* self, const std::string& buildTree,
                                     const std::string& buildDir);

// The first of `folders` that holds `file`, opened (RTLD_NOW | RTLD_LOCAL)
// and never closed, with the address of its `entry`.  The file is checked
// before the loader maps it: not a regular file, not an ELF shared object of
// this word size and machine, or shorter than its own headers say (a
// truncated copy, which the loader would map and then fault on with
// SIGBUS).  A file that exists but cannot be loaded ends the search: throws std::runtime_error "WHAT could
// not be loaded: PATH: REASON"; none found: "WHAT could not be loaded: FILE
// is in none of FOLDERS".
void* loadKind(const char* what, const char* file, const char* entry,
               const std::vector<std::string>& folders);

} // namespace zuvodav

#endif // ZUVODAV_KINDLOAD_H
