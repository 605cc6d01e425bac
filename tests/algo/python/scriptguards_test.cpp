// What a script may not do to the run, and what it leaves behind: ending
// the driver's process, forking or replacing it, removing or renaming the
// run's files, threads still running at its end; its own outputs appear
// only when the run succeeds. Each case runs the built driver like a user,
// beside another algorithm whose output must not appear when the run fails.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace {

std::string driverPath()
{
    const char* exe = getenv("TV_DRIVER");
    return exe ? exe : std::string(TV_BINARY_DIR) + "/driver";
}

// A traversal script whose methods run the given lines (one statement
// each, or "pass").
std::string scriptWith(const std::string& open, const std::string& step, const std::string& close)
{
    return "import os, sys, threading, time\n"
           "class E:\n"
           "    def __init__(self, ctx): self.ctx = ctx\n"
           "    def start(self): pass\n"
           "    def step(self, s, e):\n"
           "        " +
           step +
           "\n"
           "    def stop(self): return None\n"
           "class Algo:\n"
           "    def __init__(self, ctx, out): self.ctx, self.out = ctx, out\n"
           "    def open(self):\n"
           "        " +
           open +
           "\n"
           "    def engine(self, ctx): return E(ctx)\n"
           "    def accumulate(self, v): pass\n"
           "    def close(self):\n"
           "        " +
           close + "\n";
}

// The files of a folder, one per line, hidden ones included.
std::string listing(const ScratchDir& dir)
{
    return runCommand("ls -A " + shellQuote(dir.dir()));
}

struct Kit {
    ScratchDir dir;
    std::string inputs;
    explicit Kit(const char* name) : dir(name)
    {
        const std::string data = sourcePath("tests/e2e/data/");
        for (const char* f : {"ref.fa", "ref.fa.fai", "sample.bam", "sample.bam.bai"})
            writeWhole(dir.path(f), readWhole(data + f));
        inputs = "-r " + shellQuote(dir.path("ref.fa")) + " -i " + shellQuote(dir.path("sample.bam"));
    }
    // The run with QualityYield writing qy.txt beside the script's run.
    ChildResult run(const std::string& script, const std::string& options = "-t 3")
    {
        writeWhole(dir.path("s.py"), script);
        return runShell(shellQuote(driverPath()) + " " + options + " " + inputs + " --algo QualityYield " +
                        shellQuote(dir.path("qy.txt")) + " --algo Python " + shellQuote(dir.path("s.py")) + " Algo " +
                        shellQuote(dir.path("out.txt")));
    }
};

}  // namespace

