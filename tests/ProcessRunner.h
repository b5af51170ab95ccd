// Runs the built program as a child process and captures what it leaves behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace testing_support
{
struct RunOptions
{
    std::vector<std::string> args;
    std::filesystem::path workDir;
    // Tells a hang from a pass: a normal run takes milliseconds, the loop's poll timeout is 10 s.
    std::chrono::milliseconds bound{4000};
    // Runs in the child after its standard streams are set up and before exec; only
    // async-signal-safe calls belong here, since the parent has threads.
    std::function<void()> inChild;
    // The program to run; empty means the program under test. A name without a slash is looked
    // up in PATH.
    std::string program;
    // Added to the parent's environment, "NAME=value" each.
    std::vector<std::string> env;
    // Sent to the child once, this long after the fork; 0 sends nothing.
    int signal{0};
    std::chrono::microseconds signalAfter{0};
    // Runs on a timeout with the child's pid, before the child is killed: a chance to look at it.
    std::function<void(int pid)> beforeKill;
};

struct RunResult
{
    bool timedOut{false};
    bool exited{false};
    int exitStatus{-1};
    int termSignal{0};
    std::string out;
    std::string err;
    // From the fork to the child's end.
    std::chrono::milliseconds elapsed{0};
};

// Path of the program under test, as the build recorded it.
std::filesystem::path programPath();

// The full path of an installed program, looked up in PATH; throws when it is missing.
std::string findProgram(const std::string &name);

RunResult runProgram(const RunOptions &options);
RunResult runProgram(std::vector<std::string> args, const std::filesystem::path &workDir);

// Removes its directory tree when it goes out of scope.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const
    {
        return path_;
    }

  private:
    std::filesystem::path path_;
};

// The text with its ANSI colour sequences removed.
std::string stripAnsi(const std::string &text);

std::vector<std::string> splitLines(const std::string &text);

// How many times the runner's report ("All tests passed") stands in the output.
size_t countReports(const std::string &out);

// The 256 upload directory names the framework creates, 00 to FF.
std::set<std::string> allUploadDirs();

// The upload directories found under a working directory, by name.
std::set<std::string> createdUploadDirs(const std::filesystem::path &workDir);
}  // namespace testing_support
