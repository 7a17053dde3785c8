#include "shell.hpp"

#include <string_view>

#include "pty/unix.hpp"

namespace tavrel::shell {

namespace {

// fish keeps job control off in a -c script unless asked, and the command
// may be an interactive program that needs it.
constexpr std::string_view fish_prefix = "status job-control full; ";

bool is_plain_word(std::string_view argument) {
    if (argument.empty()) return false;
    for (const char c : argument) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && std::string_view("%+,-./:=@_").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// The last component of the path that is a name; trailing solidi and "."
// components do not count. The whole path when there is none ("", "/", ".",
// or a path ending in "..").
std::string shell_name(const std::string& program) {
    std::string_view last;
    std::size_t start = 0;
    while (start <= program.size()) {
        std::size_t end = program.find('/', start);
        if (end == std::string::npos) end = program.size();
        const std::string_view component(program.data() + start, end - start);
        if (!component.empty() && component != ".") last = component;
        start = end + 1;
    }
    if (last.empty() || last == "..") return program;
    return std::string(last);
}

}  // namespace

pty::Options options(const std::optional<std::vector<std::string>>& command, const std::string& dir,
                     std::map<std::string, std::string> env) {
    pty::Options result;
    result.program = pty::unix::user_shell();
    result.cwd = dir;
    env.try_emplace("TERM", "xterm-256color");
    env.try_emplace("COLORTERM", "truecolor");

    const std::string name = shell_name(result.program);
    if (!command || command->empty()) {
        result.argv0 = "-" + name;
        result.env = std::move(env);
        return result;
    }

    // Nothing is escaped into the script: a plain word stands as it is, and
    // any other argument travels in a variable of its own that the script
    // quotes. env -u keeps those variables out of the command's environment.
    std::string words;
    std::string unset;
    for (std::size_t n = 0; n < command->size(); ++n) {
        const std::string& argument = (*command)[n];
        if (n > 0) words += ' ';
        if (is_plain_word(argument)) {
            words += argument;
            continue;
        }
        const std::string variable = "VORNIX_ARG_" + std::to_string(n);
        env[variable] = argument;
        words += "\"$" + variable + "\"";
        if (!unset.empty()) unset += ' ';
        unset += "-u " + variable;
    }
    std::string script(name == "fish" ? fish_prefix : std::string_view());
    if (!unset.empty()) script += "env " + unset + " ";
    script += words;
    script += "; exec '" + result.program + "' -l";

    result.argv0 = name;
    result.args = {"-l", "-i", "-c", std::move(script)};
    result.env = std::move(env);
    return result;
}

}  // namespace tavrel::shell
