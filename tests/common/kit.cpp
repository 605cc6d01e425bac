/*
 * Locates the benchmark files and turns absent ones into a message to skip or fail with. The
 * environment is read on each call, so a test can change it in between.
 */
#include "common/kit.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/files.h"

std::string kitDir()
{
    return sourcePath("../shared/bench/data-small");
}

std::string kitPath(const std::string& name)
{
    return kitDir() + "/" + name;
}

bool kitRequired()
{
    const char* v = getenv("TV_REQUIRE_KIT");
    return v && strcmp(v, "1") == 0;
}

std::string missingKitFiles(std::initializer_list<const char*> names)
{
    std::string missing;
    for (const char* name : names)
        if (access(kitPath(name).c_str(), R_OK) != 0)
            missing += std::string(missing.empty() ? "" : ", ") + name;
    if (missing.empty())
        return "";
    return "the benchmark kit's small set is not at " + kitDir() + " (no " + missing + ")";
}

bool kitCasesHere(std::initializer_list<const char*> names)
{
    const std::string missing = missingKitFiles(names);
    if (missing.empty())
        return true;
    // ADD_FAILURE records the failure without leaving the function, so the caller still gets false
    // and must pass over its kit cases.
    if (kitRequired())
        ADD_FAILURE() << missing << " (TV_REQUIRE_KIT=1)";
    else
        fprintf(stderr, "%s: its cases are left out\n", missing.c_str());
    return false;
}
