// SIGINT and SIGTERM: delivered by gdb at chosen points of the start-up and of the test run, and
// sent at random moments to many free runs.

#include "FrameworkVersion.h"
#include "LogLine.h"
#include "ProcessRunner.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;

namespace
{
// The application's main loop, found through functions the framework exports: a framework
// installed without its debug information has no other way to it. The program's own debug
// information describes the loop's class. The application object is an HttpAppFrameworkImpl,
// whose only base is HttpAppFramework, so the reference instance() returns is the object's
// address.
const char *const mainLoop =
    "((trantor::EventLoop *) ((void *(*)(const void *)) 'drogon::HttpAppFrameworkImpl::getLoop() "
    "const')(((void *(*)()) 'drogon::HttpAppFramework::instance()')()))";

std::string readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct StopCase
{
    const char *label;
    // Where gdb stops the program to deliver the signal; all of them, as one function may be
    // entered through more than one symbol.
    std::vector<std::string> stopAt;
    const char *signalName;
    bool loopRunningAtStop;
    // Whether the task main queues after the tests gets run by the loop.
    bool quitTaskRuns;
};

void PrintTo(const StopCase &c, std::ostream *os)
{
    *os << c.label;
}

// The gdb commands: stop, report the state at the stop, deliver the signal, keep main where it
// stopped until the loop has ended, let the program finish, report how it ended.
std::string gdbScript(const StopCase &c)
{
    std::ostringstream s;
    s << "set pagination off\n"
         "set confirm off\n"
         "set print thread-events off\n"
         "set breakpoint pending off\n"
      // Breakpoint 1: the lambda main queues after the tests, the one that calls quit().
      << "dprintf 'std::_Function_handler<void (), main::{lambda()#2}>::_M_invoke(std::_Any_data "
         "const&)',\"marker quit task ran\\n\"\n"
      // Breakpoint 2. A shared framework is loaded only when the program starts, so the stops in
      // it can be set from main on; the same order serves a framework linked in.
      << "tbreak main\n"
         "run > out.txt 2> err.txt\n";
    for (const auto &location : c.stopAt)
        s << "break " << location << "\n";
    s << "continue\n"
         "set $loop = "
      << mainLoop
      << "\n"
         "python\n"
         "status = open('/proc/%d/status' % gdb.selected_inferior().pid).read()\n"
         "# bit n-1 stands for signal n\n"
         "caught = int([l for l in status.splitlines() if l.startswith('SigCgt:')][0].split()[1], "
         "16)\n"
         "print('marker caught SIGINT %d SIGTERM %d' % ((caught >> 1) & 1, (caught >> 14) & 1))\n"
         "print('marker looping %d' % int(gdb.parse_and_eval('$loop->looping_._M_base._M_i')))\n"
         "import time\n"
         "started = time.monotonic()\n"
         // ThreadSanitizer runs a signal's handler when the thread leaves an intercepted call,
         // and gdb's "usleep" is the C library's, not the interceptor that stands for it; the
         // sanitizer runtimes name the interceptor one way or the other.
         "for name in ('___interceptor_usleep', '__interceptor_usleep', 'usleep'):\n"
         "    try:\n"
         "        gdb.execute(\"set $hold = (int (*)(unsigned int)) '%s'\" % name)\n"
         "        break\n"
         "    except gdb.error:\n"
         "        pass\n"
         "end\n"
      // Resuming from a breakpoint with a signal runs the handler and comes back to the same
      // breakpoint, so the program stops there once more.
      << "signal " << c.signalName << "\n"
      << "delete 3-" << 2 + c.stopAt.size()
      << "\n"
      // Every call lets the other threads run for a millisecond while this one stays put.
      << "while $loop->looping_._M_base._M_i\n"
      << "  call $hold(1000)\n"
         "end\n"
         "python print('marker held in %s' % gdb.selected_frame().name())\n"
         "continue\n"
         "python\n"
         "print('marker elapsed %.3f' % (time.monotonic() - started))\n"
         "print('marker exit %s signal %s' % (gdb.parse_and_eval('$_exitcode'), "
         "gdb.parse_and_eval('$_exitsignal')))\n"
         "end\n";
    return s.str();
}

std::vector<std::string> markers(const std::string &gdbOut)
{
    std::vector<std::string> found;
    for (const auto &line : splitLines(gdbOut))
    {
        if (line.rfind("marker ", 0) == 0)
            found.push_back(line.substr(7));
    }
    return found;
}

std::string markerValue(const std::vector<std::string> &found, const std::string &name)
{
    for (const auto &m : found)
    {
        if (m.rfind(name + " ", 0) == 0)
            return m.substr(name.size() + 1);
    }
    return "<missing>";
}

class SignalAtAStop : public ::testing::TestWithParam<StopCase>
{
};

TEST_P(SignalAtAStop, logsTheWarningAndStillReportsWithStatusZero)
{
    const auto &c = GetParam();
    TempDir dir;
    {
        std::ofstream script(dir.path() / "commands.gdb");
        script << gdbScript(c);
    }
    RunOptions gdbRun;
    gdbRun.program = "gdb";
    gdbRun.args = {"-q", "-batch", "-nx", "-x", "commands.gdb", "--args", programPath().string()};
    gdbRun.workDir = dir.path();
    // LeakSanitizer cannot run under ptrace and ends a traced program with a fatal error.
    gdbRun.env = {"LSAN_OPTIONS=detect_leaks=0"};
    // gdb reads the program's debug information first, which takes seconds under a parallel
    // suite; this bound only catches a program that never ends. A program that waits out the
    // loop's 10 s poll is caught by its own elapsed time below.
    gdbRun.bound = std::chrono::seconds(60);
    const auto before = std::chrono::system_clock::now();
    const auto gdb = runProgram(gdbRun);
    const auto after = std::chrono::system_clock::now();
    ASSERT_FALSE(gdb.timedOut) << gdb.out << gdb.err;
    const auto found = markers(gdb.out);
    const std::string context = "gdb said:\n" + gdb.out + gdb.err;

    // The stop is in the window meant: handlers in place, the loop running or not yet.
    EXPECT_EQ(markerValue(found, "caught"), "SIGINT 1 SIGTERM 1") << context;
    EXPECT_EQ(markerValue(found, "looping"), c.loopRunningAtStop ? "1" : "0") << context;
    // Main stayed at the stop until the loop had ended.
    EXPECT_NE(
        markerValue(found, "held in").find(c.loopRunningAtStop ? "doTest_" : "EventLoop::loop"),
        std::string::npos)
        << context;
    EXPECT_EQ(std::count(found.begin(), found.end(), "quit task ran"), c.quitTaskRuns ? 1 : 0)
        << context;
    ASSERT_EQ(markerValue(found, "exit"), "0 signal void") << context;
    const auto elapsed = markerValue(found, "elapsed");
    ASSERT_NE(elapsed, "<missing>") << context;
    // From the signal to the program's end; waiting out the loop's poll would take 10 s.
    EXPECT_LT(std::stod(elapsed), 5.0) << context;

    const auto out = readFile(dir.path() / "out.txt");
    EXPECT_EQ(readFile(dir.path() / "err.txt"), "");
    const auto lines = splitLines(stripAnsi(out));
    ASSERT_FALSE(lines.empty()) << out;
    const auto warning = parseLogLine(lines.front());
    ASSERT_TRUE(warning) << "not a log line: " << lines.front();
    EXPECT_EQ(warning->level, "WARN ");
    EXPECT_EQ(warning->message, std::string(c.signalName) + " signal received.");
    EXPECT_EQ(warning->file, "HttpAppFrameworkImpl.cc");
    EXPECT_GE(warning->time, std::chrono::time_point_cast<std::chrono::seconds>(before));
    EXPECT_LE(warning->time, after);
    // The warning comes first, then the one report.
    EXPECT_EQ(std::count_if(lines.begin(),
                            lines.end(),
                            [](const std::string &l) { return parseLogLine(l).has_value(); }),
              1)
        << out;
    EXPECT_EQ(countReports(out), 1u) << out;
}

// The main loop's start, not the IO loop's. Without the framework's debug information the
// caller's name is the exported symbol's, with "()" after it. Where the call goes through the
// procedure linkage table, the first stop is on its stub, just before the loop.
const std::string beforeTheLoop =
    "trantor::EventLoop::loop if "
    "$_caller_matches(\"drogon::HttpAppFrameworkImpl::run([(][)])?$\")";
const std::vector<std::string> inTheTest = {
    "drtest__BasicTest::doTest_",
    "'non-virtual thunk to drtest__BasicTest::doTest_(std::shared_ptr<drogon::test::Case>)'"};

INSTANTIATE_TEST_SUITE_P(
    Signals,
    SignalAtAStop,
    ::testing::Values(
        // The quit request is lost: the loop is not running yet, so it starts and the quit task
        // ends it as usual.
        StopCase{"sigintBeforeTheLoop", {beforeTheLoop}, "SIGINT", false, true},
        StopCase{"sigtermBeforeTheLoop", {beforeTheLoop}, "SIGTERM", false, true},
        // The loop ends while main is still in the test; the quit task queued later never runs.
        StopCase{"sigintInTheTest", inTheTest, "SIGINT", true, false},
        StopCase{"sigtermInTheTest", inTheTest, "SIGTERM", true, false}),
    [](const auto &testInfo) { return std::string(testInfo.param.label); });

// The stacks of every thread of a running process, as gdb prints them.
std::string threadStacks(int pid)
{
    RunOptions gdbRun;
    gdbRun.program = "gdb";
    gdbRun.args = {"-q", "-batch", "-nx", "-p", std::to_string(pid), "-ex", "thread apply all bt"};
    gdbRun.workDir = std::filesystem::temp_directory_path();
    gdbRun.bound = std::chrono::seconds(60);
    return runProgram(gdbRun).out;
}

// The framework's handler logs, and logging takes locks and allocates: a signal that lands while
// its thread holds such a lock (malloc's, say, in the exit handlers) leaves the handler waiting
// for ever. Tells that hang, by one thread's stack, from any other: a thread waits for a lock
// inside a signal handler that is the framework's. The handler is the frame just above the
// kernel's (or ThreadSanitizer's, which runs handlers itself); it is named where the framework has
// its symbols, and a nameless frame of the framework's library where they are stripped (the
// framework installs no other handler).
bool stuckInTheFrameworkHandler(const std::string &stacks)
{
    static const std::regex handler(
        R"(drogon::(INT|TERM)Function|in \?\? \(\) from \S*/libdrogon\.so)");
    std::istringstream in(stacks);
    bool waiting = false;
    std::string previousFrame;
    for (std::string line; std::getline(in, line);)
    {
        if (line.rfind("Thread ", 0) == 0)
        {
            waiting = false;
            previousFrame.clear();
        }
        else if (line.rfind('#', 0) == 0)
        {
            if (line.find("lock_wait") != std::string::npos)
                waiting = true;
            else if (waiting &&
                     (line.find("<signal handler called>") != std::string::npos ||
                      line.find("__tsan::CallUserSignalHandler") != std::string::npos) &&
                     std::regex_search(previousFrame, handler))
                return true;
            previousFrame = line;
        }
    }
    return false;
}

// Stacks as gdb prints them, cut to the frames that matter; the free runs meet this hang too
// seldom to show that it is told apart on every form of the framework.
TEST(Signals, onlyAThreadWaitingInTheFrameworksOwnHandlerIsTakenForItsKnownHang)
{
    const std::string waitingInMalloc =
        "#0  0x00007f in __lll_lock_wait_private () from /lib/x86_64-linux-gnu/libc.so.6\n"
        "#1  0x00007f in malloc () from /lib/x86_64-linux-gnu/libc.so.6\n"
        "#2  0x00007f in trantor::Logger::formatTime() () from /usr/lib/libtrantor.so.1\n";
    const std::string interrupted =
        "#5  <signal handler called>\n"
        "#6  0x00007f in malloc () from /lib/x86_64-linux-gnu/libc.so.6\n";
    const std::string otherThread =
        "\nThread 2 (Thread 0x7f (LWP 2) \"DrogonIoLoop\"):\n"
        "#0  0x00007f in epoll_wait () from /lib/x86_64-linux-gnu/libc.so.6\n";
    const struct
    {
        const char *label;
        std::string stacks;
        bool known;
    } cases[] = {
        {"handlerNamed",
         "Thread 3 (Thread 0x7f (LWP 3) \"test_main\"):\n" + waitingInMalloc +
             "#4  0x000055 in drogon::TERMFunction (sig=15) at HttpAppFrameworkImpl.cc:90\n" +
             interrupted + otherThread,
         true},
        {"handlerStripped",
         "Thread 3 (Thread 0x7f (LWP 3) \"test_main\"):\n" + waitingInMalloc +
             "#4  0x00007f in ?? () from /lib/x86_64-linux-gnu/libdrogon.so.1\n" + interrupted +
             otherThread,
         true},
        {"handlerRunByThreadSanitizer",
         "Thread 1 (Thread 0x7f (LWP 1) \"test_main\"):\n" + waitingInMalloc +
             "#8  0x000055 in drogon::TERMFunction (sig=<optimized out>) at LogStream.h:190\n"
             "#9  0x00007f in __tsan::CallUserSignalHandler (thr=0x7f, sync=false) at x.cpp:1\n",
         true},
        {"handlerOfAnotherLibrary",
         "Thread 3 (Thread 0x7f (LWP 3) \"test_main\"):\n" + waitingInMalloc +
             "#4  0x00007f in ?? () from /lib/x86_64-linux-gnu/libother.so.1\n" + interrupted,
         false},
        {"frameworkFrameBelowTheHandler",
         "Thread 3 (Thread 0x7f (LWP 3) \"test_main\"):\n" + waitingInMalloc +
             "#4  0x00007f in someHandler () from /lib/x86_64-linux-gnu/libother.so.1\n" +
             interrupted + "#7  0x00007f in ?? () from /lib/x86_64-linux-gnu/libdrogon.so.1\n",
         false},
        {"waitingWithoutASignal",
         "Thread 3 (Thread 0x7f (LWP 3) \"test_main\"):\n" + waitingInMalloc +
             "#4  0x00007f in ?? () from /lib/x86_64-linux-gnu/libdrogon.so.1\n" + otherThread,
         false},
        {"inTheHandlerWithoutWaiting",
         "Thread 3 (Thread 0x7f (LWP 3) \"test_main\"):\n"
         "#0  0x00007f in write () from /lib/x86_64-linux-gnu/libc.so.6\n"
         "#1  0x000055 in drogon::INTFunction (sig=2) at HttpAppFrameworkImpl.cc:85\n" +
             interrupted,
         false},
        {"waitingOnAnotherThread",
         "Thread 3 (Thread 0x7f (LWP 3) \"test_main\"):\n" + waitingInMalloc +
             "\nThread 2 (Thread 0x7f (LWP 2) \"test_main\"):\n"
             "#0  0x000055 in drogon::INTFunction (sig=2) at HttpAppFrameworkImpl.cc:85\n" +
             interrupted,
         false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stuckInTheFrameworkHandler(c.stacks), c.known) << c.label << ":\n" << c.stacks;
}

// The framework's handler also outlives the application object, which the exit handlers
// destroy: a signal that lands after that calls into the destroyed object, which the C++ runtime
// ends with "pure virtual method called" and UndefinedBehaviorSanitizer reports first.
bool calledTheDestroyedApplication(const RunResult &result)
{
    static const std::regex ubsanReport(
        R"(does not point to an object of type '(drogon::)?HttpAppFrameworkImpl')");
    if (std::regex_search(result.err, ubsanReport))
        return true;
    return !result.exited && result.termSignal == SIGABRT &&
           result.err.find("pure virtual method called") != std::string::npos;
}

const char *const seedVariable = "TEST_MAIN_SIGNAL_SEED";

// The seed the environment gives, or a fresh one; nothing when the given one is not a number
// that fits.
std::optional<std::uint32_t> signalSeed()
{
    const char *given = std::getenv(seedVariable);
    if (given == nullptr)
        return std::random_device{}();
    const std::string text = given;
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return std::nullopt;
    const auto value = std::stoull(text);
    if (value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Free runs, each sent SIGINT or SIGTERM somewhere between its start and a little past its
// usual end. Whatever the moment, a run ends cleanly, by the signal's default action, or in one
// of the framework's two known faults, which are counted and printed; any other end fails.
TEST(Signals, atRandomMomentsEveryRunEndsCleanlyByTheSignalOrInAKnownFrameworkFault)
{
    constexpr int runs = 200;
    constexpr int workers = 8;
    const auto givenSeed = signalSeed();
    ASSERT_TRUE(givenSeed) << seedVariable << " is not a number from 0 to 4294967295: \""
                           << std::getenv(seedVariable) << "\"";
    const auto seed = *givenSeed;
    RecordProperty("seed", std::to_string(seed));
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Printed first, so that a run the suite's own time limit ends still leaves it behind.
    // The span is measured afresh on every run of this test, and the outcomes hang on timing: a
    // seed repeats which signal each run gets and its share of the span, not the microseconds
    // nor the counts.
    std::cout << "seed " << seed << "; to send each run the same signal at the same share of "
              << "the span (measured anew, so the moments and outcomes may differ): "
              << seedVariable << "=" << seed << " ctest --preset dev -R '"
              << test->test_suite_name() << "." << test->name() << "'" << std::endl;

    TempDir calibrationDir;
    const auto usual = runProgram({}, calibrationDir.path());
    ASSERT_FALSE(usual.timedOut);
    ASSERT_EQ(usual.exitStatus, 0);
    const auto span = std::max<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(usual.elapsed).count() * 3 / 2, 2000);

    std::mutex mutex;
    std::map<std::string, int> outcomes;
    std::vector<std::string> failures;
    int hungInTheHandler = 0;
    int calledTheDestroyed = 0;
    int crashedInASecondQuit = 0;
    std::atomic<int> next{0};
    const auto work = [&]() {
        TempDir dir;
        for (int run = next++; run < runs; run = next++)
        {
            // Each run draws from the seed and its own number, not from the worker that takes
            // it, so the seed gives the same signals whatever the workers' pace.
            std::seed_seq runSeed{seed, static_cast<std::uint32_t>(run)};
            std::mt19937 random(runSeed);
            RunOptions options;
            options.workDir = dir.path();
            // A free run takes milliseconds; a hang costs this much.
            options.bound = std::chrono::seconds(2);
            options.signal = random() % 2 ? SIGINT : SIGTERM;
            // A share of the span, so that a repeat sends it at the same point of the run's
            // course even where this machine's calibration gives another span.
            const auto share =
                static_cast<double>(random()) / (static_cast<double>(std::mt19937::max()) + 1.0);
            options.signalAfter =
                std::chrono::microseconds(static_cast<long>(share * static_cast<double>(span)));
            // gdb, a sibling, may then look at a hung run even where only parents may trace.
            options.inChild = []() { prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0); };
            std::string stacks;
            options.beforeKill = [&stacks](int pid) { stacks = threadStacks(pid); };
            const auto result = runProgram(options);
            std::string outcome;
            std::string details;
            bool good = false;
            bool hung = false;
            bool calledDestroyed = false;
            bool secondQuit = false;
            if (result.timedOut && stuckInTheFrameworkHandler(stacks))
            {
                // The framework's fault, known and counted; see stuckInTheFrameworkHandler.
                outcome = "hung in the framework's handler";
                good = hung = true;
            }
            else if (!result.timedOut && calledTheDestroyedApplication(result))
            {
                // The framework's fault too; see calledTheDestroyedApplication.
                outcome = "called the destroyed application";
                good = calledDestroyed = true;
            }
            else if (!result.timedOut && !quitSafeTwice && !result.exited &&
                     result.termSignal == SIGSEGV)
            {
                // A framework fault of older versions only; see quitSafeTwice.
                outcome = "crashed in a second quit";
                good = secondQuit = true;
            }
            else if (result.timedOut)
            {
                outcome = "hung";
                details = "stacks:\n" + stacks;
            }
            else if (result.exited)
            {
                outcome = "exit " + std::to_string(result.exitStatus);
                good = result.exitStatus == 0 && countReports(result.out) == 1;
                if (result.exitStatus == 0 && !good)
                    outcome += " without the report";
            }
            else
            {
                outcome = std::string("killed by ") + sigabbrev_np(result.termSignal);
                good = result.termSignal == options.signal;
            }
            const auto label = std::string(sigabbrev_np(options.signal)) + " -> " + outcome;
            std::lock_guard<std::mutex> lock(mutex);
            ++outcomes[label];
            hungInTheHandler += hung;
            calledTheDestroyed += calledDestroyed;
            crashedInASecondQuit += secondQuit;
            if (!good)
                failures.push_back("run " + std::to_string(run) + ": " + label + " after " +
                                   std::to_string(options.signalAfter.count()) + " us; stdout:\n" +
                                   result.out + "stderr:\n" + result.err + details);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i)
        threads.emplace_back(work);
    for (auto &t : threads)
        t.join();

    RecordProperty("hungInTheFrameworkHandler", hungInTheHandler);
    RecordProperty("calledTheDestroyedApplication", calledTheDestroyed);
    RecordProperty("crashedInASecondQuit", crashedInASecondQuit);
    std::cout << "seed " << seed << ", signals within " << span << " us:\n";
    for (const auto &[label, count] : outcomes)
        std::cout << "  SIG" << label << ": " << count << "\n";
    std::cout << "tolerated as the framework's known faults: " << hungInTheHandler << " of " << runs
              << " runs hung in its handler, " << calledTheDestroyed
              << " called the destroyed application, " << crashedInASecondQuit
              << " crashed in a second quit\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " bad runs (seed " << seed
                                  << "), the first:\n"
                                  << failures.front();
}
}  // namespace
