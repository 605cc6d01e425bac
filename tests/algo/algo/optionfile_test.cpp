// openOptionFile: an empty value's failure keeps its text and kind, with the
// option named on the line after it; a named file's failure is left as it is.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "algo/algo/optionfile.h"

namespace {

TEST(OptionFile, EmptyValueNamesTheOptionAfterTheOpeningsText)
{
    const auto failing = [](const char* value, bool runtime) {
        return [value, runtime]() -> int {
            const std::string text = std::string("Failed to open vcf file ") + value + "\nNo such file or directory\n";
            if (runtime)
                throw std::runtime_error(text);
            throw std::invalid_argument(text);
        };
    };
    try {
        openOptionFile("eval", "", failing("", true));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to open vcf file \nNo such file or directory\n--eval is empty: give a value\n");
    }
    try {
        openOptionFile("dbsnp", nullptr, failing("", false));
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Failed to open vcf file \nNo such file or directory\n--dbsnp is empty: give a value\n");
    }
    // A named file fails with its own text only.
    try {
        openOptionFile("comp", "x.vcf", failing("x.vcf", true));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to open vcf file x.vcf\nNo such file or directory\n");
    }
    EXPECT_EQ(openOptionFile("comp", "", [] { return 7; }), 7);
    EXPECT_EQ(emptyOptionValueText("no line end", "d"), "no line end\n--d is empty: give a value");
}

}  // namespace
