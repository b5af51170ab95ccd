// The test executable: the framework's application runs on a thread of its own while the
// framework's test runner works through the test cases on the main thread.

// Compiles the framework's runner into this file where the header offers that; newer framework
// versions build the runner into the library and ignore the switch.
#define DROGON_TEST_MAIN
#include <drogon/drogon_test.h>
#include <drogon/drogon.h>

#include <future>
#include <thread>

DROGON_TEST(BasicTest)
{
}

int main(int argc, char **argv)
{
    std::promise<void> started;
    auto running = started.get_future();
    std::thread appThread([&started]() {
        // Queued before run(): the loop still belongs to this process's main thread, so the
        // wake-up stays pending and the task runs in the loop's first pass, after run() has
        // moved the loop here. Its running proves the loop is looping.
        drogon::app().getLoop()->queueInLoop([&started]() { started.set_value(); });
        drogon::app().run();
    });

    running.get();
    int status = drogon::test::run(argc, argv);

    // Work reaches the application thread only as tasks on its loop, and quit() is no
    // exception; when the loop has already ended (a signal), the task is never run and the join
    // returns at once.
    drogon::app().getLoop()->queueInLoop([]() { drogon::app().quit(); });
    appThread.join();
    return status;
}
