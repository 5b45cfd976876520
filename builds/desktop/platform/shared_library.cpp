#include "platform/shared_library.h"

#include <dlfcn.h>

void* openLibrary(const char* name) {
    // Local: the library's symbols and those of the libraries it brings stay out of the lookups
    // of everything else in the process. Lazy: the functions a caller resolves are looked up
    // then, and what the library calls itself is bound when it is first called, not all at once.
    return dlopen(name, RTLD_LAZY | RTLD_LOCAL);
}

void closeLibrary(void* library) {
    dlclose(library);
}

void* symbolAddress(void* library, const char* name) {
    return dlsym(library, name);
}
