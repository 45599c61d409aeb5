// Finding and loading a kind's shared object: see kindload.h.
#include "core/kindload.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zuvodav {

namespace {

// The ELF records of this word size (link.h's ElfW, whose name EPICS base's
// own link.h hides).
#if UINTPTR_MAX > 0xffffffffu
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
// Compared with a file's EI_CLASS byte, so it has to change together with the record types above.
constexpr unsigned char elfClass = ELFCLASS64;
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
constexpr unsigned char elfClass = ELFCLASS32;
#endif

std::string folderOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    // A path without a slash gives an empty folder, which addOnce() leaves out.
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string realPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    // Also the answer for a path that does not exist; callers test for the empty string.
    if (!real)
        return {};
    std::string resolved = real;
    // realpath() allocated the buffer, so it is freed here, after the copy is made.
    std::free(real);
    return resolved;
}

// The file that holds the code at `self`, its links resolved.  The loader
// names the main program as it was started (perhaps by no path at all):
// /proc says which file that is.
std::string objectFile(const void* self, bool* isProgram) {
    Dl_info info = {};
    *isProgram = false;
    // With no object found the result is empty and isProgram stays false; kindFolders() then adds
    // no folder of the object's own.
    if (!::dladdr(self, &info) || !info.dli_fname)
        return {};
    std::string program = realPath("/proc/self/exe");
    std::string named = info.dli_fname;
    // A bare name is not resolved, since realpath() would look for it in the current directory and
    // could find an unrelated file. It is left empty and taken for the main program below.
    std::string file = named.find('/') == std::string::npos ? std::string() : realPath(named);
    if (file.empty() || file == program) {
        *isProgram = true;
        return program;
    }
    return file;
}

