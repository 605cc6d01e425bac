#ifndef TESTS_ALGO_ONCO_ONCOKIT_H
#define TESTS_ALGO_ONCO_ONCOKIT_H

// What the tumor/normal caller tests share: the committed slice (a
// reference with a tumor and a normal BAM) and a file check. The driver
// runs through common/driverrun.h's runDriver, which hands back the exit
// status and both outputs.

#include <unistd.h>

#include <string>

#include "common/driverrun.h"
#include "common/files.h"

// A file of the committed tumor/normal slice.
inline std::string slice(const std::string& name)
{
    return sourcePath("tests/algo/onco/data/" + name);
}

inline bool fileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

#endif
