// The Python algorithm run as users run it: the built driver with scripts of
// tests/algo/python/scripts or written here, checked on the calls the script
// saw, the files it wrote and the driver's messages and exit status.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/files.h"
#include "common/kit.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace {

std::string driverPath()
{
    const char* exe = getenv("TV_DRIVER");
    return exe ? exe : std::string(TV_BINARY_DIR) + "/driver";
}

std::string script(const std::string& name)
{
    return shellQuote(sourcePath("tests/algo/python/scripts/" + name));
}

// The small fixture: chr1 and chr2 of 12000 bases, chr3 of 8000; read
// groups rg1 and rg2.
std::string smallInputs()
{
    return "-r " + shellQuote(sourcePath("tests/e2e/data/ref.fa")) + " -i " +
           shellQuote(sourcePath("tests/e2e/data/sample.bam"));
}

ChildResult runDriverWords(const std::string& words)
{
    return runShell(shellQuote(driverPath()) + " " + words);
}

std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string f;
    while (std::getline(in, f, '\t'))
        out.push_back(f);
    return out;
}

struct Fragment {
    std::string contig;
    unsigned start, end;
    bool operator<(const Fragment& o) const { return contig != o.contig ? contig < o.contig : start < o.start; }
};

const std::map<std::string, unsigned> smallContigs = {{"chr1", 12000}, {"chr2", 12000}, {"chr3", 8000}};

// Checks the call protocol in the trace of one traversal run and returns
// the fragments accumulated, in accumulation order.
std::vector<Fragment> checkTraversalTrace(const std::vector<std::string>& trace, const std::string& mode,
                                          size_t workers)
{
    std::vector<Fragment> accumulated;
    EXPECT_GE(trace.size(), 3u);
    if (trace.size() < 3)
        return accumulated;
    EXPECT_EQ(fields(trace.front())[1], "class");
    EXPECT_EQ(fields(trace.front())[2], mode);
    EXPECT_EQ(fields(trace[1])[1], "open");
    EXPECT_EQ(fields(trace.back())[1], "close");
    // Per engine: the thread that made it, its open shard and the next step
    // start expected. Engines keep their objects alive, so ids are unique.
    std::map<std::string, std::string> engineThread;
    std::set<std::string> accumulateThreads;
    std::map<std::string, Fragment> open;
    std::map<std::string, unsigned> nextStep;
    std::vector<Fragment> started;
    for (size_t i = 2; i + 1 < trace.size(); ++i) {
        std::vector<std::string> f = fields(trace[i]);
        const std::string& thread = f[0];
        const std::string& call = f[1];
        if (call == "engine") {
            EXPECT_EQ(f[2], mode);
            engineThread[f[3]] = thread;
            continue;
        }
        if (call == "accumulate") {
            accumulateThreads.insert(thread);
            accumulated.push_back(
                {f[2], static_cast<unsigned>(std::stoul(f[3])), static_cast<unsigned>(std::stoul(f[4]))});
            continue;
        }
        const std::string& engine = f[2];
        if (!engineThread.count(engine) || engineThread[engine] != thread) {
            ADD_FAILURE() << "an engine call on another thread than its engine's: " << trace[i];
            continue;
        }
        if (call == "start") {
            EXPECT_FALSE(open.count(engine)) << "start inside a shard: " << trace[i];
            Fragment s{f[3], static_cast<unsigned>(std::stoul(f[4])), static_cast<unsigned>(std::stoul(f[5]))};
            open[engine] = s;
            nextStep[engine] = s.start;
            started.push_back(s);
        } else if (call == "step") {
            if (!open.count(engine)) {
                ADD_FAILURE() << "step outside a shard: " << trace[i];
                continue;
            }
            unsigned s = static_cast<unsigned>(std::stoul(f[3])), e = static_cast<unsigned>(std::stoul(f[4]));
            EXPECT_EQ(s, nextStep[engine]) << trace[i];
            EXPECT_EQ(e, std::min(s + 1000, open[engine].end)) << trace[i];
            nextStep[engine] = e;
        } else if (call == "stop") {
            if (!open.count(engine)) {
                ADD_FAILURE() << "stop outside a shard";
                continue;
            }
            EXPECT_EQ(nextStep[engine], open[engine].end) << "the steps stop short of the shard end";
            open.erase(engine);
        } else {
            ADD_FAILURE() << "unexpected call " << trace[i];
        }
    }
    // One engine per worker: never more than the threads of the run.
    EXPECT_GE(engineThread.size(), 1u);
    EXPECT_LE(engineThread.size(), workers);
    EXPECT_TRUE(open.empty()) << "a shard without stop";
    EXPECT_EQ(accumulateThreads.size(), 1u) << "accumulate on several threads";
    std::sort(started.begin(), started.end());
    std::vector<Fragment> sorted = accumulated;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.size(), started.size());
    for (size_t i = 0; i < std::min(sorted.size(), started.size()); ++i) {
        EXPECT_EQ(sorted[i].contig, started[i].contig);
        EXPECT_EQ(sorted[i].start, started[i].start);
    }
    return accumulated;
}

}  // namespace

