#ifndef BASE_PROGRAMPATH_H
#define BASE_PROGRAMPATH_H

#include <string>

// The path of `file` in the folder of the running program (through
// /proc/self/exe, so a link to the driver finds it beside the driver
// itself): where the driver's loadable modules are.
std::string besideProgram(const char* file);

#endif
