// Remote inputs through the module tv_remote.so beside the driver, loaded
// on the first URL a run opens: a run that reads only local files never
// maps the TLS and crypto libraries (their loading and relocation were a
// large share of every run's start-up).

#include <cerrno>
#include <string>

#include "base/programpath.h"
#include "readdata/io/iohandle.h"

namespace {

struct RemoteModule {
    IOHandleOpener (*opener)(const char* scheme) = nullptr;
    std::string error;  // why it could not be loaded
};

// Loaded once, by whichever thread opens the first URL (the static's
// initialisation is the lock); a failure is kept and told on every open.
const RemoteModule& remoteModule()
{
    static const RemoteModule module = [] {
        RemoteModule m;
        std::string where, why;
        void* entry = moduleEntry("tv_remote.so", "tvRemoteOpener", where, why);
        if (entry)
            m.opener = reinterpret_cast<IOHandleOpener (*)(const char*)>(entry);
        else
            m.error = "Failed to load the remote-access module " + where + ": " + why;
        return m;
    }();
    return module;
}

IOHandle* openRemote(const char* scheme, const char* path, const char* mode)
{
    const RemoteModule& m = remoteModule();
    IOHandleOpener open = m.opener ? m.opener(scheme) : nullptr;
    if (!open) {
        noteOpenFailure(ELIBACC,
                        m.opener ? "the remote-access module has no opener for " + std::string(scheme) : m.error);
        return nullptr;
    }
    return open(path, mode);
}

IOHandle* openHttp(const char* path, const char* mode)
{
    return openRemote("http", path, mode);
}

IOHandle* openHttps(const char* path, const char* mode)
{
    return openRemote("https", path, mode);
}

IOHandle* openS3(const char* path, const char* mode)
{
    return openRemote("s3", path, mode);
}

struct Registration {
    Registration()
    {
        setRemoteOpener("http", openHttp);
        setRemoteOpener("https", openHttps);
        setRemoteOpener("s3", openS3);
    }
} registration;

}  // namespace
