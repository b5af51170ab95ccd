// The program as its users meet it: a child process in a fresh working directory, judged by its
// status, its two output streams and the directories it leaves.

#include "FrameworkVersion.h"
#include "ProcessRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <vector>

using namespace testing_support;

namespace
{
const std::string bar(80, '=');

::testing::AssertionResult isSingleReport(const std::string &out)
{
    // Colour codes go first, as one beside the bar would defeat the whole-line comparison below.
    const auto lines = splitLines(stripAnsi(out));
    // A whole line of exactly 80 '=': no longer bar, and no other text on it.
    const auto bars = std::count(lines.begin(), lines.end(), bar);
    const auto reports = countReports(out);
    // Passing this check also makes the search below sure to succeed: countReports() splits and
    // matches lines the same way, so report is not end() when it is dereferenced.
    if (bars != 1 || reports != 1)
        return ::testing::AssertionFailure() << bars << " bars and " << reports << " reports in:\n"
                                             << out;
    const auto report = std::find_if(lines.begin(), lines.end(), [](const std::string &line) {
        return line.find("All tests passed") != std::string::npos;
    });
    // The text stops after "test", so what follows it is left open. The counts are fixed because
    // BasicTest has an empty body and makes no assertion.
    if (report->find("(0 assertions in 1 test") == std::string::npos)
        return ::testing::AssertionFailure() << "wrong counts: " << *report;
    return ::testing::AssertionSuccess();
}

struct ReportCase
{
    const char *label;
    std::vector<std::string> args;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const ReportCase &c, std::ostream *os)
{
    *os << c.label;
}

class RunsTheTest : public ::testing::TestWithParam<ReportCase>
{
};

TEST_P(RunsTheTest, reportsOnePassingTestAndCreatesTheUploadDirectories)
{
    TempDir dir;
    // The second run finds the upload directories in place and still passes.
    for (int run = 1; run <= 2; ++run)
    {
        SCOPED_TRACE("run " + std::to_string(run));
        const auto result = runProgram(GetParam().args, dir.path());
        // A timed-out result holds only the defaults, exited false and exitStatus -1, so the test
        // stops here instead of adding failures that say nothing new.
        ASSERT_FALSE(result.timedOut);
        EXPECT_TRUE(result.exited) << "signal " << result.termSignal;
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_TRUE(isSingleReport(result.out));
        EXPECT_EQ(result.err, "");
        // Whole sets are compared, so a missing directory and an extra one both fail.
        EXPECT_EQ(createdUploadDirs(dir.path()), allUploadDirs());
    }
}

// The last argument names each case by its label; GoogleTest needs these names to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(CommandLine,
                         RunsTheTest,
                         ::testing::Values(ReportCase{"noArguments", {}},
                                           ReportCase{"runByTestName", {"-r", "BasicTest"}},
                                           ReportCase{"printSuccessfulTests", {"-s"}},
                                           ReportCase{"printSuccessfulTestsOfNamedTest",
                                                      {"-s", "-r", "BasicTest"}}),
                         [](const auto &testInfo) { return std::string(testInfo.param.label); });

TEST(CommandLine, listsTheTestByItsTestName)
{
    TempDir dir;
    const auto result = runProgram({"-l"}, dir.path());
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    const std::string header = listingHeaderSpelledRight ? "Available Tests:" : "Avaliable Tests:";
    // splitLines() gives no empty line for the final newline, so this demands exactly two lines.
    // ANSI codes are not stripped first, so a coloured listing would fail.
    EXPECT_EQ(splitLines(result.out), (std::vector<std::string>{header, "  BasicTest"}));
    EXPECT_EQ(result.out.find("drtest__"), std::string::npos);
    EXPECT_EQ(result.err, "");
}

TEST(CommandLine, printsTheHelp)
{
    TempDir dir;
    const auto result = runProgram({"-h"}, dir.path());
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    // rfind() from position 0 can match only at the start, so text printed before the help fails
    // this check and text after it does not.
    EXPECT_EQ(result.out.rfind("A Drogon Test application:", 0), 0u) << result.out;
    EXPECT_EQ(result.out.find("All tests passed"), std::string::npos);
}

class UnknownTestName : public ::testing::TestWithParam<std::string>
{
};

TEST_P(UnknownTestName, exitsOneAndNamesIt)
{
    TempDir dir;
    const auto result = runProgram({"-r", GetParam()}, dir.path());
    ASSERT_FALSE(result.timedOut);
    EXPECT_TRUE(result.exited) << "signal " << result.termSignal;
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find("Cannot find test named " + GetParam()), std::string::npos)
        << result.err;
    // A report here would mean that tests ran in spite of the unknown name.
    EXPECT_EQ(result.out.find("All tests passed"), std::string::npos);
}

// The class name is no test name, and names match whole and case-sensitively.
INSTANTIATE_TEST_SUITE_P(CommandLine,
                         UnknownTestName,
                         ::testing::Values("drtest__BasicTest",
                                           "basictest",
                                           "BASICTEST",
                                           "Basic",
                                           "BasicTest2",
                                           "NoSuchTest"));

TEST(CommandLine, runFlagWithoutAName)
{
    if (!runnerRejectsBadArguments)
        GTEST_SKIP() << "older runners give a trailing -r no defined meaning";
    TempDir dir;
    const auto result = runProgram({"-r"}, dir.path());
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find("Missing test name after -r."), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("All tests passed"), std::string::npos);
}

TEST(CommandLine, unknownArgument)
{
    TempDir dir;
    const auto result = runProgram({"--no-such-flag"}, dir.path());
    ASSERT_FALSE(result.timedOut);
    // Both behaviours are pinned down: a newer runner ends with status 1, the help on its output
    // and the flag named on its error stream; an older one passes over the flag and runs the test
    // as usual.
    if (runnerRejectsBadArguments)
    {
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.out.rfind("A Drogon Test application:", 0), 0u) << result.out;
        EXPECT_NE(result.err.find("--no-such-flag"), std::string::npos) << result.err;
    }
    else
    {
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_TRUE(isSingleReport(result.out));
    }
}
}  // namespace
