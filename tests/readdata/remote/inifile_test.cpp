/*
 * Checks loadIniFile against small files written under /tmp, by its return code and by the map and
 * stamp it fills. The first test passes a null stamp and covers parsing; the second passes a stamp
 * and covers when a file is read again. Expected codes are 0 for loaded, 1 for skipped as
 * unchanged, and -1 for failure.
 */
#include <ctime>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "readdata/remote/inifile.h"
#include "readdata/remote/remotefixture.h"

namespace {

std::string tempFile(const std::string& text)
{
    // mkstemp replaces the X's in place, so this must be a writable array; it then holds the path
    // returned.
    char tmpl[] = "/tmp/tv_ini_XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    writeWhole(tmpl, text);
    return tmpl;
}

TEST(IniFile, ReadsOneSection)
{
    std::string path = tempFile("# [wanted]\n"
                                "[other]\nkey = other\nno equals here\n"
                                "[ wanted ]\n"
                                "  key  =  value  # comment\n"
                                "empty =\n"
                                "= under empty key\n"
                                "twice = first\n"
                                "[Wanted]\nkey = wrong case\n"
                                "[wanted]\ntwice = second\nurl = a=b\n");
    // An entry present beforehand must survive, as loading merges into the map.
    std::map<std::string, std::string> v{{"kept", "1"}};
    EXPECT_EQ(loadIniFile(path, "wanted", v, nullptr), 0);
    std::map<std::string, std::string> expect{{"kept", "1"},           {"key", "value"},    {"empty", ""},
                                              {"", "under empty key"}, {"twice", "second"}, {"url", "a=b"}};
    EXPECT_EQ(v, expect);

    // A line without an equals sign is harmless in [other] above, but fails the load inside the
    // wanted section. The single entry left shows that loading stops there without undoing a = 1.
    std::string bad = tempFile("[wanted]\na = 1\nbroken line\nb = 2\n");
    std::map<std::string, std::string> w;
    EXPECT_EQ(loadIniFile(bad, "wanted", w, nullptr), -1);
    EXPECT_EQ(w.size(), 1u);
    EXPECT_EQ(loadIniFile("/nonexistent/tv_ini", "wanted", w, nullptr), -1);
    unlink(path.c_str());
    unlink(bad.c_str());
}

TEST(IniFile, StampSkipsUnchangedFiles)
{
    std::string path = tempFile("[s]\nk = 1\n");
    // Pretend the file was written an hour ago.
    time_t old = time(nullptr) - 3600;
    struct utimbuf times = {old, old};
    utime(path.c_str(), &times);
    std::map<std::string, std::string> v;
    time_t stamp = 0;
    EXPECT_EQ(loadIniFile(path, "s", v, &stamp), 0);
    EXPECT_EQ(stamp, old);
    EXPECT_EQ(loadIniFile(path, "s", v, &stamp), 1);  // not modified since
    writeWhole(path, "[s]\nk = 2\n");
    time_t newer = old + 1000;
    // Rewriting set the modification time to now. Moving it to 2600 s ago keeps it newer than the
    // stamp yet well outside the 300 s window.
    times = {newer, newer};
    utime(path.c_str(), &times);
    EXPECT_EQ(loadIniFile(path, "s", v, &stamp), 0);
    EXPECT_EQ(v["k"], "2");
    EXPECT_EQ(stamp, newer);
    // Within 300 s of the stamp the file is not even examined.
    time_t recent = time(nullptr) - 10;
    // The path does not exist, so getting 1 and not -1 proves the stamp alone decided.
    EXPECT_EQ(loadIniFile("/nonexistent/tv_ini", "s", v, &recent), 1);
    unlink(path.c_str());
    time_t stale = 0;
    EXPECT_EQ(loadIniFile(path, "s", v, &stale), -1);
}

}  // namespace
