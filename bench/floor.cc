// The floor of the benchmark: a process that carries the framework, linked the same way as the
// program, and does nothing with it.

#include <drogon/drogon.h>

int main()
{
    // Taking the address of drogon::app() makes the linker keep the application and everything it
    // pulls in, with their static initialisers, without building the application or running it:
    // what is left is the cost of loading and initialising the framework, which the program cannot
    // avoid.
    drogon::HttpAppFramework &(*volatile app)() = &drogon::app;
    return app == nullptr ? 1 : 0;
}
