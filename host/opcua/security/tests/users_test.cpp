// The [opcua] table of the configuration file: users, their roles, who logs
// in, and the refusals with file and line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "config_file.h"
#include "users.h"

namespace {

using namespace plc_host::opcua::security;

// Writes small configuration files, loads them with load_config() and checks the users_config that
// comes out, then logs in against it with authenticate(). The tests that need a valid password
// entry share one hash from hash_of_secret(), so users in one file differ by name and roles but
// not by password. The refusals are a table of rows, each a text with one mistake and the start of
// the message it must give. File names carry the process id, so parallel runs do not overwrite
// each other.
std::string write_file(const std::string &name, const std::string &text) {
    const std::string path = testing::TempDir() + "plc_opcua_users_" + std::to_string(getpid()) + "_" + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // load_config() opens the path.
    std::ofstream(path) << text;
    return path;
}

// Made once: hashing is slow on purpose.
const std::string &hash_of_secret() {
    // A function's static, so the hash is made on the first call and not at program start, and
    // later calls return the same text.
    static const std::string text = [] {
        std::string error;
        std::optional<password_hash> h = make_hash("s3cret pass", min_iterations, &error);
        // A failure gives an empty text instead of stopping here; the first test checks for that.
        return h ? format_hash(*h) : std::string();
    }();
    return text;
}

TEST(Users, TheFileGivesUsersRolesAndAnonymousAccess) {
    // Without a hash the file below would be refused for its password, which would hide the real
    // cause.
    ASSERT_FALSE(hash_of_secret().empty());
    const std::string path = write_file("good.toml",
                                        "[opcua]\n"
                                        "anonymous = false\n"
                                        "security_none = false\n"
                                        "[[opcua.user]]\n"
                                        "name = \"operator\"\n"
                                        "password = \"" + hash_of_secret() + "\"\n"
                                        "roles = [\"write\"]\n"
                                        "[[opcua.user]]\n"
                                        "name = \"viewer\"\n"
                                        "password = \"" + hash_of_secret() + "\"\n"
                                        "roles = []\n");
    std::string error;
    std::optional<plc_host::config_file> c = plc_host::load_config(path, &error);
    ASSERT_TRUE(c) << error;
    const users_config &s = c->opcua_security;
    EXPECT_FALSE(s.anonymous);
    EXPECT_FALSE(s.security_none);
    ASSERT_EQ(s.users.size(), 2u);

    const user *op = authenticate(s.users, "operator", "s3cret pass");
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->name, "operator");
    EXPECT_TRUE(op->may_write);
    // An empty role list is valid: the viewer logs in with the same password but gets no write
    // access.
    const user *viewer = authenticate(s.users, "viewer", "s3cret pass");
    ASSERT_NE(viewer, nullptr);
    EXPECT_FALSE(viewer->may_write);
    // One letter in the wrong case is enough to fail, in the password here and in the name two
    // lines below.
    EXPECT_EQ(authenticate(s.users, "operator", "s3cret pasS"), nullptr);
    EXPECT_EQ(authenticate(s.users, "operator", ""), nullptr);
    EXPECT_EQ(authenticate(s.users, "Operator", "s3cret pass"), nullptr);
    EXPECT_EQ(authenticate(s.users, "nobody", "s3cret pass"), nullptr);
    // With no users there is no first user to take an iteration count from, so authenticate() must
    // manage with its default.
    EXPECT_EQ(authenticate({}, "nobody", "s3cret pass"), nullptr);
}

TEST(Users, WithoutTheTableAnonymousClientsReadButDoNotWrite) {
    std::string error;
    // The file has no [opcua] table, so what is checked are the defaults of users_config.
    std::optional<plc_host::config_file> c = plc_host::load_config(write_file("none.toml", "tick_ms = 20\n"), &error);
    ASSERT_TRUE(c) << error;
    EXPECT_TRUE(c->opcua_security.anonymous);
    EXPECT_FALSE(c->opcua_security.anonymous_write);
    EXPECT_TRUE(c->opcua_security.users.empty());
}

TEST(Users, MistakesAreRefusedWithFileAndLineAndNoSecret) {
    const std::string good = "password = \"" + hash_of_secret() + "\"\n";
    // Refused for its salt. Its ending, $AAAA, is what the loop looks for to see whether a message
    // quotes the hash.
    const std::string bad_hash = "pbkdf2-sha256$600000$c2hvcnQ=$AAAA";
    struct row {
        const char *name;
        std::string text;
        std::string expected;  // after FILE:
    } rows[] = {
        {"malformed hash", "[[opcua.user]]\nname = \"a\"\npassword = \"" + bad_hash + "\"\n",
         ":3: opcua.user.password: expected a salt of 16 to 64 bytes"},
        {"clear password", "[[opcua.user]]\nname = \"a\"\npassword = \"hunter2hunter2\"\n",
         ":3: opcua.user.password: expected pbkdf2-sha256$"},
        {"unknown role", "[[opcua.user]]\nname = \"a\"\n" + good + "roles = [\"write\", \"admin\"]\n",
         ":4: opcua.user.roles: unknown role; the roles are write"},
        {"role not a text", "[[opcua.user]]\nname = \"a\"\n" + good + "roles = [1]\n", ":4: opcua.user.roles: unknown role"},
        {"roles not a list", "[[opcua.user]]\nname = \"a\"\n" + good + "roles = \"write\"\n",
         ":4: opcua.user.roles: expected a list of roles"},
        {"duplicated user",
         "[[opcua.user]]\nname = \"a\"\n" + good + "[[opcua.user]]\nname = \"b\"\n" + good +
             "[[opcua.user]]\n\nname = \"a\"\n" + good,
         ":9: opcua.user.name: the user \"a\" is given twice"},
        {"no password", "[[opcua.user]]\nname = \"a\"\n", ":1: opcua.user: the user \"a\" has no password"},
        {"no name", "[[opcua.user]]\n" + good, ":1: opcua.user: the user has no name"},
        {"empty name", "[[opcua.user]]\nname = \"\"\n" + good, ":2: opcua.user.name: expected a name of 1 to 128"},
        {"control character", "[[opcua.user]]\nname = \"a\\u0007\"\n" + good, ":2: opcua.user.name: a user's name holds"},
        {"unknown user key", "[[opcua.user]]\nname = \"a\"\n" + good + "pasword = \"x\"\n",
         ":4: opcua.user.pasword: unknown setting"},
        {"user not a table list", "[opcua]\nuser = \"a\"\n", ":2: opcua.user: expected [[opcua.user]] tables"},
        {"flag not a bool", "[opcua]\nsecurity_none = \"yes\"\n", ":2: opcua.security_none: expected true or false"},
        {"unknown opcua key", "[opcua]\nanonymus = false\n", ":2: unknown setting \"opcua.anonymus\""},
        {"opcua not a table", "opcua = 1\n", ":1: opcua: expected a table [opcua]"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row overwrites the same file, as opening the stream truncates it.
        const std::string path = write_file("bad.toml", r.text);
        std::string error;
        EXPECT_FALSE(plc_host::load_config(path, &error));
        // Path and expected text are searched for as one piece, so the line number must directly
        // follow the file name.
        EXPECT_NE(error.find(path + r.expected), std::string::npos) << error;
        EXPECT_EQ(error.find("$AAAA"), std::string::npos) << error;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
        // Searches for the hash without its first 22 characters, so a message that quotes only its
        // later part is caught too. substr() throws if the text is shorter than that, so
        // hash_of_secret() must have succeeded.
        EXPECT_EQ(error.find(hash_of_secret().substr(22)), std::string::npos) << error;
    }
}

}  // namespace
