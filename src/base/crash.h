#ifndef BASE_CRASH_H
#define BASE_CRASH_H

// Crash reports: fatal signals print the registers and a backtrace, an
// uncaught exception prints its type and text, then the default action
// follows (a core, or abort).
void installCrashHandlers();

// A line the crash report ends with (null: none), such as where the run's
// temporary files were left. The text is copied; at most 4095 bytes.
void setCrashNote(const char* text);

// Operating system and processor, built once (the driver's banner).
const char* systemInfoReport();

// Start-up probe of the compression library.
void zlibProbe();

#endif
