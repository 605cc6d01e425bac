// The entry of the module tv_remote.so: the driver's loader
// (readdata/io/remoteloader.cpp) asks it for the opener of each scheme it was
// handed a URL of.

#include <cstring>

#include "readdata/remote/httpfile.h"

extern "C" __attribute__((visibility("default"))) IOHandleOpener tvRemoteOpener(const char* scheme)
{
    if (!strcmp(scheme, "http") || !strcmp(scheme, "https"))
        return openHttpObject;
    if (!strcmp(scheme, "s3"))
        return openS3Object;
    return nullptr;
}
