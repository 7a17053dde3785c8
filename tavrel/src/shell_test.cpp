/*
 * Checks the launch recipe that shell::options builds, from two sides. A table compares the
 * program, argv0, arguments, directory and environment with exact expected values, script text
 * included. A second test then spawns real shells with such a recipe and reads back what the
 * command printed. Both set SHELL in this process before calling options, because the program
 * comes from there and not from the request's variables.
 */
#include "shell.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include "pty_harness.hpp"

namespace tavrel::shell {
namespace {

using namespace test_support;
using Env = std::map<std::string, std::string>;
using Command = std::optional<std::vector<std::string>>;

// The expected environment with the defaults that options adds. As there, try_emplace leaves a key
// that is already present, so a value from the request wins, even an empty one.
Env terminal(Env env) {
    env.try_emplace("TERM", "xterm-256color");
    env.try_emplace("COLORTERM", "truecolor");
    return env;
}

// The whole script is one element: the shell takes only the word after -c as its script.
std::vector<std::string> script(const std::string& text) { return {"-l", "-i", "-c", text}; }

// A shell that took an argument's text as script would expand what the
// user typed: only plain words stand in the script, every other argument
// travels in a variable of its own.
TEST(ShellOptions, RunsALoginShellOrTheCommandWithEveryNonPlainArgumentInAVariable) {
    // One request and the recipe it must give. A missing command and an empty list both mean a
    // login shell, but a list holding one empty string is a command and gets a script.
    struct Case {
        const char* what;
        std::string shell;  // the daemon's SHELL
        Command command;
        // The request's own variables, before the terminal defaults and the VORNIX_ARG_ ones are
        // added.
        Env env;
        // A leading hyphen is the Unix sign of a login shell. With a command the name stands bare,
        // and -l among the arguments asks for the same.
        std::string argv0;
        std::vector<std::string> args;
        // Compared as a whole map, so a variable too many fails the case just as a missing one
        // does.
        Env expected_env;
    };
    // In {"ls", "-la", "my file"} the first two are plain and stand in the script; the third has
    // index 2, so its text goes into VORNIX_ARG_2 and the script holds only the quoted reference.
    // The number is the position in the command, not a count of the variables: "~/x" and "*.txt"
    // at 0 and 4 leave 1 to 3 unused.
    const Case cases[] = {
        {"no command: a login shell", "/bin/zsh", std::nullopt, {}, "-zsh", {}, terminal({})},
        {"empty command: the same", "/bin/zsh", Command{std::vector<std::string>{}}, {}, "-zsh", {}, terminal({})},
        {"plain words stand in the script", "/bin/zsh", Command{{"git", "status"}}, {}, "zsh",
         script("git status; exec '/bin/zsh' -l"), terminal({})},
        {"every plain-word character", "/bin/zsh", Command{{"%+,-./:=@_azAZ09"}}, {}, "zsh",
         script("%+,-./:=@_azAZ09; exec '/bin/zsh' -l"), terminal({})},
        {"an argument with a space travels in its variable", "/bin/zsh", Command{{"ls", "-la", "my file"}}, {}, "zsh",
         script("env -u VORNIX_ARG_2 ls -la \"$VORNIX_ARG_2\"; exec '/bin/zsh' -l"),
         terminal({{"VORNIX_ARG_2", "my file"}})},
        {"one empty argument is not a login shell", "/bin/zsh", Command{{""}}, {}, "zsh",
         script("env -u VORNIX_ARG_0 \"$VORNIX_ARG_0\"; exec '/bin/zsh' -l"), terminal({{"VORNIX_ARG_0", ""}})},
        {"numbered by position among all arguments", "/bin/zsh", Command{{"~/x", "a", "b", "c", "*.txt"}}, {}, "zsh",
         script("env -u VORNIX_ARG_0 -u VORNIX_ARG_4 \"$VORNIX_ARG_0\" a b c \"$VORNIX_ARG_4\"; exec '/bin/zsh' -l"),
         terminal({{"VORNIX_ARG_0", "~/x"}, {"VORNIX_ARG_4", "*.txt"}})},
        {"a byte above 0x7f is not plain", "/bin/zsh", Command{{"caf\xc3\xa9"}}, {}, "zsh",
         script("env -u VORNIX_ARG_0 \"$VORNIX_ARG_0\"; exec '/bin/zsh' -l"),
         terminal({{"VORNIX_ARG_0", "caf\xc3\xa9"}})},
        {"a request's VORNIX_ARG_0 is replaced for a non-plain argument 0", "/bin/zsh", Command{{"$x"}},
         {{"VORNIX_ARG_0", "theirs"}}, "zsh", script("env -u VORNIX_ARG_0 \"$VORNIX_ARG_0\"; exec '/bin/zsh' -l"),
         terminal({{"VORNIX_ARG_0", "$x"}})},
        {"... and kept for a plain one", "/bin/zsh", Command{{"ls"}}, {{"VORNIX_ARG_0", "theirs"}}, "zsh",
         script("ls; exec '/bin/zsh' -l"), terminal({{"VORNIX_ARG_0", "theirs"}})},
        {"... and kept without a command", "/bin/zsh", std::nullopt, {{"VORNIX_ARG_0", "theirs"}}, "-zsh", {},
         terminal({{"VORNIX_ARG_0", "theirs"}})},
        {"TERM and COLORTERM from the request stay, empty too", "/bin/zsh", std::nullopt,
         {{"TERM", ""}, {"COLORTERM", "24bit"}}, "-zsh", {}, {{"TERM", ""}, {"COLORTERM", "24bit"}}},
        {"a request's SHELL does not choose the program", "/bin/zsh", Command{{"ls"}}, {{"SHELL", "/bin/fish"}},
         "zsh", script("ls; exec '/bin/zsh' -l"), terminal({{"SHELL", "/bin/fish"}})},
        {"fish gets job control", "/usr/local/bin/fish", Command{{"make"}}, {}, "fish",
         script("status job-control full; make; exec '/usr/local/bin/fish' -l"), terminal({})},
        {"the bare word fish too", "fish", Command{{"make"}}, {}, "fish",
         script("status job-control full; make; exec 'fish' -l"), terminal({})},
        {"fish4 is not fish", "/bin/fish4", Command{{"make"}}, {}, "fish4", script("make; exec '/bin/fish4' -l"),
         terminal({})},
        {"Fish is not fish", "/bin/Fish", Command{{"make"}}, {}, "Fish", script("make; exec '/bin/Fish' -l"),
         terminal({})},
        {"fish.sh is not fish", "/bin/fish.sh", Command{{"make"}}, {}, "fish.sh",
         script("make; exec '/bin/fish.sh' -l"), terminal({})},
        {"an apostrophe in the path stands unchanged", "/opt/it's/zsh", Command{{"ls"}}, {}, "zsh",
         script("ls; exec '/opt/it's/zsh' -l"), terminal({})},
        {"trailing solidus and . do not count", "/bin/zsh/./", std::nullopt, {}, "-zsh", {}, terminal({})},
        {"no name: the whole path", "/usr/..", std::nullopt, {}, "-/usr/..", {}, terminal({})},
        {"the root", "/", std::nullopt, {}, "-/", {}, terminal({})},
    };
    for (const Case& c : cases) {
        // Must come before the call below, which reads the shell afresh for each case.
        ScopedEnv shell("SHELL", c.shell);
        const pty::Options options = shell::options(c.command, "/some/dir", c.env);
        // The program keeps the path as given while argv0 takes its last name: "/bin/zsh/./" stays
        // whole here, with "-zsh" beside it.
        EXPECT_EQ(options.program, c.shell) << c.what;
        EXPECT_EQ(options.argv0, c.argv0) << c.what;
        EXPECT_EQ(options.args, c.args) << c.what;
        EXPECT_EQ(options.cwd, "/some/dir") << c.what;
        EXPECT_EQ(options.env, c.expected_env) << c.what;
    }
}

// The shell expands only the quoted references, never an argument's text:
// a space, $, *, ~, quotes and backslashes reach the command unchanged, in a
// directory where a glob would match.
TEST(ShellOptions, ArgumentsReachTheCommandUnchangedThroughARealShell) {
    // Each entry is empty or holds a character that is not plain, so all twelve travel in
    // variables, VORNIX_ARG_2 to VORNIX_ARG_13 after printf and its format.
    const std::vector<std::string> arguments = {
        "two words", "$HOME", "*", "~", "~/notes", "it's", "say \"hi\"", "back\\slash", "`id`", "$(id)", "a;b", "",
    };
    for (const std::string shell : {"/bin/sh", "/bin/bash"}) {
        TempDir dir;
        // Gives * something to match. In an empty directory these shells would leave an unmatched
        // * as it is, and a wrongly expanded argument would go unnoticed.
        std::ofstream(dir / "globbed") << "";
        ScopedEnv variable("SHELL", shell);
        // printf repeats its format until the arguments run out, so each one gets a line of its
        // own and the empty one still shows, as <>.
        std::vector<std::string> command = {"printf", "<%s>\\n"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        command.push_back("END");
        const pty::Options options = shell::options(command, dir.path(), {{"HOME", dir.path()}});

        Session session;
        ASSERT_TRUE(spawn(session, options).ok()) << shell;
        // The terminal turns printf's line feed into \r\n. END is the last argument, so once its
        // line is there the others are too; waiting for the process to end would not do, as the
        // script goes on to exec another shell.
        ASSERT_TRUE(session.wait_output("<END>\r\n")) << shell << ": " << session.output();
        std::string expected;
        for (const std::string& argument : arguments) expected += "<" + argument + ">\r\n";
        // Searched for, not compared, since the shells may print prompts around it. The lines must
        // still be adjacent and in order, so a lost, split or expanded argument fails.
        EXPECT_NE(session.output().find(expected + "<END>\r\n"), std::string::npos) << shell << ": "
                                                                                    << session.output();
    }
}

}  // namespace
}  // namespace tavrel::shell
