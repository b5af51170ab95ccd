#include "ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <system_error>

namespace testing_support
{
namespace
{
[[noreturn]] void fail(const char *what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

class Pipe
{
  public:
    Pipe()
    {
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

std::filesystem::path programPath()
{
    if (const char *path = std::getenv("TEST_MAIN_PROGRAM"))
        return path;
    return TEST_MAIN_PROGRAM;
}

RunResult runProgram(const RunOptions &options)
{
    const auto program = programPath().string();
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    std::vector<char *> argv;
    for (auto &arg : argStrings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto workDir = options.workDir.string();

    Pipe out, err;
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0)
    {
        if (dup2(out.writeEnd(), STDOUT_FILENO) < 0 || dup2(err.writeEnd(), STDERR_FILENO) < 0 ||
            chdir(workDir.c_str()) != 0)
            _exit(127);
        if (options.inChild)
            options.inChild();
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    out.closeWrite();
    err.closeWrite();

    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.bound;
    pollfd fds[2] = {{out.readEnd(), POLLIN, 0}, {err.readEnd(), POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            result.timedOut = true;
            break;
        }
        const int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            fail("poll");
        for (int i = 0; i < 2 && ready > 0; ++i)
        {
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
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            fail("waitpid");
        if (std::chrono::steady_clock::now() >= deadline)
            result.timedOut = true;
        else
            usleep(1000);
    }
    if (result.timedOut)
    {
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
}  // namespace testing_support
