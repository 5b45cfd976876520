// Shared libraries found by name while the process runs, and their functions found by name: the
// one place that asks the dynamic loader for either.
#pragma once

// The library `name`, opened local and lazy (see shared_library.cpp), or nullptr when no library
// of that name can be loaded.
void* openLibrary(const char* name);

void closeLibrary(void* library);

// The address `library` gives the symbol `name`, or nullptr when it has none of that name.
void* symbolAddress(void* library, const char* name);

// `function` pointed at the function `name` of `library`, typed as the caller declares it;
// false, and `function` null, when the library has none of that name. The type is the caller's
// word: the loader knows names, not signatures.
template <typename Function>
bool resolveFunction(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(symbolAddress(library, name));
    return function != nullptr;
}
