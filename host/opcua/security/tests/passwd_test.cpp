// plc-host passwd run as a script runs it: the password on standard input,
// the configuration lines on standard output, which the file then takes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "config_file.h"
#include "users.h"

namespace {

namespace fs = std::filesystem;

// Each test starts the real plc-host binary with its passwd subcommand and judges it from outside,
// by exit status and by the text it leaves behind. One helper feeds the password from a file, as a
// script would, and keeps standard output and standard error apart; the other runs the command on
// a pseudo-terminal, answers its prompts and records everything shown there. Where a hash is
// printed for a script, the tests load the text as a configuration file and authenticate against
// the resulting users, so output and loader must agree. A status of -1 means that no exit status
// was recorded.
struct outcome {
    int status = -1;
    std::string out, err;
};

// Files, not pipes, for all three streams: nothing to interleave, no
// deadlock, and standard input is plainly not a terminal.
outcome passwd(const std::vector<std::string> &args, const std::string &input) {
    // The process id keeps test processes running side by side out of each other's folder; within
    // one process, each call removes the folder before it returns.
    const fs::path dir = fs::path(testing::TempDir()) / ("plc_passwd_" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The temporary stream is flushed and closed at the end of this statement, so the whole input
    // is on disk before the child opens it.
    std::ofstream(dir / "in", std::ios::binary) << input;
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open((dir / "in").c_str(), O_RDONLY);
        const int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> argv{const_cast<char *>(PLC_HOST_BINARY), const_cast<char *>("passwd")};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(PLC_HOST_BINARY, argv.data());
        // Reached only if execv fails. _exit leaves without running the exit handlers or flushing
        // the stdio buffers that the child copied from the test process.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    auto slurp = [](const fs::path &p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // A child ended by a signal is reported the way a shell does it: signal 9 gives 137, which
    // cannot be mistaken for the statuses 0, 1 and 2 that the tests expect.
    outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(dir / "out"), slurp(dir / "err")};
    fs::remove_all(dir);
    return o;
}

// Takes the text through a real file because load_config is given a path. The file is gone again
// before the result is returned, whether or not loading succeeded.
std::optional<plc_host::config_file> load(const std::string &text, std::string *error) {
    const fs::path p = fs::path(testing::TempDir()) / ("plc_passwd_" + std::to_string(getpid()) + ".toml");
    std::ofstream(p) << text;
    std::optional<plc_host::config_file> c = plc_host::load_config(p.string(), error);
    fs::remove(p);
    return c;
}

TEST(Passwd, PrintsAUserTableThatTheConfigurationFileTakes) {
    // Quotes and a backslash in both name and password test the quoting in the output and the
    // reading of the input. Only the first input line is the password; the second must have no
    // effect.
    const outcome o = passwd({"operator \"A\"", "--role", "write", "--iterations", "100000"}, "pa$$ word\"\\x\nignored\n");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.find("pa$$ word"), std::string::npos) << "the password itself is never printed";
    EXPECT_EQ(o.out.find("ignored"), std::string::npos);
    // rfind with position 0 can match only at the very start, so this is a test for a prefix: it
    // yields 0 or npos.
    EXPECT_EQ(o.out.rfind("[[opcua.user]]\nname = \"operator \\\"A\\\"\"\npassword = \"pbkdf2-sha256$100000$", 0), 0u)
        << o.out;
    std::string error;
    std::optional<plc_host::config_file> c = load(o.out, &error);
    ASSERT_TRUE(c) << error;
    const auto &users = c->opcua_security.users;
    ASSERT_EQ(users.size(), 1u);
    const auto *u = plc_host::opcua::security::authenticate(users, "operator \"A\"", "pa$$ word\"\\x");
    ASSERT_NE(u, nullptr);
    EXPECT_TRUE(u->may_write);
    // The same password cut off before its quote must fail, which shows that the quote and what
    // follows it were hashed too.
    EXPECT_EQ(plc_host::opcua::security::authenticate(users, "operator \"A\"", "pa$$ word"), nullptr);
}

TEST(Passwd, WithoutANameOnlyThePasswordLineAtTheDefaultCount) {
    const outcome o = passwd({}, "secret\r\n");
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(o.out.rfind("password = \"pbkdf2-sha256$600000$", 0), 0u) << o.out;
    // One newline in all means a single line: no table header, name or role comes with it.
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1);
    // The carriage return of a line from another system is no part of it.
    std::string error;
    // The command printed no header or name here, so the test supplies them to make a complete
    // user table.
    std::optional<plc_host::config_file> c = load("[[opcua.user]]\nname = \"u\"\n" + o.out, &error);
    ASSERT_TRUE(c) << error;
    EXPECT_NE(plc_host::opcua::security::authenticate(c->opcua_security.users, "u", "secret"), nullptr);
    EXPECT_FALSE(c->opcua_security.users[0].may_write);
}

