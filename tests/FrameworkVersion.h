// The framework version this build found; a few runner texts and rules changed between versions.
#pragma once

namespace testing_support
{
constexpr bool frameworkAtLeast(int major, int minor, int patch)
{
    constexpr int found[] = {
        FRAMEWORK_VERSION_MAJOR, FRAMEWORK_VERSION_MINOR, FRAMEWORK_VERSION_PATCH};
    const int wanted[] = {major, minor, patch};
    for (int i = 0; i < 3; ++i)
    {
        if (found[i] != wanted[i])
            return found[i] > wanted[i];
    }
    return true;
}

// The listing header read "Avaliable Tests:" up to 1.9.0 at least (Debian 13 ships that); the
// framework's change log names no fix, and 1.9.2's codespell pass is the first that would have
// made it.
constexpr bool listingHeaderSpelledRight = frameworkAtLeast(1, 9, 2);
// 1.8.4 made the runner reject what it does not understand: unknown arguments print the help and
// exit 1, "-r" without a name exits 1.
constexpr bool runnerRejectsBadArguments = frameworkAtLeast(1, 8, 4);
// Before 1.9.10 ("Make quit function thread safe") a second quit(), the signal handler's beside
// the program's, could run the listeners' shutdown twice: 1.9.0 crashes with SIGSEGV in
// ListenerManager::stopListening.
constexpr bool quitSafeTwice = frameworkAtLeast(1, 9, 10);
}  // namespace testing_support
