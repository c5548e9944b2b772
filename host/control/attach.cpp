// attach.cpp - plc-host attach: sends console lines to a running plc-host
// over its control socket and prints the replies.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <readline/history.h>
#include <readline/readline.h>

#include "bounded_read.h"
#include "control_socket.h"
#include "interrupt.h"

namespace plc_host {

namespace {

constexpr char kError = '\x15';
constexpr char kEnd = '\x1e';

bool send_line(int fd, const std::string &line) {
    std::string data = line + "\n";
    std::size_t at = 0;
    while (at < data.size()) {
        ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Prints one reply; its status (0, 1, 2), or -1 when the connection ended.
int print_reply(line_reader &in) {
    std::string line;
    while (true) {
        line_reader::status st = in.next(&line);
        if (st != line_reader::status::line) return -1;
        if (line.size() == 2 && line[0] == kEnd) return line[1] - '0';
        if (!line.empty() && line[0] == kError) {
            std::fprintf(stderr, "plc-host: attach:%s\n", line.c_str() + 1);
            continue;
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
}

// One line typed on the terminal, through readline's callback interface so
// that Ctrl-C (which only raises the interrupt flag) ends the wait.
std::string *g_typed = nullptr;
bool g_typed_done = false, g_typed_eof = false;

void on_typed(char *text) {
    if (text == nullptr) {
        g_typed_eof = true;
    } else {
        *g_typed = text;
        if (!g_typed->empty()) add_history(text);
        std::free(text);
    }
    g_typed_done = true;
    rl_callback_handler_remove();
}

bool read_typed(std::string *line) {
    g_typed = line;
    g_typed_done = g_typed_eof = false;
    rl_callback_handler_install("plc attach> ", on_typed);
    while (!g_typed_done && !interrupted()) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) rl_callback_read_char();
    }
    if (!g_typed_done) {
        rl_callback_handler_remove();
        std::printf("\n");
        return false;
    }
    return !g_typed_eof;
}

}  // namespace

int run_attached(int fd) {
    // The replies may hold long lines (a watch over many variables).
    line_reader replies(fd, 1u << 20);
    int worst_error = 0, failed = 0;
    if (print_reply(replies) < 0) {
        std::fprintf(stderr, "plc-host: attach: the plc-host closed the connection\n");
        close(fd);
        return 1;
    }
    const bool interactive = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    line_reader input(STDIN_FILENO, max_line_chars);
    bool lost = false;
    while (!interrupted()) {
        std::string line;
        if (interactive) {
            rl_catch_signals = 0;
            if (!read_typed(&line)) break;
        } else {
            line_reader::status st = input.next(&line);
            if (st == line_reader::status::too_long) {
                std::fprintf(stderr, "plc-host: attach: expected a line of at most %zu characters\n", max_line_chars);
                worst_error = 2;
                break;
            }
            if (st != line_reader::status::line) break;
        }
        if (!send_line(fd, line)) {
            lost = true;
            break;
        }
        int status = print_reply(replies);
        if (status < 0) {
            // quit ends the connection without a reply being cut short.
            std::string w;
            for (char c : line) if (c != ' ' && c != '\t') w += c;
            if (w != "quit" && w != "exit") lost = true;
            break;
        }
        if (status == 2) worst_error = 2;
        if (status == 1) failed = 1;
    }
    close(fd);
    if (lost) {
        std::fprintf(stderr, "plc-host: attach: the plc-host closed the connection (it stopped)\n");
        return worst_error != 0 ? worst_error : 1;
    }
    if (interrupted() && !terminated()) return 130;  // as the console's Ctrl-C
    if (worst_error != 0 && !interactive) return worst_error;
    return failed;
}

}  // namespace plc_host