// Status 1 goes with a password that cannot be used, status 2 with arguments that are refused. The
// 1025 bytes are one more than the limit named in the message.
TEST(Passwd, RefusalsPrintNothingToPaste) {
    struct row {
        std::vector<std::string> args;
        std::string input;
        int status;
        const char *err;
    } rows[] = {
        {{"op"}, "", 1, "no password was given"},
        {{"op"}, "\n", 1, "the password is empty"},
        {{"op"}, std::string(1025, 'x') + "\n", 1, "longer than 1024 bytes"},
        {{"op\x01"}, "secret\n", 2, "control characters"},
        {{"op", "--role", "admin"}, "secret\n", 2, "admin"},
        {{"op", "--iterations", "1000"}, "secret\n", 2, "1000"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.err);
        const outcome o = passwd(r.args, r.input);
        EXPECT_EQ(o.status, r.status) << o.err;
        // Standard output must stay empty on failure, since a script may append it straight to the
        // configuration file; the reason goes to standard error.
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(r.err), std::string::npos) << o.err;
    }
}

// plc-host passwd on a terminal of its own: what the terminal shows, and
// the exit status. `answers` are typed one at a time, each after the
// prompt that asks for it.
struct on_terminal {
    int status = -1;
    std::string screen;
};

on_terminal passwd_on_terminal(const std::vector<std::string> &args, const std::vector<std::string> &answers) {
    int master = -1;
    // The child gets the new terminal as its standard input, output and error, so the screen text
    // mixes all three with whatever the terminal echoes.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char *> argv{const_cast<char *>(PLC_HOST_BINARY), const_cast<char *>("passwd")};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(PLC_HOST_BINARY, argv.data());
        _exit(127);
    }
    on_terminal t;
    if (pid < 0) return t;
    std::size_t typed = 0, prompts_seen = 0;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // Generous: the hash takes a moment on a loaded machine.
        if (poll(&p, 1, 60000) <= 0) break;
        char buf[512];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        t.screen.append(buf, static_cast<std::size_t>(n));
        // Prompts are counted afresh over the whole screen text, because one read may end in the
        // middle of the word. The capital P matters: "the two passwords differ" and the "password
        // = " line do not count.
        std::size_t prompts = 0;
        for (std::size_t at = t.screen.find("Password"); at != std::string::npos; at = t.screen.find("Password", at + 1))
            ++prompts;
        // One answer goes out per new prompt: after "Password: " the count is 1 against 0 seen, so
        // the first is typed; "Password again: " makes it 2 against 1 and releases the second.
        // Typing ahead could put an answer on the terminal before echo is off.
        while (prompts > prompts_seen && typed < answers.size()) {
            const std::string line = answers[typed++] + "\n";
            if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
            ++prompts_seen;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    t.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return t;
}

TEST(Passwd, OnATerminalAsksTwiceWithoutEcho) {
    const on_terminal t = passwd_on_terminal({"op", "--iterations", "100000"}, {"tty secret", "tty secret"});
    ASSERT_EQ(t.status, 0) << t.screen;
    EXPECT_NE(t.screen.find("Password: "), std::string::npos) << t.screen;
    EXPECT_NE(t.screen.find("Password again: "), std::string::npos) << t.screen;
    EXPECT_EQ(t.screen.find("tty secret"), std::string::npos) << "echoed: " << t.screen;
    // Searched for anywhere, not as a prefix, because the prompts stand before it on the same
    // screen.
    EXPECT_NE(t.screen.find("password = \"pbkdf2-sha256$100000$"), std::string::npos) << t.screen;
}

TEST(Passwd, OnATerminalTwoDifferentPasswordsMakeNothing) {
    const on_terminal t = passwd_on_terminal({"op", "--iterations", "100000"}, {"first try", "second try"});
    EXPECT_EQ(t.status, 1) << t.screen;
    EXPECT_NE(t.screen.find("the two passwords differ"), std::string::npos) << t.screen;
    EXPECT_EQ(t.screen.find("pbkdf2"), std::string::npos) << t.screen;
    // "try" is common to both answers, so one search catches an echo of either.
    EXPECT_EQ(t.screen.find("try"), std::string::npos) << "echoed: " << t.screen;
}

}  // namespace
