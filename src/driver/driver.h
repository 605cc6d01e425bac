#ifndef DRIVER_DRIVER_H
#define DRIVER_DRIVER_H

// The `driver` command. `main` only calls driverMain, so tests can run the
// command in-process with probe algorithms registered in the test program.

#include <atomic>

// Runs the command; returns its exit status (0 or 1). A failure inside an
// algorithm's init or finish, a pool task, a walker or the merger ends the
// process at once with status 255 (endRunWithError), as SIGINT, SIGTERM and
// SIGHUP end it with 128 plus the signal; either way the run's temporary
// directory and unfinished outputs are removed first.
int driverMain(int argc, char** argv);

// "Usage: ..." with the driver options and the listed algorithms, to
// standard error.
void printDriverUsage(const char* program);

// The driver's pool threads keep running tasks while this is above 0; only
// the main thread writes it.
extern std::atomic<int> poolRunning;

// The release string printed by --version and in the run banner.
const char* driverRelease();

#endif
