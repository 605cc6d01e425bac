// In ASan builds the driver children of these tests record whole stacks
// for every allocation. CPython 3.11 never frees the blocks it allocates
// while readying its static types, and scripts/sanitize.d/lsan.supp names
// those by PyType_Ready; libpython has no frame pointers, so with the
// default fast unwinding their stacks end inside it and could only be
// matched by the whole library, which would hide leaks of our own code
// called from Python as well.

#include <cstdlib>
#include <string>

namespace {

#if defined(__SANITIZE_ADDRESS__)
const bool kWholeStacks = [] {
    const char* options = std::getenv("ASAN_OPTIONS");
    std::string value = options && *options ? std::string(options) + ":" : std::string();
    setenv("ASAN_OPTIONS", (value + "fast_unwind_on_malloc=0").c_str(), 1);
    return true;
}();
#endif

}  // namespace