// os._exit and os.abort would end the process at once: with status 0 and
// no outputs, or with the other algorithms' files half-written. They raise
// instead (even caught, the call fails), os.fork and the exec family are
// refused: the run ends 255 naming the script, and no output appears.
TEST(PythonScriptGuards, ProcessExitForkAndExecAreRefused)
{
    Kit kit("python-exit");
    struct Case {
        const char* what;
        std::string open, step, close;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"os._exit in a step", "pass", "os._exit(0)", "pass", "called os._exit(0), which would end"},
        {"os._exit caught", "pass", "pass",
         "try:\n            os._exit(0)\n        except BaseException:\n            pass",
         "called os._exit(0), which would end"},
        {"posix._exit in open", "import posix; posix._exit(3)", "pass", "pass", "called os._exit(3), which would end"},
        {"os.abort in close", "pass", "pass", "os.abort()", "called os.abort(), which would end"},
        {"os.fork in a step", "pass", "os.fork()", "pass", "os.fork: a script may not fork the driver's process"},
        {"os.execv in close", "pass", "pass", "os.execv('/bin/true', ['true'])",
         "os.exec: a script may not replace the driver's process"},
        {"SIGKILL to itself", "import signal; os.kill(os.getpid(), signal.SIGKILL)", "pass", "pass",
         "os.kill: a script may not signal the driver's process"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildResult r = kit.run(scriptWith(c.open, c.step, c.close));
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.message.find("called") != std::string::npos) {
            EXPECT_NE(r.err.find("Python: script " + kit.dir.path("s.py")), std::string::npos) << r.err;
        }
        EXPECT_NE(r.err.find("Python: python execution error"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Fatal Python error"), std::string::npos) << r.err;
        EXPECT_EQ(access(kit.dir.path("qy.txt").c_str(), F_OK), -1) << "an output of a failed run";
        EXPECT_EQ(listing(kit.dir).find(".tmp."), std::string::npos) << listing(kit.dir);
    }
    // At the top of the script: the load fails (before any work), no fork
    // child runs the rest of the script.
    ChildResult top = kit.run("import os\nos._exit(0)\n");
    EXPECT_EQ(top.status, 1) << top.err;
    EXPECT_NE(top.err.find("Python: Error loading script file"), std::string::npos) << top.err;
}

// A script runs with the driver's rights and may close its descriptors or
// put other files under their numbers. The run then fails, and its files
// were left behind (the staged outputs, the run directory), or worse: a
// folder put under the run directory's number was emptied in its place.
// The run's files are found again by their folders' paths, and nothing
// outside them is touched.
TEST(PythonScriptGuards, ClosedOrReplacedDescriptorsLeaveNoDebris)
{
    Kit kit("python-descriptors");
    runCommand("mkdir " + shellQuote(kit.dir.path("decoy")) + " && touch " + shellQuote(kit.dir.path("decoy/keep")));
    const std::string stage = "self.f = open(self.ctx.output(self.out), 'w')";
    const struct {
        const char* what;
        std::string open;
    } cases[] = {
        {"closed", stage + "; [os.closerange(3, 4096)]"},
        {"replaced", stage + "; d = os.open('" + kit.dir.path("decoy") +
                         "', os.O_RDONLY); [os.dup2(d, n) for n in range(3, 1024) "
                         "if n not in (d, self.f.fileno()) and os.path.exists('/proc/self/fd/%d' % n)]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChildResult r = kit.run(scriptWith(c.open, "pass", "raise ValueError('late')"));
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_EQ(listing(kit.dir), "decoy\nref.fa\nref.fa.fai\ns.py\nsample.bam\nsample.bam.bai\n");
        EXPECT_EQ(runCommand("ls -A " + shellQuote(kit.dir.path("decoy"))), "keep\n");
    }
}

// Names that are no ASCII (the examples failed on "étapes.tsv" with
// UnicodeEncodeError in ctx.output() and open()) are the bytes the user
// gave, whatever the locale.
TEST(PythonScriptGuards, NonAsciiNamesAreTheirUtf8Bytes)
{
    Kit kit("python-names");
    const std::string out = kit.dir.path("\xc3\xa9tapes.tsv"), side = kit.dir.path("donn\xc3\xa9"
                                                                                   "es.txt");
    const std::string open = "self.f = open(self.ctx.output(self.out), 'w'); self.f.write('%s\\n' % self.out); "
                             "open('" +
                             side + "', 'w').write('side\\n')";
    writeWhole(kit.dir.path("s.py"), scriptWith(open, "pass", "self.f.close()"));
    for (const char* locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        ChildResult r = runShell(std::string("LC_ALL=") + locale + " " + shellQuote(driverPath()) + " " + kit.inputs +
                                 " --algo Python " + shellQuote(kit.dir.path("s.py")) + " Algo " + shellQuote(out));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readWhole(out), out + "\n");
        EXPECT_EQ(readWhole(side), "side\n");
        runCommand("rm " + shellQuote(out) + " " + shellQuote(side));
    }
}

// Removing or renaming an input, its index or another output's name is
// refused before the file is touched, as writing over it is.
TEST(PythonScriptGuards, RemovingOrRenamingRunFilesIsRefused)
{
    Kit kit("python-remove");
    struct Case {
        const char* call;
        const char* target;  // the file that must stay as it was
        const char* message;
    };
    const std::vector<Case> cases = {
        {"os.remove(D + 'sample.bam')", "sample.bam", "is an input of the run"},
        {"os.unlink(D + 'sample.bam.bai')", "sample.bam.bai", "is an input of the run"},
        {"os.rename(D + 'ref.fa', D + 'moved.fa')", "ref.fa", "is an input of the run"},
        {"os.replace(D + 'ref.fa.fai', D + 'moved.fai')", "ref.fa.fai", "is an input of the run"},
        {"import shutil; shutil.move(D + 'sample.bam', D + 'x.bam')", "sample.bam", "is an input of the run"},
        {"os.remove(D + 'qy.txt')", nullptr, "is an output of the run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        std::string before = c.target ? readWhole(kit.dir.path(c.target)) : "";
        ChildResult r = kit.run(scriptWith("D = '" + kit.dir.dir() + "/'; " + c.call, "pass", "pass"));
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find("PermissionError: File "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.target) {
            EXPECT_TRUE(readWhole(kit.dir.path(c.target)) == before) << c.target << " changed";
        }
        EXPECT_EQ(access(kit.dir.path("qy.txt").c_str(), F_OK), -1) << "an output of a failed run";
    }
    // A file of the script's own may go.
    writeWhole(kit.dir.path("mine.txt"), "x");
    ChildResult own = kit.run(scriptWith("os.remove('" + kit.dir.path("mine.txt") + "')", "pass", "pass"));
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(access(kit.dir.path("mine.txt").c_str(), F_OK), -1);
}

// A thread of the script's still running after close() ended the run with
// the interpreter's fatal error (134) after the outputs were in place. It
// is given a moment, then the run ends 255 naming the script before any
// output is put in place. Joined threads, and ones that end by themselves
// at once, are fine.
TEST(PythonScriptGuards, ThreadLeftRunningEndsTheRunBeforeOutputs)
{
    Kit kit("python-threads");
    const std::string loop = "threading.Thread(target=lambda: [time.sleep(0.01) for _ in iter(int, 1)]";
    for (const char* daemon : {"", ", daemon=True"}) {
        SCOPED_TRACE(std::string("thread") + daemon);
        ChildResult r = kit.run(scriptWith(loop + daemon + ").start()", "pass", "pass"));
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find("Python: script " + kit.dir.path("s.py") + " left 1 thread(s) running after close()"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("Fatal Python error"), std::string::npos) << r.err;
        EXPECT_EQ(access(kit.dir.path("qy.txt").c_str(), F_OK), -1) << "an output of a failed run";
    }
    const std::vector<std::string> fine = {
        "self.t = threading.Thread(target=time.sleep, args=(0.2,)); self.t.start()",
        "threading.Thread(target=time.sleep, args=(0.1,)).start()",
    };
    for (const std::string& open : fine) {
        SCOPED_TRACE(open);
        std::string close = open.find("self.t") != std::string::npos ? "self.t.join()" : "pass";
        ChildResult r = kit.run(scriptWith(open, "pass", close));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(access(kit.dir.path("qy.txt").c_str(), F_OK), 0);
    }
}

// The system's C extension modules load in a script's interpreter (they
// failed with "undefined symbol: PyFloat_Type") and work.
TEST(PythonScriptGuards, SystemExtensionModulesImport)
{
    Kit kit("python-extensions");
    const std::string use = "import statistics, decimal, ctypes, sqlite3, bz2, lzma, ssl, mmap, _json, math, json\n"
                            "        assert statistics.median([3, 1, 2]) == 2\n"
                            "        assert decimal.Decimal('1.1') + decimal.Decimal('2.2') == decimal.Decimal('3.3')\n"
                            "        assert ctypes.sizeof(ctypes.c_uint32) == 4\n"
                            "        assert sqlite3.connect(':memory:').execute('select 40 + 2').fetchone() == (42,)\n"
                            "        assert bz2.decompress(bz2.compress(b'abc')) == b'abc'\n"
                            "        assert lzma.decompress(lzma.compress(b'abc')) == b'abc'\n"
                            "        assert ssl.create_default_context() is not None\n"
                            "        assert len(mmap.mmap(-1, 4096)) == 4096\n"
                            "        assert json.loads('[1, 2.5]') == [1, 2.5]\n"
                            "        open(ctx_out(self), 'w').write('ok\\n')";
    std::string script = "ctx_out = lambda a: a.ctx.output(a.out)\n" + scriptWith(use, "pass", "pass");
    ChildResult r = kit.run(script);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("undefined symbol"), std::string::npos) << r.err;
    EXPECT_EQ(readWhole(kit.dir.path("out.txt")), "ok\n");
}

// A script's outputs named through ctx.output() are written under a staged
// name: in place when the run succeeds, gone when it fails or is
// interrupted (the depth example left a partial depth.tsv after SIGTERM).
// output() is refused for a run's input, before open(), and returns the
// same name for the same output.
TEST(PythonScriptGuards, ScriptOutputsAppearOnlyWhenTheRunSucceeds)
{
    Kit kit("python-outputs");
    const std::string out = kit.dir.path("out.txt");
    const std::string write = "self.f = open(self.ctx.output(self.out), 'w'); self.f.write('partial\\n'); "
                              "assert self.ctx.output(self.out) == self.f.name and self.f.name != self.out; "
                              "assert self.ctx.output('-') == '/dev/stdout' and "
                              "self.ctx.output('/dev/null') == '/dev/null'";
    // Success: in place, nothing staged left.
    ChildResult ok = kit.run(scriptWith(write, "pass", "self.f.write('whole\\n'); self.f.close()"));
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(readWhole(out), "partial\nwhole\n");
    EXPECT_EQ(listing(kit.dir).find(".tmp."), std::string::npos) << listing(kit.dir);
    // A failure: the earlier file stays as it was, nothing staged is left.
    ChildResult failed = kit.run(scriptWith(write + "; self.f.flush()", "raise ValueError('late')", "pass"));
    EXPECT_EQ(failed.status, 255) << failed.err;
    EXPECT_EQ(readWhole(out), "partial\nwhole\n");
    EXPECT_EQ(listing(kit.dir).find(".tmp."), std::string::npos) << listing(kit.dir);
    // Interrupted: SIGTERM while a step waits.
    writeWhole(kit.dir.path("s.py"),
               scriptWith(write + "; self.f.flush()",
                          "open('" + kit.dir.path("waiting") + "', 'w').close(); time.sleep(30)", "pass"));
    std::string cmd = shellQuote(driverPath()) + " -t 2 " + kit.inputs + " --algo Python " +
                      shellQuote(kit.dir.path("s.py")) + " Algo " + shellQuote(out) + " 2>/dev/null & pid=$!; " +
                      "for i in $(seq 300); do [ -e " + shellQuote(kit.dir.path("waiting")) +
                      " ] && break; sleep 0.05; done; kill -TERM $pid; wait $pid; echo $?";
    runCommand("rm -f " + out);
    EXPECT_EQ(runCommand(cmd), "143\n");
    EXPECT_EQ(access(out.c_str(), F_OK), -1) << "a partial output after SIGTERM";
    EXPECT_EQ(listing(kit.dir).find(".tmp."), std::string::npos) << listing(kit.dir);

    // qy.txt of the runs above would count as a file the run reads.
    runCommand("rm -f " + shellQuote(kit.dir.path("qy.txt")));
    struct Refused {
        std::string where, call, message;
    };
    const std::vector<Refused> refused = {
        {"open", "self.ctx.output('" + kit.dir.path("sample.bam") + "')",
         "PermissionError: Output file " + kit.dir.path("sample.bam") + " is also an input of the run"},
        {"open", "self.ctx.output('" + kit.dir.path("qy.txt") + "')",
         "PermissionError: Output file " + kit.dir.path("qy.txt") + " is also another output of the run"},
        {"init", "ctx.output(out)", "RuntimeError: output: a script's outputs are named from open() on"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.call);
        std::string script = scriptWith(c.where == "open" ? c.call : "pass", "pass", "pass");
        if (c.where == "init") {
            size_t at = script.find("self.ctx, self.out = ctx, out");
            script.insert(at, c.call + "; ");
        }
        ChildResult r = kit.run(script);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}
