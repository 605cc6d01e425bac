#ifndef TESTS_COMMON_SCOPEDENV_H
#define TESTS_COMMON_SCOPEDENV_H

// An environment variable set (or unset) for a scope and put back as it was
// when the scope ends, so the caller's environment cannot change a test.

#include <cstdlib>
#include <string>

class ScopedEnv {
public:
    // `value` null unsets the variable.
    ScopedEnv(const char* name, const char* value) : name(name)
    {
        const char* v = getenv(name);
        had = v != nullptr;
        old = v ? v : "";
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name;
    std::string old;
    bool had = false;
};

#endif
