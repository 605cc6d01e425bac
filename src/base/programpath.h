#ifndef BASE_PROGRAMPATH_H
#define BASE_PROGRAMPATH_H

#include <string>

// The path of `file` in the folder of the running program (through
// /proc/self/exe, so a link to the driver finds it beside the driver
// itself): where the driver's loadable modules are. Empty, with the reason
// in `why`, when that folder cannot be told (no /proc, or a path longer
// than the system hands out): never a path in the working folder, whose
// files the program does not choose.
std::string besideProgram(const char* file, std::string& why);

#endif
