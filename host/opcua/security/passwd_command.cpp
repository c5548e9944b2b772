// passwd_command.cpp - plc-host passwd [NAME] [--role ROLE] [--iterations N].
//
// From a terminal the password is asked twice with the echo off (prompts on
// standard error); from a pipe one line is read, for scripts. Standard
// output gets only the lines to paste into the configuration file: with
// NAME a whole [[opcua.user]] table, without it the password line alone
// (for a user whose password changes). The password itself is never
// printed, and the memory that held it is wiped.
//
// Main thread only.
#include "passwd_command.h"

#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "interrupt.h"
#include "password.h"
#include "users.h"

namespace plc_host {

namespace {

namespace sec = opcua::security;

// A longer line is no password anybody types; it is refused, not cut.
constexpr std::size_t max_password_bytes = 1024;

enum class got { line, end, too_long, interrupted, failed };

// One line from standard input, without its newline (and a carriage
// return before it). Byte by byte, so nothing after the line is consumed.
got read_line(std::string *out) {
    out->clear();
    for (;;) {
        char c;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) {
            if (interrupted()) return got::interrupted;
            continue;
        }
        if (n < 0) return got::failed;
        if (n == 0) return out->empty() ? got::end : got::line;
        if (c == '\n') break;
        if (out->size() >= max_password_bytes) {
            OPENSSL_cleanse(out->data(), out->size());
            return got::too_long;
        }
        out->push_back(c);
    }
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return got::line;
}

// Echo off while one line is read from the terminal, back on whatever
// happens (Ctrl-C included: its handler only raises a flag).
got read_hidden(const char *prompt, std::string *out) {
    // The echo goes off before the prompt shows: what is typed once the
    // prompt is seen is never echoed, and never thrown away by the flush.
    termios before {};
    const bool have = tcgetattr(STDIN_FILENO, &before) == 0;
    if (have) {
        termios quiet = before;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    const got g = read_line(out);
    if (have) tcsetattr(STDIN_FILENO, TCSANOW, &before);
    if (g == got::interrupted) std::fputs("\n", stderr);
    return g;
}

void wipe(std::string &s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

std::string toml_text(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

class passwd_command final : public command {
public:
    void define(CLI::App &sub) override {
        sub.add_option("NAME", name_, "the user's name; without it only the password line is printed");
        sub.add_option("--role", roles_, "a role of the user (write: write variables and call methods); repeatable")
            ->check(CLI::IsMember({"write"}));
        sub.add_option("--iterations", iterations_, "PBKDF2 iterations")
            ->check(CLI::Range(sec::min_iterations, sec::max_iterations))
            ->default_val(sec::default_iterations);
    }

    int execute(const global_options &) override {
        if (std::string why; !name_.empty() && !sec::valid_user_name(name_, &why)) {
            std::fprintf(stderr, "plc-host passwd: NAME: %s\n", why.c_str());
            return exit_usage;
        }
        std::string password;
        if (int status = read_password(&password); status != exit_ok) return status;
        std::string error;
        std::optional<sec::password_hash> h = sec::make_hash(password, iterations_, &error);
        wipe(password);
        if (!h) {
            std::fprintf(stderr, "plc-host passwd: %s\n", error.c_str());
            return exit_failed;
        }
        const std::string line = "password = " + toml_text(sec::format_hash(*h));
        if (name_.empty()) {
            std::printf("%s\n", line.c_str());
        } else {
            std::string roles;
            bool write = false;
            for (const std::string &r : roles_) write = write || r == "write";
            if (write) roles = "\"write\"";
            std::printf("[[opcua.user]]\nname = %s\n%s\nroles = [%s]\n", toml_text(name_).c_str(), line.c_str(),
                        roles.c_str());
        }
        return std::fflush(stdout) == 0 ? exit_ok : exit_failed;
    }

private:
    int read_password(std::string *password) {
        const bool terminal = isatty(STDIN_FILENO) == 1;
        std::string again;
        got g = terminal ? read_hidden("Password: ", password) : read_line(password);
        if (g == got::line && terminal) {
            g = read_hidden("Password again: ", &again);
            if (g == got::line && again != *password) {
                wipe(again);
                wipe(*password);
                std::fputs("plc-host passwd: the two passwords differ; nothing was made\n", stderr);
                return exit_failed;
            }
            wipe(again);
        }
        switch (g) {
        case got::line:
            if (!password->empty()) return exit_ok;
            std::fputs("plc-host passwd: the password is empty; nothing was made\n", stderr);
            return exit_failed;
        case got::end:
            std::fputs("plc-host passwd: no password was given on standard input\n", stderr);
            return exit_failed;
        case got::too_long:
            std::fprintf(stderr, "plc-host passwd: the password is longer than %zu bytes\n", max_password_bytes);
            return exit_failed;
        case got::interrupted:
            wipe(*password);
            return exit_interrupted;
        case got::failed:
            break;
        }
        std::fputs("plc-host passwd: standard input cannot be read\n", stderr);
        return exit_failed;
    }

    std::string name_;
    std::vector<std::string> roles_;
    unsigned iterations_ = sec::default_iterations;
};

}  // namespace

std::unique_ptr<command> make_passwd_command() { return std::make_unique<passwd_command>(); }

}  // namespace plc_host
