/*
 * Starts a child process, collects its two output streams against a deadline and turns its end
 * into a RunResult; the remaining helpers read such output and the directories a run leaves.
 * runProgram() works in a fixed order: build arguments and environment, fork, drain both pipes
 * until they close, then wait for the child. The optional signal can be sent from either loop, and
 * a timeout in either leads to one shared ending that kills and reaps the child. A failed pipe2,
 * fork or poll throws std::system_error.
 */
#include "ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

extern char **environ;

namespace testing_support
{
namespace
{
// Reads errno, so it must be called straight after the failing call.
[[noreturn]] void fail(const char *what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

class Pipe
{
  public:
    Pipe()
    {
        // Close-on-exec is set as the pipe is made, so a child started by another thread can't
        // carry a write end through its exec and hold back end of file here. The dup2() copies in
        // runProgram() don't inherit the flag and survive.
        if (pipe2(fds_, O_CLOEXEC) != 0)
            fail("pipe2");
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    int readEnd() const
    {
        return fds_[0];
    }
    int writeEnd() const
    {
        return fds_[1];
    }
    // The -1 marks a closed end, so the destructor doesn't close a number that may belong to
    // another file by then.
    void closeRead()
    {
        if (fds_[0] >= 0)
            close(fds_[0]);
        fds_[0] = -1;
    }
    void closeWrite()
    {
        if (fds_[1] >= 0)
            close(fds_[1]);
        fds_[1] = -1;
    }

  private:
    int fds_[2]{-1, -1};
};
}  // namespace

std::string findProgram(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The bound is inclusive so that an empty last entry is tried too: with "/a:" start reaches 3,
    // the size, and the candidate is the bare name.
    while (start <= dirs.size())
    {
        auto end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        start = end + 1;
    }
    throw std::runtime_error(name + " is not installed (not found in PATH)");
}

std::filesystem::path programPath()
{
    if (const char *path = std::getenv("TEST_MAIN_PROGRAM"))
        return path;
    return TEST_MAIN_PROGRAM;
}

RunResult runProgram(const RunOptions &options)
{
    const auto program =
        options.program.empty() ? programPath().string() : findProgram(options.program);
    // Whatever allocates is done before fork(), since the child of a threaded process may find
    // malloc's lock held for ever. argv and envp point into the string vectors, which must not
    // change once the pointers are taken.
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    std::vector<char *> argv;
    for (auto &arg : argStrings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char **var = environ; *var != nullptr; ++var)
    {
        const std::string entry = *var;
        // The name keeps its '=', so that one name can't match a longer one. An inherited
        // LSAN_OPTIONS=x gives way to an added LSAN_OPTIONS=detect_leaks=0, and the child sees one
        // value.
        const auto name = entry.substr(0, entry.find('=') + 1);
        const bool replaced =
            std::any_of(options.env.begin(), options.env.end(), [&name](const std::string &added) {
                return added.rfind(name, 0) == 0;
            });
        if (!replaced)
            envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), options.env.begin(), options.env.end());
    std::vector<char *> envp;
    for (auto &var : envStrings)
        envp.push_back(var.data());
    envp.push_back(nullptr);
    const auto workDir = options.workDir.string();

    Pipe out, err;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0)
    {
        // A group of its own, so that a timeout also ends what the child started.
        setpgid(0, 0);
        // _exit() is used on failure because exit() would run the parent's exit handlers and flush
        // its copied output buffers.
        if (dup2(out.writeEnd(), STDOUT_FILENO) < 0 || dup2(err.writeEnd(), STDERR_FILENO) < 0 ||
            chdir(workDir.c_str()) != 0)
            _exit(127);
        if (options.inChild)
            options.inChild();
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // Set on both sides of the fork, as either process may run first; if the child has already
    // called exec this call fails, but the group then exists.
    setpgid(pid, pid);
    // While the parent held its own write ends, the reads below would never see end of file.
    out.closeWrite();
    err.closeWrite();

    RunResult result;
    const auto deadline = start + options.bound;
    const auto signalAt = start + options.signalAfter;
    bool signalDue = options.signal != 0;
    // Returns the time left until the signal is due, sending it when that time has come.
    const auto untilSignal = [&]() {
        if (!signalDue)
            return options.bound;
        const auto now = std::chrono::steady_clock::now();
        if (now >= signalAt)
        {
            // The child has not been reaped yet, so its pid can't have passed to another process.
            kill(pid, options.signal);
            signalDue = false;
            return options.bound;
        }
        // Rounded up: 300 us left gives 1 ms, where rounding down would give poll() a zero timeout
        // and make the loop spin.
        return std::chrono::ceil<std::chrono::milliseconds>(signalAt - now);
    };
    pollfd fds[2] = {{out.readEnd(), POLLIN, 0}, {err.readEnd(), POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0)
    {
        const auto left = std::min(untilSignal(),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()));
        if (std::chrono::steady_clock::now() >= deadline)
        {
            result.timedOut = true;
            break;
        }
        const int ready = poll(fds, 2, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready < 0 && errno != EINTR)
            fail("poll");
        for (int i = 0; i < 2 && ready > 0; ++i)
        {
            // Compared with 0 and not POLLIN, because a closed pipe may report only POLLHUP;
            // read() then returns 0 and ends the stream. poll() ignores entries whose fd is -1.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
            {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            }
            else if (n == 0 || errno != EINTR)
            {
                fds[i].fd = -1;
                --open;
            }
        }
    }

    // The streams closing is not the end: a child may close them and still hang.
    int status = 0;
    while (!result.timedOut)
    {
        untilSignal();
        // WNOHANG with a short sleep, since a blocking wait could keep neither the deadline nor a
        // signal still due.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            fail("waitpid");
        if (std::chrono::steady_clock::now() >= deadline)
            result.timedOut = true;
        else
            usleep(200);
    }
    // Taken before beforeKill runs, so time spent examining a hung child isn't counted.
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (result.timedOut)
    {
        if (options.beforeKill)
            options.beforeKill(pid);
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return result;
    }
    result.exited = WIFEXITED(status);
    result.exitStatus = result.exited ? WEXITSTATUS(status) : -1;
    result.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

RunResult runProgram(std::vector<std::string> args, const std::filesystem::path &workDir)
{
    RunOptions options;
    options.args = std::move(args);
    options.workDir = workDir;
    return runProgram(options);
}

TempDir::TempDir()
{
    auto pattern = (std::filesystem::temp_directory_path() / "test_main.XXXXXX").string();
    // mkdtemp() replaces the X's in place, so pattern then holds the real name; each call makes a
    // new directory, which keeps concurrent runs apart.
    if (mkdtemp(pattern.data()) == nullptr)
        fail("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string stripAnsi(const std::string &text)
{
    static const std::regex escape("\x1B\\[[0-9;]*m");
    return std::regex_replace(text, escape, "");
}

// A final newline adds no empty line, but inner ones are kept: "a\n\nb\n" gives "a", "" and "b",
// and empty text gives no lines.
std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size())
    {
        const auto end = text.find('\n', start);
        if (end == std::string::npos)
        {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}
size_t countReports(const std::string &out)
{
    const auto lines = splitLines(stripAnsi(out));
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
        return l.find("All tests passed") != std::string::npos;
    }));
}

std::set<std::string> allUploadDirs()
{
    std::set<std::string> names;
    for (int i = 0; i < 256; ++i)
    {
        char name[3];
        std::snprintf(name, sizeof name, "%02X", i);
        names.insert(name);
    }
    return names;
}

std::set<std::string> createdUploadDirs(const std::filesystem::path &workDir)
{
    std::set<std::string> names;
    // With an error code, a missing uploads/tmp yields an empty set instead of an exception.
    std::error_code ignored;
    for (const auto &entry :
         std::filesystem::directory_iterator(workDir / "uploads" / "tmp", ignored))
    {
        if (entry.is_directory())
            names.insert(entry.path().filename().string());
    }
    return names;
}
}  // namespace testing_support
