/*
 * Ties a descriptor to a folder's device and inode, so a reused number can be told from the folder
 * itself; hold() has to succeed before live() has an identity to compare with.
 */
#include "base/heldfolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool HeldFolder::hold(int folderFd, const char* folderPath)
{
    struct stat st;
    // Examined before any field is written, so a failed call leaves the earlier record intact.
    if (fstat(folderFd, &st) != 0)
        return false;
    fd = folderFd;
    dev = st.st_dev;
    ino = st.st_ino;
    char resolved[PATH_MAX];
    // A path that cannot be resolved keeps no way back: live() then only
    // trusts the descriptor.
    if (realpath(folderPath, resolved))
        memcpy(path, resolved, strlen(resolved) + 1);
    else
        path[0] = '\0';
    return true;
}

int HeldFolder::live()
{
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino)
        return fd;
    if (!path[0])
        return -1;
    const int again = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (again < 0)
        return -1;
    if (fstat(again, &st) != 0 || st.st_dev != dev || st.st_ino != ino) {
        close(again);
        return -1;
    }
    fd = again;
    return fd;
}
