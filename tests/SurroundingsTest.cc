// The program in hostile surroundings: upload directories it cannot create, standard streams
// closed or unwritable, and command lines that are huge, odd or repeated.

#include "FrameworkVersion.h"
#include "LogLine.h"
#include "ProcessRunner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace testing_support;
namespace fs = std::filesystem;

namespace
{
// Serves as the group id as well as the user id when the run drops its privileges.
constexpr uid_t nobody = 65534;

// The unnamed stream opens and closes within the one statement, which leaves an empty file behind.
// An existing file would be truncated, and a failure to open raises no exception.
void touch(const fs::path &path)
{
    std::ofstream{path};
}

bool everyoneCanUse(const fs::path &file)
{
    const auto perms = fs::status(file).permissions();
    const bool program = (perms & fs::perms::owner_exec) != fs::perms::none;
    bool reachable = (perms & fs::perms::others_read) != fs::perms::none &&
                     (!program || (perms & fs::perms::others_exec) != fs::perms::none);
    for (auto dir = file.parent_path(); reachable && dir != dir.root_path();
         dir = dir.parent_path())
        reachable = (fs::status(dir).permissions() & fs::perms::others_exec) != fs::perms::none;
    return reachable;
}

// The file itself where everyone may read and run it, or else such a copy in the given directory,
// under the given name.
std::string forEveryone(const fs::path &file, const fs::path &spareDir, fs::path name = {})
{
    if (everyoneCanUse(file))
        return file.string();
    const auto copy = spareDir / (name.empty() ? file.filename() : name);
    fs::copy_file(file, copy);
    fs::permissions(copy,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec);
    return copy.string();
}

// A sanitizer build reads its suppressions at start-up, so they must be readable by the user the
// run drops to as well; returns the sanitizer's options with the suppressions moved if needed.
std::vector<std::string> sanitizerOptionsForEveryone(const fs::path &spareDir)
{
    std::vector<std::string> env;
    for (const char *name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    {
        const char *value = std::getenv(name);
        if (value == nullptr)
            continue;
        std::string options = value;
        const std::string key = "suppressions=";
        const auto start = options.find(key);
        if (start == std::string::npos)
            continue;
        // A value with spaces (a checkout path, say) stands in quotes; a bare one ends at the
        // next separator, as the sanitizers read it.
        auto from = start + key.size();
        std::string quote;
        if (from < options.size() && (options[from] == '\'' || options[from] == '"'))
            quote = options[from++];
        const auto end = std::min(options.find_first_of(quote.empty() ? ":, \t\r\n" : quote, from),
                                  options.size());
        const auto file = forEveryone(options.substr(from, end - from), spareDir);
        options.replace(from, end - from, file);
        env.push_back(std::string(name) + "=" + options);
    }
    return env;
}

// A shared framework (from a cache in root's home, say) may sit where the user the run drops to
// cannot read it. Copies of such libraries, under the names the program asks for, go into a
// directory of the spare one, which the loader then searches before the program's RUNPATH;
// returns that setting, or nothing when every library is readable as it is.
std::vector<std::string> librariesForEveryone(const fs::path &program, const fs::path &spareDir)
{
    RunOptions trace;
    trace.program = program.string();
    trace.workDir = spareDir;
    // The loader lists what it would load, "NAME => PATH (ADDRESS)", and runs nothing.
    trace.env = {"LD_TRACE_LOADED_OBJECTS=1"};
    const auto listed = runProgram(trace);
    if (listed.timedOut || !listed.exited || listed.exitStatus != 0)
        throw std::runtime_error("the loader could not list the libraries of " + program.string() +
                                 ":\n" + listed.out + listed.err);
    static const std::regex entry(R"(^\s*(\S+) => (/.*) \(0x[0-9a-f]+\)$)");
    const auto libDir = spareDir / "lib";
    bool copied = false;
    for (const auto &line : splitLines(listed.out))
    {
        std::smatch m;
        if (!std::regex_match(line, m, entry) || everyoneCanUse(m[2].str()))
            continue;
        fs::create_directories(libDir);
        fs::permissions(libDir,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
        forEveryone(m[2].str(), libDir, m[1].str());
        copied = true;
    }
    if (!copied)
        return {};
    // The libraries found through a search path of the caller's are the ones traced above.
    const char *given = std::getenv("LD_LIBRARY_PATH");
    return {"LD_LIBRARY_PATH=" + libDir.string() +
            (given && *given ? ":" + std::string(given) : "")};
}

// One way of blocking the upload directories, together with the error the program must then log.
// The test calls prepare before the run and compares both the log and the directories on disk with
// the set it returns.
struct BlockedCase
{
    // Also becomes the suffix of the test's name, so it must be unique in the suite and hold only
    // characters that GoogleTest accepts there.
    const char *label;
    // Prepares the working directory; returns the upload directories that cannot be created.
    std::set<std::string> (*prepare)(const fs::path &workDir);
    // An errno value. The log line must show it as a number and as its strerror text.
    int error;
    // Root creates directories whatever the permissions say, so the run drops to nobody.
    bool asNobody;
};

// GoogleTest finds this overload by argument type and prints the label where it would otherwise
// dump the bytes of the struct.
void PrintTo(const BlockedCase &c, std::ostream *os)
{
    *os << c.label;
}

class UploadDirsBlocked : public ::testing::TestWithParam<BlockedCase>
{
};

TEST_P(UploadDirsBlocked, logsOneErrorPerFailedDirectoryAndStillRunsTheTests)
{
    const auto &c = GetParam();
    TempDir dir;
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec);
    const auto workDir = dir.path() / "work";
    fs::create_directory(workDir);
    const auto failing = c.prepare(workDir);

    RunOptions options;
    options.workDir = workDir;
    // A local time in the log would stand out nine hours off.
    options.env = {"TZ=JST-9"};
    const bool dropToNobody = c.asNobody && geteuid() == 0;
    if (dropToNobody)
    {
        options.program = forEveryone(programPath(), dir.path());
        const auto sanitizerOptions = sanitizerOptionsForEveryone(dir.path());
        options.env.insert(options.env.end(), sanitizerOptions.begin(), sanitizerOptions.end());
        const auto libraries = librariesForEveryone(programPath(), dir.path());
        options.env.insert(options.env.end(), libraries.begin(), libraries.end());
        options.inChild = []() {
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
                _exit(126);
        };
    }
    const auto before = std::chrono::system_clock::now();
    const auto result = runProgram(options);
    const auto after = std::chrono::system_clock::now();
    ASSERT_FALSE(result.timedOut);
    ASSERT_TRUE(result.exited) << "signal " << result.termSignal;
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(countReports(result.out), 1u) << result.out;

    std::map<std::string, int> errorsPerDir;
    const std::regex message(R"(Error (\d+) creating path \./uploads/tmp/([0-9A-F]{2})/: (.*))");
    for (const auto &text : splitLines(stripAnsi(result.out)))
    {
        if (text.empty() || text.find("All tests passed") != std::string::npos ||
            text.find("====") != std::string::npos)
            continue;
        const auto line = parseLogLine(text);
        ASSERT_TRUE(line) << "not a log line: " << text;
        EXPECT_EQ(line->level, "ERROR");
        EXPECT_EQ(line->file, "Utilities.cc");
        EXPECT_GE(line->time, std::chrono::time_point_cast<std::chrono::seconds>(before));
        EXPECT_LE(line->time, after);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line->message, m, message)) << line->message;
        EXPECT_EQ(std::stoi(m[1]), c.error);
        EXPECT_EQ(m[3].str(), std::strerror(c.error));
        ++errorsPerDir[m[2]];
    }
    std::set<std::string> failed;
    for (const auto &[name, count] : errorsPerDir)
    {
        EXPECT_EQ(count, 1) << name;
        failed.insert(name);
    }
    EXPECT_EQ(failed, failing);
    std::set<std::string> created;
    const auto all = allUploadDirs();
    std::set_difference(all.begin(),
                        all.end(),
                        failing.begin(),
                        failing.end(),
                        std::inserter(created, created.end()));
    EXPECT_EQ(createdUploadDirs(workDir), created);
}

