/*
 * Process entry point: whatever driverMain returns becomes the program's exit status.
 */
#include "driver/driver.h"

int main(int argc, char** argv)
{
    return driverMain(argc, argv);
}
