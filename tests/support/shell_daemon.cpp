/*
 * Starts a daemon whose shells get a private home, hands out clients that have completed the
 * hello, and replays received bytes through a terminal engine to get the screen's text.
 */
#include "shell_daemon.hpp"

namespace test_support {

ShellDaemon::ShellDaemon(std::string shell, std::map<std::string, std::string> env, std::string program) {
    DaemonOptions options;
    options.program = std::move(program);
    options.env = std::move(env);
    // Plain assignment replaces a caller's SHELL or HOME, while try_emplace below keeps a caller's
    // ENV.
    options.env["SHELL"] = std::move(shell);
    options.env["HOME"] = home_.path();
    options.env.try_emplace("ENV", "");  // no start-up file for interactive shells
    daemon_ = std::make_unique<Daemon>(std::move(options));
}

std::unique_ptr<Client> ShellDaemon::client() {
    auto client = Client::connect(daemon_->socket());
    if (!client) return nullptr;
    const Json hello = client->hello();
    // A hello that timed out is null and holds no "ok", so it fails here too.
    if (!hello.contains("ok")) return nullptr;
    return client;
}

std::string screen_text(tavrel::vt::GridSize size, std::span<const std::uint8_t> bytes) {
    auto vt = tavrel::vt::Vt::create(size, tavrel::colors::TerminalColors{});
    // The failure comes back as the text, so a comparison shows its reason.
    if (!vt) return "no engine terminal: " + vt.error().to_string();
    vt->write(bytes);
    const tavrel::Bytes text = vt->plain_text();
    return std::string(text.begin(), text.end());
}

std::string screen_text(tavrel::vt::GridSize size, std::string_view bytes) {
    return screen_text(size, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace test_support