INSTANTIATE_TEST_SUITE_P(
    Surroundings,
    UploadDirsBlocked,
    ::testing::Values(BlockedCase{"readOnlyWorkingDirectory",
                                  [](const fs::path &workDir) {
                                      // Takes write permission from the owner too, so the case
                                      // also works without root, where the run's user owns the
                                      // directory.
                                      fs::permissions(
                                          workDir,
                                          fs::perms::owner_read | fs::perms::owner_exec |
                                              fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
                                      return allUploadDirs();
                                  },
                                  EACCES,
                                  true},
                      BlockedCase{"fileNamedUploads",
                                  [](const fs::path &workDir) {
                                      // A plain file stands where the path needs a directory,
                                      // hence ENOTDIR for each path that leads through it.
                                      touch(workDir / "uploads");
                                      return allUploadDirs();
                                  },
                                  ENOTDIR,
                                  false},
                      BlockedCase{"fileNamedTmp",
                                  [](const fs::path &workDir) {
                                      fs::create_directory(workDir / "uploads");
                                      touch(workDir / "uploads" / "tmp");
                                      return allUploadDirs();
                                  },
                                  ENOTDIR,
                                  false},
                      BlockedCase{"fileInPlaceOfOneDirectory",
                                  [](const fs::path &workDir) {
                                      fs::create_directories(workDir / "uploads" / "tmp");
                                      // Here the file takes the last name of the path and not a
                                      // parent's, so the expected error is EEXIST, and the other
                                      // directories must still be created.
                                      touch(workDir / "uploads" / "tmp" / "7F");
                                      return std::set<std::string>{"7F"};
                                  },
                                  EEXIST,
                                  false}),
    [](const auto &testInfo) { return std::string(testInfo.param.label); });

struct StreamCase
{
    const char *label;
    void (*inChild)();
    // Whether the report reaches the captured standard output.
    bool reportSeen;
    // Whether what the runner writes to standard error reaches the captured one.
    bool errSeen;
};

void PrintTo(const StreamCase &c, std::ostream *os)
{
    *os << c.label;
}

class HostileStreams : public ::testing::TestWithParam<StreamCase>
{
};

// Writes that fail, even into a pipe nobody reads, do not kill the program: the network library
// ignores SIGPIPE. The status is the runner's.
TEST_P(HostileStreams, runTheTestsAndExitWithTheRunnersStatus)
{
    const auto &c = GetParam();
    TempDir dir;
    RunOptions options;
    options.workDir = dir.path();
    options.inChild = c.inChild;
    const auto result = runProgram(options);
    ASSERT_FALSE(result.timedOut);
    ASSERT_TRUE(result.exited) << "killed by signal " << result.termSignal;
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(countReports(result.out), c.reportSeen ? 1u : 0u) << result.out;
    EXPECT_EQ(createdUploadDirs(dir.path()), allUploadDirs());

    // Where the report cannot be read, a status of 0 alone does not show that the runner ran. A
    // test it does not know does: it names it on standard error, where that can be read, and
    // exits 1.
    TempDir unknownDir;
    options.workDir = unknownDir.path();
    options.args = {"-r", "NoSuchTest"};
    const auto unknown = runProgram(options);
    ASSERT_FALSE(unknown.timedOut);
    ASSERT_TRUE(unknown.exited) << "killed by signal " << unknown.termSignal;
    EXPECT_EQ(unknown.exitStatus, 1) << unknown.err;
    EXPECT_EQ(unknown.err, c.errSeen ? "Cannot find test named NoSuchTest\n" : "");
    EXPECT_EQ(unknown.out, "");
}

// Meant for the child: a failure ends the process with status 126, which the test sees as a wrong
// exit status. The path must exist, since open is not asked to create it. Standard output must
// still be open on entry, or open could return that very number and the final close would shut it
// again.
void redirectStdout(const char *path)
{
    const int fd = open(path, O_WRONLY);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
        _exit(126);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Surroundings,
    HostileStreams,
    ::testing::Values(StreamCase{"stdinClosed", []() { close(STDIN_FILENO); }, true, true},
                      StreamCase{"stdoutClosed", []() { close(STDOUT_FILENO); }, false, true},
                      StreamCase{"stdoutFull", []() { redirectStdout("/dev/full"); }, false, true},
                      StreamCase{"stdoutPipeWithoutReader",
                                 []() {
                                     int fds[2];
                                     if (pipe(fds) != 0 || dup2(fds[1], STDOUT_FILENO) < 0)
                                         _exit(126);
                                     close(fds[0]);
                                     close(fds[1]);
                                 },
                                 false,
                                 true},
                      StreamCase{"allThreeClosed",
                                 []() {
                                     close(STDIN_FILENO);
                                     close(STDOUT_FILENO);
                                     close(STDERR_FILENO);
                                 },
                                 false,
                                 false}),
    [](const auto &testInfo) { return std::string(testInfo.param.label); });

// A command line with the status and the output it must give. When reports is true, out is not
// compared and stays empty in the table.
struct ArgsCase
{
    const char *label;
    std::vector<std::string> args;
    int status;
    // Standard error: nothing, or one line that begins with this.
    std::string err;
    // Standard output: the one report, or else exactly this.
    bool reports;
    std::string out;
    // Runners before 1.8.4 give these command lines no defined meaning.
    bool needsStrictRunner{false};
};

void PrintTo(const ArgsCase &c, std::ostream *os)
{
    *os << c.label;
}

class OddCommandLine : public ::testing::TestWithParam<ArgsCase>
{
};

TEST_P(OddCommandLine, givesTheStatusAndTheOutputItShould)
{
    const auto &c = GetParam();
    if (c.needsStrictRunner && !runnerRejectsBadArguments)
        GTEST_SKIP() << "older runner";
    TempDir dir;
    const auto result = runProgram(c.args, dir.path());
    ASSERT_FALSE(result.timedOut);
    ASSERT_TRUE(result.exited) << "killed by signal " << result.termSignal;
    EXPECT_EQ(result.exitStatus, c.status);
    if (c.err.empty())
    {
        EXPECT_EQ(result.err, "");
    }
    else
    {
        // One whole line that begins with the expected text, or is it when that ends the line.
        EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        // Ends the line; an empty err fails here too, having no last character to read.
        EXPECT_TRUE(!result.err.empty() && result.err.back() == '\n') << result.err;
    }
    if (c.reports)
        EXPECT_EQ(countReports(result.out), 1u) << result.out;
    else
        EXPECT_EQ(result.out, c.out);
}

// The runner's own header differs between versions, and the listing is compared exactly, so the
// expected spelling has to follow the version in use.
const std::string listingHeader =
    listingHeaderSpelledRight ? "Available Tests:" : "Avaliable Tests:";
// That is 102400 bytes, which stays under the 128 KiB Linux commonly allows for a single argument.
// A longer name would make exec fail before the program ran.
const std::string longName(100 * 1024, 'x');
// Must not contain a zero byte, which would end the argument early. When editing, note that a hex
// escape swallows each hex digit that follows it: a B directly after \xc3 would become part of the
// escape.
const std::string notUtf8 = "\xff\xfe\x80\xc3(Basic\xedTest\xa0";

// Repeating a flag must change nothing: ten thousand times -s still gives one report, and -l twice
// prints the listing once. The messages for unknown tests are given with their newline, so they
// must match as a whole, whereas "Only one test can be " fixes just the start of its line.
INSTANTIATE_TEST_SUITE_P(
    CommandLine,
    OddCommandLine,
    ::testing::Values(
        ArgsCase{"tenThousandArguments", std::vector<std::string>(10000, "-s"), 0, "", true, ""},
        ArgsCase{"longTestName",
                 {"-r", longName},
                 1,
                 "Cannot find test named " + longName + "\n",
                 false,
                 ""},
        ArgsCase{"testNameNotUtf8",
                 {"-r", notUtf8},
                 1,
                 "Cannot find test named " + notUtf8 + "\n",
                 false,
                 ""},
        ArgsCase{"runFlagLastAfterOthers",
                 {"-s", "-r"},
                 1,
                 "Missing test name after -r.\n",
                 false,
                 "",
                 true},
        ArgsCase{"listTwice", {"-l", "-l"}, 0, "", false, listingHeader + "\n  BasicTest\n"},
        // The runner takes one test name only, even the same one twice.
        ArgsCase{"runTheSameTestTwice",
                 {"-r", "BasicTest", "-r", "BasicTest"},
                 1,
                 "Only one test can be ",
                 false,
                 "",
                 true}),
    [](const auto &testInfo) { return std::string(testInfo.param.label); });
}  // namespace