// One engine per worker (a pool thread may run two workers in turn), each
// engine's calls on the thread that made it, start/steps/stop per shard
// with 1000-base steps tiling it, accumulate on one thread in plan order
// (contig order, then position), close last; run only without inputs.
TEST(PythonAlgo, CallProtocol)
{
    ScratchDir dir("python-protocol");
    struct Case {
        std::string options;
        size_t workers;
        std::string mode;
        std::map<std::string, std::vector<std::pair<unsigned, unsigned>>> covered;
    };
    const std::vector<Case> cases = {
        {"-t 1", 1, "unsharded", {}},
        {"-t 3 --traverse_param 5000/1000", 3, "unsharded", {}},
        {"-t 3 --traverse_param 5000/1000 --shard chr1:2001-9000 --shard chr3",
         3,
         "sharded",
         {{"chr1", {{2000, 9000}}}, {"chr3", {{0, 8000}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::string out = dir.path("trace.tsv");
        ChildResult run =
            runDriverWords(c.options + " " + smallInputs() + " --algo Python " + script("trace.py") + " Trace " + out);
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<Fragment> acc = checkTraversalTrace(splitLines(readWhole(out)), c.mode, c.workers);
        // Plan order: contigs in reference order, positions rising.
        std::map<std::string, std::vector<std::pair<unsigned, unsigned>>> covered;
        for (size_t i = 0; i < acc.size(); ++i) {
            if (i) {
                bool sameContig = acc[i].contig == acc[i - 1].contig;
                EXPECT_TRUE(acc[i].contig > acc[i - 1].contig || (sameContig && acc[i].start >= acc[i - 1].end))
                    << "accumulate out of plan order at " << acc[i].contig << ":" << acc[i].start;
            }
            auto& spans = covered[acc[i].contig];
            if (!spans.empty() && spans.back().second == acc[i].start)
                spans.back().second = acc[i].end;
            else
                spans.push_back({acc[i].start, acc[i].end});
        }
        if (c.covered.empty()) {
            for (const auto& contig : smallContigs)
                EXPECT_EQ(covered[contig.first], (std::vector<std::pair<unsigned, unsigned>>{{0, contig.second}}));
        } else {
            EXPECT_EQ(covered, c.covered);
        }
        for (const char* timer :
             {"algo.open", "engine.start", "engine.step", "engine.stop", "algo.accumulate", "algo.close"})
            EXPECT_NE(run.err.find(std::string(timer) + ": "), std::string::npos) << timer;
        EXPECT_EQ(run.err.find("algo.run"), std::string::npos);
    }

    // Without inputs or reference: class, open, run, close.
    std::string out = dir.path("passthru.tsv");
    ChildResult run = runDriverWords("--algo Python " + script("trace.py") + " Trace " + out);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> calls;
    for (const std::string& line : splitLines(readWhole(out)))
        calls.push_back(fields(line)[1]);
    EXPECT_EQ(calls, (std::vector<std::string>{"class", "open", "run", "close"}));
    EXPECT_NE(run.err.find("algo.run: "), std::string::npos);
}

// Every failure ends with one message and the status of its phase, never
// with a crash or an interpreter fatal error; a script error names the
// script and its line.
TEST(PythonAlgo, Errors)
{
    ScratchDir dir("python-errors");
    const std::string engineClass = "class E:\n"
                                    "    def start(self): pass\n"
                                    "    def step(self, s, e):\n"
                                    "        STEP\n"
                                    "    def stop(self): pass\n"
                                    "class Algo:\n"
                                    "    def __init__(self, ctx, *words): pass\n"
                                    "    def open(self): pass\n"
                                    "    def engine(self, ctx): ENGINE\n"
                                    "    def accumulate(self, v): pass\n"
                                    "    def close(self): pass\n";
    auto withStep = [&](const std::string& step, const std::string& engine = "return E()") {
        std::string s = "import sys\n" + engineClass;
        s.replace(s.find("STEP"), 4, step);
        s.replace(s.find("ENGINE"), 6, engine);
        return s;
    };
    struct Case {
        const char* what;
        std::string script;  // "" for none
        std::string words;   // after --algo Python
        bool inputs;
        int status;
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    };
    const std::string fifo = dir.path("fifo.py");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<Case> cases = {
        {"no script word", "", "", true, 1, {"Python: missing script file"}, {}},
        {"an option word", withStep("pass"), "SCRIPT Algo -x", true, 1, {"Python: unknown option"}, {}},
        {"no such file",
         "",
         "/nonexistent/s.py",
         true,
         1,
         {"Python: Failed to open script file /nonexistent/s.py, No such file or directory",
          "Python: Error loading script file"},
         {}},
        // A folder opens and reads as an empty script: the error named a
        // missing class instead.
        {"a folder as script",
         "",
         "/",
         true,
         1,
         {"Python: Failed to open script file /, Is a directory", "Python: Error loading script file"},
         {"AttributeError"}},
        // A FIFO would block the open: refused before, by name.
        {"a FIFO as script",
         "",
         fifo,
         true,
         1,
         {"Error: Failed to open " + fifo + ": not a regular file, inputs must be seekable"},
         {"Error loading script file"}},
        // A device would be read without end: refused before it is opened.
        {"a device as script",
         "",
         "/dev/zero",
         true,
         1,
         {"Error: Failed to open /dev/zero: not a regular file, inputs must be seekable"},
         {"Error loading script file", "bad_alloc"}},
        {"syntax error",
         "def f(:\n",
         "SCRIPT",
         true,
         1,
         {"SyntaxError", "s.py\", line 1", "Python: Error loading script file"},
         {}},
        {"top-level exit",
         "import sys\nsys.exit(0)\n",
         "SCRIPT",
         true,
         1,
         {"Python: Error loading script file"},
         {"Traceback"}},
        {"no such class",
         withStep("pass"),
         "SCRIPT Missing",
         true,
         1,
         {"AttributeError", "Python: Error loading script file"},
         {}},
        {"not callable", "Algo = 3\n", "SCRIPT", true, 1, {"Python: Algo is not callable", "Error loading"}, {}},
        {"no engine",
         "class Algo:\n    def __init__(self, ctx): pass\n",
         "SCRIPT",
         true,
         255,
         {"Algo does not support traversal mode, Algo.engine() method is not defined"},
         {}},
        {"no run",
         "class Algo:\n    def __init__(self, ctx): pass\n",
         "SCRIPT",
         false,
         255,
         {"Algo does not support non-traversal mode, Algo.run() method is not defined"},
         {}},
        {"exit in step",
         withStep("sys.exit(3)"),
         "SCRIPT",
         true,
         255,
         {"Python: python execution error"},
         {"Traceback"}},
        {"raise in step",
         withStep("raise ValueError('bad step %d' % s)"),
         "SCRIPT",
         true,
         255,
         {"Traceback", "s.py\", line 5, in step", "ValueError: bad step", "Python: python execution error"},
         {}},
        {"raise in engine",
         withStep("pass", "raise KeyError('no engine')"),
         "SCRIPT",
         true,
         255,
         {"KeyError: 'no engine'", "Python: python execution error"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.path("s.py");
        writeWhole(path, c.script);
        std::string words = c.words;
        size_t at = words.find("SCRIPT");
        if (at != std::string::npos)
            words.replace(at, 6, shellQuote(path));
        ChildResult run =
            runDriverWords("-t 3 " + std::string(c.inputs ? smallInputs() : "") + " --algo Python " + words);
        EXPECT_EQ(run.status, c.status) << run.err;
        for (const std::string& e : c.expected)
            EXPECT_NE(run.err.find(e), std::string::npos) << "missing \"" << e << "\" in\n" << run.err;
        for (const std::string& e : c.absent)
            EXPECT_EQ(run.err.find(e), std::string::npos) << "unexpected \"" << e << "\" in\n" << run.err;
        EXPECT_EQ(run.err.find("Fatal Python error"), std::string::npos) << run.err;
    }
}

// The interpreter is a module beside the driver, loaded by the first Python
// algorithm: the driver does not link libpython, help and argument errors
// need no module, a missing module is one error naming it, and the error
// catalogue still lists every error text of the module.
TEST(PythonAlgo, ModuleLoadedOnlyToRun)
{
    std::string needed = runCommand("readelf -d " + shellQuote(driverPath()));
    EXPECT_NE(needed.find("(NEEDED)"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libpython"), std::string::npos) << needed;

    ScratchDir dir("python-module");
    std::string alone = dir.path("driver");
    runCommand("cp " + shellQuote(driverPath()) + " " + shellQuote(alone));
    ChildResult help = runShell(shellQuote(alone) + " -h --algo Python");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.err, "Usage for Python:\n  driver -r reference.fasta [driver_options] \\\n         --algo Python "
                        "script.py [class [args]]\nOptions for Python:\n");
    ChildResult noScript = runShell(shellQuote(alone) + " " + smallInputs() + " --algo Python");
    EXPECT_EQ(noScript.status, 1);
    EXPECT_NE(noScript.err.find("Python: missing script file"), std::string::npos) << noScript.err;
    ChildResult missing = runShell(shellQuote(alone) + " " + smallInputs() + " --algo Python " + script("trace.py"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Error: Failed to load the Python module " + dir.path("tv_python.so") + ": "),
              std::string::npos)
        << missing.err;

    std::string listed = runDriverWords("--query_error_format").err;
    std::regex literal(R"re((?:ERROR_FORMAT\(|THROW_ERROR\(\w+::\w+,)\s*"((?:[^"\\]|\\.)*)")re");
    size_t texts = 0;
    for (const char* source : {"pythonalgo.cpp", "pymodule.cpp", "pyread.cpp", "pycontext.cpp", "pycontextdepth.cpp"}) {
        std::string code = readWhole(sourcePath(std::string("src/algo/python/embedded/") + source));
        for (std::sregex_iterator m(code.begin(), code.end(), literal), end; m != end; ++m) {
            std::string text = std::regex_replace((*m)[1].str(), std::regex(R"(\\n)"), "\n");
            ++texts;
            EXPECT_NE(listed.find("\t" + text), std::string::npos) << source << ": " << text;
        }
    }
    EXPECT_GE(texts, 5u);
}

// Two algorithms of one script: separate globals, modules and types; the
// interpreter ends cleanly after both.
TEST(PythonAlgo, SubInterpretersAreSeparate)
{
    ScratchDir dir("python-isolation");
    std::string path = dir.path("iso.py");
    writeWhole(path, "import sys, tarvesim\n"
                     "SEEN = []\n"
                     "class Algo:\n"
                     "    def __init__(self, ctx, out):\n"
                     "        SEEN.append(out)\n"
                     "        self.out = out\n"
                     "        self.ids = (id(tarvesim), id(type(ctx)), id(sys.modules['__main__']))\n"
                     "    def open(self): pass\n"
                     "    def run(self): pass\n"
                     "    def close(self):\n"
                     "        with open(self.out, 'w') as f:\n"
                     "            f.write('%d %d %d %d\\n' % ((len(SEEN),) + self.ids))\n");
    std::string a = dir.path("a.txt"), b = dir.path("b.txt");
    ChildResult run = runDriverWords("--algo Python " + shellQuote(path) + " Algo " + a + " --algo Python " +
                                     shellQuote(path) + " Algo " + b);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> fa = splitLines(readWhole(a)), fb = splitLines(readWhole(b));
    ASSERT_EQ(fa.size(), 1u);
    ASSERT_EQ(fb.size(), 1u);
    std::stringstream ia(fa[0]), ib(fb[0]);
    long long va[4], vb[4];
    for (int i = 0; i < 4; ++i) {
        ia >> va[i];
        ib >> vb[i];
    }
    EXPECT_EQ(va[0], 1);
    EXPECT_EQ(vb[0], 1);
    for (int i = 1; i < 4; ++i)
        EXPECT_NE(va[i], vb[i]) << "object " << i << " shared by the two algorithms";
    EXPECT_EQ(run.err.find("Fatal Python error"), std::string::npos);
}

// A word that is no UTF-8 (a Linux file name in Latin-1) reaches the script
// as python3 passes argv: open() of it opens the same bytes' file.
TEST(PythonAlgo, WordsThatAreNoUtf8ReachTheScript)
{
    ScratchDir dir("python-bytes");
    std::string path = dir.path("bytes.py");
    writeWhole(path, "import os\n"
                     "class Algo:\n"
                     "    def __init__(self, ctx, word, out):\n"
                     "        self.word, self.out = word, out\n"
                     "    def open(self): pass\n"
                     "    def run(self): pass\n"
                     "    def close(self):\n"
                     "        with open(self.word, 'rb') as f, open(self.out, 'w') as o:\n"
                     "            o.write(os.fsencode(self.word).hex() + ' ' + f.read().decode())\n");
    std::string named = dir.path("caf\xe9.tsv");
    writeWhole(named, "inside");
    std::string out = dir.path("out.txt");
    ChildResult run =
        runDriverWords("--algo Python " + shellQuote(path) + " Algo " + shellQuote(named) + " " + shellQuote(out));
    ASSERT_EQ(run.status, 0) << run.err;
    std::string hex;
    for (unsigned char c : named) {
        char b[3];
        snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    EXPECT_EQ(readWhole(out), hex + " inside");
}

// A script chooses its output files itself: one that would replace a file
// the run reads (opened for writing, truncated, or renamed onto), or that
// another output would replace, is refused as the driver refuses such an
// output, and the file is left as it was. Its own words may name its
// outputs, written again; a new file is written.
TEST(PythonAlgo, FileThatWouldReplaceARunFileIsRefused)
{
    ScratchDir dir("python-replace");
    const std::string data = sourcePath("tests/e2e/data/");
    for (const char* name :
         {"ref.fa", "ref.fa.fai", "sample.bam", "sample.bam.bai", "dbsnp.vcf.gz", "dbsnp.vcf.gz.tbi"})
        writeWhole(dir.path(name), readWhole(data + name));
    writeWhole(dir.path("regions.bed"), "chr1\t100\t9000\n");
    ASSERT_EQ(symlink(dir.path("sample.bam").c_str(), dir.path("link.bam").c_str()), 0);
    const std::string path = dir.path("w.py");
    writeWhole(path, "import os\n"
                     "class Algo:\n"
                     "    def __init__(self, ctx, target, how):\n"
                     "        self.target, self.how = target, how\n"
                     "        if how == 'init': open(target, 'w').close()\n"
                     "    def open(self):\n"
                     "        if self.how == 'replace':\n"
                     "            open(self.target + '.new', 'w').close()\n"
                     "            os.replace(self.target + '.new', self.target)\n"
                     "        elif self.how == 'truncate': os.truncate(self.target, 0)\n"
                     "        elif self.how == 'os.open': os.close(os.open(self.target, os.O_WRONLY | os.O_TRUNC))\n"
                     "        elif self.how != 'init': open(self.target, self.how).close()\n"
                     "    def engine(self, ctx): return self\n"
                     "    def start(self): pass\n"
                     "    def step(self, s, e): pass\n"
                     "    def stop(self): pass\n"
                     "    def accumulate(self, v): pass\n"
                     "    def close(self):\n"
                     "        with open(self.target, 'a') as f: f.write('done\\n')\n");
    const std::string run = "-r " + shellQuote(dir.path("ref.fa")) + " -i " + shellQuote(dir.path("sample.bam")) +
                            " --interval " + shellQuote(dir.path("regions.bed")) + " --algo QualCal -k " +
                            shellQuote(dir.path("dbsnp.vcf.gz")) + " " + shellQuote(dir.path("qc.table")) +
                            " --algo Python " + shellQuote(path) + " Algo ";
    const struct Case {
        const char* target;
        const char* how;
        const char* input;  // the input as the message names it
    } cases[] = {
        {"sample.bam", "w", "sample.bam"},
        {"sample.bam.bai", "wb", "sample.bam.bai"},
        {"link.bam", "a", "sample.bam"},
        {"ref.fa", "r+", "ref.fa"},
        {"ref.fa.fai", "init", "ref.fa.fai"},
        {"regions.bed", "truncate", "regions.bed"},
        {"dbsnp.vcf.gz", "replace", "dbsnp.vcf.gz"},
        {"dbsnp.vcf.gz.tbi", "os.open", "dbsnp.vcf.gz.tbi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.how);
        const std::string before = readWhole(dir.path(c.target));
        ChildResult r = runDriverWords(run + shellQuote(dir.path(c.target)) + " " + c.how);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("PermissionError: Output file " + dir.path(c.target) + " is also an input of the run (" +
                             dir.path(c.input) + ")"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(readWhole(dir.path(c.target)) == before);
        EXPECT_EQ(access(dir.path("qc.table").c_str(), F_OK), -1) << "an output of a failed run";
    }
    // The script itself, by its name, as ./NAME, through a link to it, and
    // through a link to the script named as the output; also as another
    // algorithm's output.
    ASSERT_EQ(symlink("w.py", dir.path("l.py").c_str()), 0);
    const std::string script = readWhole(path);
    const struct Script {
        std::string word, target, input;
    } scripts[] = {
        {path, path, path},       {"./w.py", "./w.py", "./w.py"}, {"./w.py", "w.py", "./w.py"},
        {"l.py", "w.py", "l.py"}, {"w.py", "l.py", "w.py"},
    };
    for (const Script& c : scripts) {
        SCOPED_TRACE(c.word + " writing " + c.target);
        const std::string words = "-r " + shellQuote(dir.path("ref.fa")) + " -i " + shellQuote(dir.path("sample.bam")) +
                                  " --interval " + shellQuote(dir.path("regions.bed")) + " --algo Python " +
                                  shellQuote(c.word) + " Algo " + shellQuote(c.target) + " w";
        ChildResult r = runShell("cd " + shellQuote(dir.dir()) + " && " + shellQuote(driverPath()) + " " + words);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(
            r.err.find("PermissionError: Output file " + c.target + " is also an input of the run (" + c.input + ")"),
            std::string::npos)
            << r.err;
        EXPECT_EQ(readWhole(path), script);
    }
    ChildResult own =
        runDriverWords("-r " + shellQuote(dir.path("ref.fa")) + " -i " + shellQuote(dir.path("sample.bam")) +
                       " --algo QualityYield " + shellQuote(dir.path("l.py")) + " --algo Python " + shellQuote(path) +
                       " Algo " + shellQuote(dir.path("mine.txt")) + " w");
    EXPECT_EQ(own.status, 1);
    EXPECT_NE(own.err.find("Error: Output file " + dir.path("l.py") + " is also an input of the run (" + path + ")"),
              std::string::npos)
        << own.err;
    EXPECT_EQ(readWhole(path), script);
    // Another algorithm's output, not there yet: the script's file would be
    // replaced by it as the run ends.
    const std::string table = dir.path("qy.txt");
    ChildResult other = runDriverWords(
        "-r " + shellQuote(dir.path("ref.fa")) + " -i " + shellQuote(dir.path("sample.bam")) + " --algo QualityYield " +
        shellQuote(table) + " --algo Python " + shellQuote(path) + " Algo " + shellQuote(table) + " w");
    EXPECT_NE(other.status, 0);
    EXPECT_NE(
        other.err.find("PermissionError: Output file " + table + " is also another output of the run (" + table + ")"),
        std::string::npos)
        << other.err;
    EXPECT_EQ(access(table.c_str(), F_OK), -1) << "an output of a failed run";
    // Its own output, there from a run before, and a new file.
    for (const char* how : {"w", "w", "init"}) {
        ChildResult r = runDriverWords(run + shellQuote(dir.path("mine.txt")) + " " + how);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readWhole(dir.path("mine.txt")), "done\n");
    }
}

// The Context: modes, algorithm-level attributes, extension errors and its
// effect on the read window (clamped to the contig), read groups, temporary
// files in the run directory. The script checks what it can itself.
TEST(PythonAlgo, Context)
{
    ScratchDir dir("python-context");
    struct Case {
        std::string options;
        std::string after;
        std::string mode;
        int reachAtLeast;
    };
    const std::vector<Case> cases = {
        {"-t 3 --traverse_param 4000/1000", "0", "unsharded", -1},
        {"-t 3 --traverse_param 4000/1000", "200", "unsharded", 100},
        {"-t 2 --shard chr2:1-5000", "0", "sharded", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options + " extension after " + c.after);
        std::string out = dir.path("context.txt");
        std::string temp = dir.path("tmp");
        runCommand("mkdir -p " + shellQuote(temp));
        ChildResult run = runDriverWords(c.options + " --temp_dir " + shellQuote(temp) + " " + smallInputs() +
                                         " --algo Python " + script("context.py") + " Context " + out + " " + c.after);
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> lines = splitLines(readWhole(out));
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[0], "mode algo " + c.mode);
        EXPECT_EQ(lines[1], "groups rg1 rg2");
        EXPECT_EQ(lines[2].rfind("tempfile " + temp + "/", 0), 0u) << lines[2];
        int reach = -2;
        for (const std::string& l : lines) {
            if (l.rfind("mode engine ", 0) == 0) {
                EXPECT_EQ(l, "mode engine " + c.mode);
            }
            if (l.rfind("reach ", 0) == 0)
                reach = std::stoi(fields(l.substr(6 + c.after.size() + 1))[0]);
        }
        // Reads starting up to `after` bases past the step end are in the
        // window, none further (the script checks that).
        if (c.reachAtLeast < 0)
            EXPECT_EQ(reach, -1);
        else
            EXPECT_GE(reach, c.reachAtLeast);
    }
    std::string out = dir.path("passthru.txt");
    ChildResult run = runDriverWords("--algo Python " + script("context.py") + " Context " + out);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(splitLines(readWhole(out))[0], "mode algo passthru");
}

// The shipped first example as a new user runs it on the shared small kit:
// every contig of the .fai stepped through whole, the same for 1 and 8
// threads and for two --shard runs added up; the read groups listed.
TEST(PythonAlgo, StepsExample)
{
    REQUIRE_KIT("ref.fa", "sample.bam");
    const std::string data = kitDir();
    ScratchDir dir("python-steps");
    const std::string inputs = "-r " + shellQuote(data + "/ref.fa") + " -i " + shellQuote(data + "/sample.bam");
    const std::string algo = " --algo Python " + shellQuote(sourcePath("examples/python/steps.py")) + " Steps ";
    auto run = [&](const std::string& options, const std::string& out) {
        ChildResult r = runDriverWords(options + " " + inputs + algo + shellQuote(dir.path(out)));
        EXPECT_EQ(r.status, 0) << r.err;
        return splitLines(readWhole(dir.path(out)));
    };
    std::vector<std::string> one = run("-t 1", "t1.tsv"), eight = run("-t 8", "t8.tsv");
    EXPECT_EQ(one, eight);

    std::vector<std::string> expected = {"#contig\tlength\tsteps\tbases"};
    for (const std::string& line : splitLines(readWhole(data + "/ref.fa.fai"))) {
        std::vector<std::string> f = fields(line);
        unsigned length = static_cast<unsigned>(std::stoul(f[1]));
        expected.push_back(f[0] + "\t" + f[1] + "\t" + std::to_string((length + 999) / 1000) + "\t" + f[1]);
    }
    expected.push_back("#RG\tID:rg1\tLB:lib1\tPL:ILLUMINA\tPU:unit1\tSM:NA0001");
    expected.push_back("#RG\tID:rg2\tLB:lib1\tPL:ILLUMINA\tPU:unit2\tSM:NA0001");
    EXPECT_EQ(one, expected);

    // Two sharded runs cover the genome between them; their rows add up.
    std::map<std::string, std::pair<long, long>> joined;
    for (const auto& part : {std::make_pair("--shard chr1:1-150500 --shard chr3", "p1.tsv"),
                             std::make_pair("--shard chr1:150501-400000 --shard chr2", "p2.tsv")}) {
        for (const std::string& line : run(std::string("-t 4 ") + part.first, part.second)) {
            if (line[0] == '#')
                continue;
            std::vector<std::string> f = fields(line);
            joined[f[0]].first += std::stol(f[2]);
            joined[f[0]].second += std::stol(f[3]);
        }
    }
    for (size_t i = 1; i + 2 < expected.size(); ++i) {
        std::vector<std::string> f = fields(expected[i]);
        EXPECT_EQ(joined[f[0]].second, std::stol(f[3])) << f[0];
        // A shard boundary inside a 1000-base step adds one step.
        EXPECT_GE(joined[f[0]].first, std::stol(f[2])) << f[0];
        EXPECT_LE(joined[f[0]].first, std::stol(f[2]) + 1) << f[0];
    }
}
