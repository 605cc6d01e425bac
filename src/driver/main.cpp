/*
 * Prints the program's version for --version; other runs return 0 silently.
 */
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc > 1 && !strcmp(argv[1], "--version")) {
        printf("Tarvesim %s\n", TARVESIM_VERSION);
        return 0;
    }
    return 0;
}