// The folders the loader searches for a dlopen() by that object.
std::vector<std::string> searchPath(const std::string& object, bool isProgram) {
    std::vector<std::string> folders;
    // RTLD_NOLOAD gives a handle only to an object that is already loaded and maps nothing new.
    // The handle still counts as a reference, which the dlclose() below gives back.
    void* handle =
        isProgram ? ::dlopen(nullptr, RTLD_LAZY) : ::dlopen(object.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
        return folders;
    Dl_serinfo size = {};
    // The first query tells how much room the list needs, for the records and the folder names
    // behind them.
    if (::dlinfo(handle, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        std::unique_ptr<char[]> room(new char[size.dls_size]);
        auto* info = reinterpret_cast<Dl_serinfo*>(room.get());
        *info = size;
        // The size query is repeated on the buffer itself because dlinfo() wants dls_size and
        // dls_cnt set there before it fills in the list. The names lie in that buffer, so they are
        // copied into strings before it goes.
        if (::dlinfo(handle, RTLD_DI_SERINFOSIZE, info) == 0 && ::dlinfo(handle, RTLD_DI_SERINFO, info) == 0)
            for (unsigned i = 0; i < info->dls_cnt; ++i)
                if (info->dls_serpath[i].dls_name && *info->dls_serpath[i].dls_name)
                    folders.emplace_back(info->dls_serpath[i].dls_name);
    }
    ::dlclose(handle);
    return folders;
}

void addOnce(std::vector<std::string>& folders, const std::string& folder) {
    // Folders are compared with their links resolved, so two names of one directory are listed
    // once.
    std::string f = realPath(folder);
    if (f.empty())
        f = folder; // said as it is named
    // This matters for a folder that could not be resolved: "/opt/x//" becomes "/opt/x", while "/"
    // stays as it is.
    while (f.size() > 1 && f.back() == '/')
        f.pop_back();
    if (f.empty())
        return;
    // A repeated folder keeps its first place, which counts because loadKind() takes the first
    // folder that has the file.
    for (const std::string& known : folders)
        if (known == f)
            return;
    folders.push_back(f);
}

// Reads exactly `size` bytes at `offset`; false when the file has fewer.
bool readAt(int fd, void* into, size_t size, off_t offset) {
    auto* at = static_cast<char*>(into);
    while (size > 0) {
        // pread() may deliver less than asked, so the loop goes on from where it stopped. An
        // interrupted call is repeated, and 0 means the end of the file.
        ssize_t got = ::pread(fd, at, size, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        size -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

std::string truncated(off_t size, unsigned long long needed) {
    return "truncated: " + std::to_string(size) + " bytes, where its headers need " + std::to_string(needed) +
           " (a broken or unfinished installation)";
}

// Looks at the file through plain reads before the loader maps it: touching a mapped page that
// lies past the end of a file raises SIGBUS, which would end the process instead of giving an
// error. Returns the reason against the file, or an empty string.
std::string unmappableFile(int fd) {
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return std::strerror(errno); // NOLINT(concurrency-mt-unsafe)
    // The size compared further down has a meaning only for a regular file.
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    Ehdr header = {};
    if (!readAt(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return "not a shared object (no ELF header)";
    // The identification bytes are laid out alike in both word sizes; the fields after them are
    // not. So the class is checked before any of those is used.
    if (header.e_ident[EI_CLASS] != elfClass)
        return "not a shared object of this word size";
    if (header.e_type != ET_DYN)
        return "not a shared object (an ELF file of another type)";
    // the loader would say "No such file" of one built for another machine
    Ehdr own = {};
    int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (self >= 0) {
        bool read = readAt(self, &own, sizeof own, 0);
        ::close(self);
        // When the program's own header cannot be read, this comparison is left out and the other
        // checks still decide.
        if (read && own.e_machine != header.e_machine)
            return "built for another machine (ELF machine " + std::to_string(header.e_machine) +
                   ", this one's " + std::to_string(own.e_machine) + ")";
    }
    // The loop below steps through the table by sizeof(Phdr), so entries of another size would be
    // misread.
    if (header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0)
        return "not a shared object (no program headers)";
    // Every extent the headers name must lie inside the file.
    unsigned long long needed = static_cast<unsigned long long>(header.e_phoff) +
                                static_cast<unsigned long long>(header.e_phnum) * sizeof(Phdr);
    // An offset of 0 means no section table. Otherwise the further end counts: 9 program headers
    // of 56 bytes at 64 end at 568, 30 section headers of 64 bytes at 20000 end at 21920, so 21920
    // bytes are needed.
    if (header.e_shoff != 0) {
        unsigned long long sections = static_cast<unsigned long long>(header.e_shoff) +
                                      static_cast<unsigned long long>(header.e_shnum) * header.e_shentsize;
        if (sections > needed)
            needed = sections;
    }
    if (needed > static_cast<unsigned long long>(st.st_size))
        return truncated(st.st_size, needed);
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Phdr segment = {};
        if (!readAt(fd, &segment, sizeof segment,
                    static_cast<off_t>(header.e_phoff + static_cast<unsigned long long>(i) * sizeof segment)))
            return truncated(st.st_size, needed);
        // p_filesz and not p_memsz: the zeroed data at a segment's end takes memory but no bytes
        // in the file.
        unsigned long long end = static_cast<unsigned long long>(segment.p_offset) + segment.p_filesz;
        if (end > static_cast<unsigned long long>(st.st_size))
            return truncated(st.st_size, end);
    }
    return {};
}

// Why the file at `path` must not be mapped ("" when it may).
std::string unmappable(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of a program that another thread may start meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno); // NOLINT(concurrency-mt-unsafe): under the loader's lock
    std::string why = unmappableFile(fd);
    ::close(fd);
    return why;
}

} // namespace

std::vector<std::string> kindFolders(const void* self, const std::string& buildTree,
                                     const std::string& buildDir) {
    // The order is the order of the search: the folder of the object holding `self`, then the
    // build folder, then the loader's own.
    std::vector<std::string> folders;
    bool isProgram = false;
    std::string object = objectFile(self, &isProgram);
    if (!object.empty())
        addOnce(folders, folderOf(object));
    // The slash belongs to the comparison: a build tree /src/pv must not match an object in
    // /src/pv2. An object outside the tree never gets the build folder.
    if (!buildTree.empty() && !buildDir.empty() &&
        object.compare(0, buildTree.size() + 1, buildTree + "/") == 0)
        addOnce(folders, buildDir);
    for (const std::string& folder : searchPath(object, isProgram))
        addOnce(folders, folder);
    return folders;
}

// Returns the address of `entry` in the loaded object, not a handle, and throws std::runtime_error
// on every failure. The first folder that has the file decides: if that file is unfit, later
// folders are not tried.
void* loadKind(const char* what, const char* file, const char* entry,
               const std::vector<std::string>& folders) {
    std::string failure = std::string(what) + " could not be loaded: ";
    for (const std::string& folder : folders) {
        std::string path = folder;
        path += '/';
        path += file;
        // Asks only whether the file exists. One that exists but cannot be opened goes on to
        // unmappable(), which reports why.
        if (::access(path.c_str(), F_OK) != 0)
            continue;
        std::string why = unmappable(path);
        if (!why.empty()) {
            failure += path;
            failure += ": ";
            failure += why;
            throw std::runtime_error(failure);
        }
        // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, and not at a
        // later call. RTLD_LOCAL keeps the object's symbols from resolving those of objects loaded
        // later.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // the caller holds its lock: dlerror's text is this call's
            const char* error = ::dlerror(); // NOLINT(concurrency-mt-unsafe)
            // dlerror() may return null, from which no std::string may be built.
            failure += error ? std::string(error) : path + ": not loaded";
            throw std::runtime_error(failure);
        }
        // Never closed: pvAccess' clients and their threads stay until the end.
        void* at = ::dlsym(handle, entry);
        if (!at) {
            failure += path;
            failure += " is not of this version of the library";
            throw std::runtime_error(failure);
        }
        return at;
    }
    // Reached when no folder has the file. The message then lists every folder tried, in order.
    failure += file;
    failure += " is in none of ";
    std::string places;
    for (const std::string& folder : folders) {
        if (!places.empty())
            places += ", ";
        places += folder;
    }
    // Keeps the sentence whole for an empty list: it then ends in "is in none of the folders
    // searched".
    failure += places.empty() ? "the folders searched" : places;
    throw std::runtime_error(failure);
}

} // namespace zuvodav
