#ifndef TESTS_READDATA_IO_READLINECASES_H
#define TESTS_READDATA_IO_READLINECASES_H

// The table of lines readLine is tested with, shared by the tests of the
// plain, BGZF and remote handles: empty, short and long lines (past every
// cap the old line readers had, up to 1 MiB), a CRLF line and a last line
// without its newline. The text is made once; each test writes it to its
// kind of file, opens it and passes the handle to checkReadLineTable.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/io/iohandle.h"

struct ReadLineCase {
    size_t length;    // bytes before the line end
    const char* end;  // "\n", "\r\n" or "" (the file's last line)
};

inline const std::vector<ReadLineCase>& readLineCases()
{
    static const std::vector<ReadLineCase> cases = {
        {0, "\n"}, {1, "\n"},   {1023, "\n"}, {1024, "\n"}, {16384, "\n"},  {70000, "\n"}, {1 << 20, "\n"},
        {0, "\n"}, {5, "\r\n"}, {4095, "\n"}, {4096, "\n"}, {4097, "\r\n"}, {12, ""},
    };
    return cases;
}

// Line i of the table: printable bytes that differ from line to line, so a
// line cut or joined in the wrong place shows.
inline std::string readLineCaseText(size_t i)
{
    const ReadLineCase& c = readLineCases()[i];
    std::string line(c.length, 'a');
    for (size_t k = 0; k < c.length; ++k)
        line[k] = static_cast<char>('!' + (k * 7 + i * 13) % 90);
    return line + c.end;
}

inline std::string readLineTableText()
{
    std::string all;
    for (size_t i = 0; i < readLineCases().size(); ++i)
        all += readLineCaseText(i);
    return all;
}

// Reads the table's text from `in` line by line and checks every line.
inline void checkReadLine(IOHandle& in, std::string& line)
{
    for (size_t i = 0; i < readLineCases().size(); ++i) {
        std::string want = readLineCaseText(i);
        ASSERT_EQ(readLine(in, line), static_cast<ssize_t>(want.size())) << "line " << i;
        ASSERT_TRUE(line == want) << "line " << i << " differs";
        std::string body = want.substr(0, readLineCases()[i].length);
        ASSERT_TRUE(lineText(line) == body) << "line " << i;
    }
    EXPECT_EQ(readLine(in, line), 0);
    EXPECT_TRUE(line.empty());
}

// The whole table through one handle, then the same again through a second
// handle with the warm string: no line may make it allocate.
template <class Open>
void checkReadLineTable(Open open)
{
    std::string line;
    {
        std::unique_ptr<IOHandle> in(open());
        ASSERT_TRUE(in);
        checkReadLine(*in, line);
    }
    const char* storage = line.data();
    size_t capacity = line.capacity();
    std::unique_ptr<IOHandle> in(open());
    ASSERT_TRUE(in);
    checkReadLine(*in, line);
    EXPECT_EQ(line.data(), storage);
    EXPECT_EQ(line.capacity(), capacity);
}

// A limit stops a longer line with kLineTooLong and its first `limit`
// bytes, and lets a line of exactly `limit` bytes through.
template <class Open>
void checkReadLineLimit(Open open)
{
    std::unique_ptr<IOHandle> in(open());
    ASSERT_TRUE(in);
    std::string line;
    size_t i = 0;
    for (; readLineCases()[i].length != 1023; ++i)
        ASSERT_GE(readLine(*in, line, 1023), 0);
    ASSERT_EQ(readLine(*in, line, 1023), 1024);
    EXPECT_TRUE(line == readLineCaseText(i));
    ASSERT_EQ(readLine(*in, line, 1023), kLineTooLong);
    EXPECT_TRUE(line == readLineCaseText(i + 1).substr(0, 1023));
}

#endif
