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

// Loads the module `file` beside the program (RTLD_LOCAL: its own symbols
// stay its own, its calls into the program's libraries bind to the
// program) and returns its symbol `entry`. Null when either fails, with the
// path tried (or `file`, when there was none) in `where` and the reason in
// `why`.
void* moduleEntry(const char* file, const char* entry, std::string& where, std::string& why);

#endif
