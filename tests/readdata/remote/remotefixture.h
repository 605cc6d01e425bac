#ifndef TESTS_READDATA_REMOTE_REMOTEFIXTURE_H
#define TESTS_READDATA_REMOTE_REMOTEFIXTURE_H

// The loopback servers of the remote-input tests (remote_servers.py), a test
// CA made with the openssl command, data files, and child runs of this
// program for cases that depend on the environment read before main.

#include "common/files.h"
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct RemoteServers {
    std::string dir;
    std::string data;
    std::string logs;
    std::string caPem;
    std::map<std::string, int> ports;

    std::string url(const std::string& server, const std::string& path) const;
    // Lines of LOGS/<server>.log holding `needle`.
    std::vector<std::string> logLines(const std::string& server, const std::string& needle) const;
    void clearLog(const std::string& server) const;
    std::string dataFile(const std::string& name) const { return data + "/" + name; }
    // The CA certificate in DER form.
    std::string caDer() const;
};

class IOHandle;

// `reads` random seeks of `h` to a position below `positions`, each followed
// by a read of fewer than `maxLength` bytes that must return the same bytes
// as `local` (the whole file) from there; `seed` chooses them.
void expectRandomReads(IOHandle* h, const std::string& local, int reads, unsigned seed, size_t positions,
                       size_t maxLength);

// Started once per test process, stopped at exit.
const RemoteServers& remoteServers();

struct ChildRun {
    int status = -1;
    std::string out;
    std::string err;
    // What the child wrote with childWrite.
    std::map<std::string, std::string> values;
};

// Runs ChildOnlyRemote.NAME of this program in a new process with a clean proxy
// and AWS environment plus `env` (a value "<unset>" removes a variable).
ChildRun runChild(const std::string& name, const std::vector<std::pair<std::string, std::string>>& env);

// True inside such a child run.
bool inChild();
// Hands a named value back to the parent.
void childWrite(const std::string& key, const std::string& value);

#endif
