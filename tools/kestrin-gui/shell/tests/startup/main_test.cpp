// The built program, run as a process.
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "startup/version.hpp"
#include "test_support.hpp"

namespace kestrin_gui {
namespace {

// The program's standard output and its exit status. The status stays -1 if the process could not
// be started or did not exit normally.
struct Outcome {
    std::string out;
    int status = -1;
};

// Runs the program with `args` (shell-quoted by the caller) and a settings folder under `home`.
Outcome run_program(const std::string& args, const std::filesystem::path& home) {
    // The command removes the session bus and display variables, turns colour off, and points HOME
    // at the temporary folder. Standard error is thrown away, so `out` holds standard output only.
    // `KESTRIN_GUI_EXE` is pasted in as a string literal, in single quotes.
    const std::string command = "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY NO_COLOR=1 HOME='" + home.string() +
                                "' '" KESTRIN_GUI_EXE "' " + args + " 2>/dev/null";
    Outcome outcome;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return outcome;
    std::array<char, 4096> buffer{};
    // Reads until `fread` returns 0, so output longer than the 4096-byte buffer is still gathered
    // in full.
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        outcome.out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    // `WEXITSTATUS` is only meaningful after a normal exit, and a process killed by a signal is
    // recorded as -1.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

TEST(Program, HelpAndVersionPrintAndEndWithStatusZero) {
    testing::TempDir home;
    const std::string version_line = "kestrin " + std::string(version_text()) + "\n";
    struct Case {
        std::string args;
        std::string starts_with;
        bool exact;
    };
    for (const Case& c : std::vector<Case>{{"--version", version_line, true},
                                           {"-V ABAT", version_line, true},
                                           {"--help", "Level II market depth viewer\nUsage: kestrin", false},
                                           {"-h", "Level II market depth viewer\nUsage: kestrin", false}}) {
        SCOPED_TRACE(c.args);
        const Outcome o = run_program(c.args, home.path());
        EXPECT_EQ(o.status, 0);
        if (c.exact) {
            EXPECT_EQ(o.out, c.starts_with);
        } else {
            EXPECT_TRUE(o.out.starts_with(c.starts_with)) << o.out;
        }
        // No log line: the start line comes only after the settings are read.
        EXPECT_EQ(o.out.find("Starting Kestrin GUI"), std::string::npos);
    }
    // Help and version must end the program before anything is written under HOME.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".config"));
}

}  // namespace
}  // namespace kestrin_gui
