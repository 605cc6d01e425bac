// The driver with the assembly probe "_AsmProbe" registered (its source is
// the test program's, tests/algo/assembler/asmprobe.cpp), for the probe
// scripts and the assembly benchmark:
//   asmprobe_driver DRIVER_ARGS... --algo _AsmProbe OUT --windows BED ...
#include "driver/driver.h"

int main(int argc, char** argv)
{
    return driverMain(argc, argv);
}
