// SPDX-License-Identifier: Apache-2.0
// The atom_client tool when things go wrong, against the real server: a
// server that cannot store what it allows (a full disk under its journal, a
// memory limit), standard streams closed, the server killed midway, hostile
// input, and user data with control bytes. Every count the tool gives must be
// what the server holds, and every message safe to show.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "client/atom_client.h"
#include "tests/support/file_bytes.h"
#include "tests/support/server_process.h"
#include "tests/support/tool_runs.h"

using namespace atom;

namespace {

// Whether the server holds text bound to value, asked over TCP.
bool holds(std::int32_t value, const std::string& text) {
    tcp_client c;
    return c.ask("S" + text) == "N" + std::to_string(value);
}

// The ways a server comes to allow associations it cannot store. Each makes
// the server and brings it to the point where new pairs are not stored.
struct unstorable_server {
    const char* name;
    bool needs_unsanitized;  // an address-space limit cannot hold a sanitizer build
    std::unique_ptr<server_process> (*start)(std::string& dir);
};

std::unique_ptr<server_process> full_disk_server(std::string& dir) {
    char made[] = "/tmp/client_full_XXXXXX";
    if (::mkdtemp(made) == nullptr) return nullptr;
    dir = made;
    if (::mount("tmpfs", made, "tmpfs", 0, "size=64k") != 0) return nullptr;
    const std::string journal = dir + "/journal";
    write_empty_journal(journal);
    auto server = std::make_unique<server_process>(
        launch_options{.args = {"-no_fork", "-quiet", "-journal", journal}});
    if (!server->wait_until_serving()) return nullptr;
    // Fill the disk; the journal's last page may still take a few records.
    std::ofstream fill(dir + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 64 && fill; ++i) fill.write(block.data(), block.size()), fill.flush();
    // Long records until one is not stored, then short ones, until not even
    // a short one is.
    tcp_client c;
    int i = 0;
    for (const std::size_t padding : {200, 0}) {
        for (bool stored = true; stored; ++i) {
            if (i == 1000) return nullptr;
            const std::string text = "f" + std::to_string(i) + std::string(padding, 'p');
            c.send_frame("A" + std::to_string(900000 + i) + " " + text);
            stored = c.ask("S" + text) != "N-1";
        }
    }
    return server;
}

std::unique_ptr<server_process> memory_limited_server(std::string&) {
    auto server = std::make_unique<server_process>(
        launch_options{.args = {"-no_fork", "-quiet"}, .max_address_space = 64L * 1024 * 1024});
    if (!server->wait_until_serving()) return nullptr;
    // Pipelined batches until a whole batch is not stored. The strings are
    // shorter than those the tests then try to store: whatever room the
    // table's last blocks still have is too small for those, whichever of
    // its allocations failed first.
    tcp_client c;
    constexpr int batch = 500;
    for (int first = 0; first < 2'000'000; first += batch) {
        std::string requests;
        for (int i = first; i < first + batch; ++i) {
            requests += frame("A" + std::to_string(1000000 + i) + " f" + std::to_string(i) +
                              std::string(40, 'm'));
        }
        const std::string last = "f" + std::to_string(first + batch - 1) + std::string(40, 'm');
        requests += frame("S" + last);
        if (!c.send_raw(requests)) return nullptr;
        if (c.read_frame(10s) == "N-1") return server;
    }
    return nullptr;
}

const unstorable_server unstorable_servers[] = {
    {"full_disk", false, full_disk_server},
    {"memory_limit", true, memory_limited_server},
};

struct unstorable_test : testing::TestWithParam<unstorable_server> {
    std::string dir;
    std::unique_ptr<server_process> server;
    void SetUp() override {
        if (GetParam().needs_unsanitized && sanitized) {
            GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
        }
        server = GetParam().start(dir);
        ASSERT_TRUE(server) << "the server never came to refuse storing";
    }
    void TearDown() override {
        if (server) server->kill_now();
        if (!dir.empty()) {
            ::umount(dir.c_str());
            ::rmdir(dir.c_str());
        }
    }
};

INSTANTIATE_TEST_SUITE_P(servers, unstorable_test, testing::ValuesIn(unstorable_servers),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

std::string padded(int i) { return "pair " + std::to_string(i) + " " + std::string(200, 'x'); }

TEST_P(unstorable_test, load_counts_only_what_the_server_holds) {
    constexpr int lines = 100;
    std::string input;
    for (int i = 0; i < lines; ++i) input += std::to_string(i) + " " + padded(i) + "\n";
    input += "bad line\n";
    const command_result r = run_tool({"load"}, input);
    EXPECT_EQ(r.status, 5) << r.err;
    int held = 0;
    for (int i = 0; i < lines; ++i) {
        if (holds(i, padded(i))) {
            ++held;
        } else {
            EXPECT_NE(r.err.find("line " + std::to_string(i + 1) +
                                 ": not stored by the server: " + std::to_string(i) + " pair "),
                      std::string::npos)
                << i;
        }
    }
    EXPECT_LT(held, lines);
    EXPECT_NE(r.err.find(std::to_string(lines + 1) + " lines: " + std::to_string(held) +
                         " accepted, 0 refused, " + std::to_string(lines - held) +
                         " not stored, 1 malformed\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("line 101: the value is not a decimal 32-bit number: bad line\n"),
              std::string::npos)
        << r.err;
}

TEST_P(unstorable_test, set_and_intern_say_not_stored_on_both_transports) {
    struct case_ {
        std::vector<std::string> args;
        std::string input;
        std::string err;
    };
    const std::string text = "single " + std::string(60, 's');
    const case_ cases[] = {
        {{"--tcp", "set", "4242", text}, "", "atom_client: not stored by the server: no refusal"},
        {{"--udp", "set", "4243", text + "u"}, "", "atom_client: not stored by the server: after"},
        {{"--tcp", "intern", text + "i"}, "", "atom_client: not stored by the server: "},
        {{"--udp", "--timeout", "1", "intern", text + "j"}, "", "not stored by the server: "},
        {{"intern"}, text + "k\n" + text + "l\n", "atom_client: not stored by the server: " + text},
    };
    for (const case_& c : cases) {
        const command_result r = run_tool(c.args, c.input);
        EXPECT_EQ(r.status, 5) << c.args.back() << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (!c.input.empty()) {
            EXPECT_EQ(r.out, text + "k\n" + text + "l\n");
        }
    }
    EXPECT_FALSE(holds(4242, text));
    // Lookups are served as before.
    EXPECT_EQ(run_tool({"get", text}).status, 1);
}

// ---- standard streams closed ----

struct closed_stream_test : testing::Test {
    std::unique_ptr<server_process> server;
    void SetUp() override {
        server = std::make_unique<server_process>(launch_options{.args = {"-no_fork", "-quiet"}});
        ASSERT_TRUE(server->wait_until_serving());
    }
};

TEST_F(closed_stream_test, an_answer_never_goes_to_the_server) {
    // An answer that is itself a request: were it written to the socket that
    // took descriptor 1, the server would bind 123 to "injected\n".
    ASSERT_EQ(run_tool({"--tcp", "set", "7", "A123 injected"}).status, 0);
    const shell_case cases[] = {
        {"$C name 7 >&-", 4, "write to standard output"},
        {"$C --tcp name 7 >&-", 4, "write to standard output"},
        {"echo 7 | $C name >&-", 4, "write to standard output"},
        {"$C --tcp set 8 eight >&-", 0, ""},
        {"$C load <&-", 2, "cannot read"},
        {"$C get nobody 2>&-", 1, ""},
    };
    for (const shell_case& c : cases) expect_shell_case(c);
    tcp_client c;
    EXPECT_EQ(c.ask("N123"), "S");
    EXPECT_EQ(c.ask("Seight"), "N8");
}

// ---- the server killed midway ----

TEST_F(closed_stream_test, a_load_stopped_by_a_dead_server_keeps_its_reports) {
    const std::string pid = std::to_string(server->pid());
    const command_result r = run_shell("{ printf '1 one\\nbad\\n2 two\\n'; sleep 0.5; kill -9 " +
                                       pid + "; sleep 0.3; printf '3 three\\n'; } | $C load");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("line 2: not a VALUE STRING line (no blank after the value): bad\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" lines: 2 accepted, 0 refused, 0 not stored, 1 malformed"),
              std::string::npos)
        << r.err;
    const std::string stopped = "atom_client: load stopped: server unreachable: ";
    const auto at = r.err.find(stopped);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_GT(r.err.find('\n', at), at + stopped.size()) << "no reason given:\n" << r.err;
}

TEST_F(closed_stream_test, a_batch_stopped_by_a_dead_server_says_how_far_it_came) {
    ASSERT_EQ(run_tool({"load"}, "1 one\n2 two\n").status, 0);
    const std::string pid = std::to_string(server->pid());
    const command_result r = run_shell("{ printf 'one\\ntwo\\n'; sleep 0.5; kill -9 " + pid +
                                       "; sleep 0.3; printf 'three\\n'; } | $C get");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "1\tone\n2\ttwo\n");
    EXPECT_NE(r.err.find("get stopped after 2 of the "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("server unreachable: "), std::string::npos) << r.err;
}

TEST(dead_server, a_library_load_names_the_reason) {
    std::istringstream in("1 one\n");
    client_options options;
    options.timeout = 1s;
    const load_summary summary = load_pairs(options, in);
    EXPECT_EQ(summary.status, atom_status::unreachable);
    EXPECT_FALSE(summary.error.empty());
    EXPECT_EQ(summary.accepted, 0u);
}

// ---- hostile input: memory stays bounded ----

// Runs a shell command line and measures the greatest resident memory of
// it and every process it waited for (the tool among them), in KiB.
command_result run_measured(const std::string& script, long& peak_kib) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Sanitizer builds keep freed memory in quarantine, 256 MiB by default.
        ::setenv("ASAN_OPTIONS", "quarantine_size_mb=16", 1);
        const std::string line = "C=" ATOM_CLIENT_PATH "; " + script;
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(122);
    }
    command_result result;
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    peak_kib = usage.ru_maxrss;
    return result;
}

TEST_F(closed_stream_test, hostile_input_keeps_the_tool_small) {
    ASSERT_EQ(run_tool({"load"}, "1 one\n").status, 0);
    // The old tool held each of these whole: hundreds of megabytes.
    const long bound_kib = sanitized ? 160 * 1024 : 24 * 1024;
    struct case_ {
        const char* what;
        std::string producer;
        std::string command;
        std::string tail;  // in the last lines of standard error
    };
    const case_ cases[] = {
        {"a 300 MB line with no line end", "head -c 300000000 /dev/zero | tr '\\0' x", "load",
         "line 1: longer than 2048 bytes"},
        {"a million malformed lines", "yes bad | head -n 1000000", "load",
         "1000000 lines: 0 accepted, 0 refused, 0 not stored, 1000000 malformed\nexit 1\n"},
        {"a million unsendable keys behind one pending",
         "{ echo one; yes | tr y '\\000' | head -n 1000000; }", "get",
         "not sent: \\x00: the string holds a zero byte, which the server takes as its end\n"
         "exit 2\n"},
    };
    const std::string tail_file = "/tmp/client_hostile_" + std::to_string(::getpid());
    for (const case_& c : cases) {
        long peak_kib = -1;
        // Standard error is long: only its end is kept, and the exit status.
        const command_result r =
            run_measured(c.producer + " | ( $C " + c.command +
                             " 2>&1 >/dev/null; echo \"exit $?\" ) | tail -n 3 >" + tail_file,
                         peak_kib);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_GT(peak_kib, 0) << c.what;
        EXPECT_LT(peak_kib, bound_kib) << c.what;
        std::printf("%s: peak resident memory %ld KiB\n", c.what, peak_kib);
        const std::string tail = read_file(tail_file);
        EXPECT_NE(tail.find(c.tail), std::string::npos) << c.what << "\n" << tail;
    }
    ::unlink(tail_file.c_str());
}

// ---- control bytes in user data ----

// Whether a message could act on a terminal: a control byte other than the
// line end, DEL, or a byte from 0x80 on that is not part of UTF-8 text.
bool safe_to_show(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n') || byte == 0x7f || byte >= 0x80) return false;
    }
    return true;
}

TEST_F(closed_stream_test, messages_escape_control_bytes_of_user_data) {
    ASSERT_EQ(run_tool({"--tcp", "set", "5", "in\x1b[2Jforce"}).status, 0);
    struct case_ {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err;
    };
    const case_ cases[] = {
        {{"get", "\x1b]0;PWNED\a"}, "", 1, "not found: \\x1b]0;PWNED\\x07\n"},
        {{"--tcp", "set", "5", "other"}, "", 1, "in force: 5 in\\x1b[2Jforce\n"},
        {{"get"},
         "\x9b"
         "31m\n",
         1,
         "not found: \\x9b31m\n"},
        {{"get"},
         "\xc2\x9b"
         "31m\n",
         1,
         "not found: \\xc2\\x9b31m\n"},
        {{"load"}, std::string("bad\0\x1b[1m\n", 8), 1, "bad\\x00\\x1b[1m\n"},
        {{"load"}, "5 clash\x07\n", 1, "5 clash\\x07 refused; in force: 5 in\\x1b[2Jforce\n"},
        {{"name", "x\x1b"}, "", 2, "not \"x\\x1b\""},
    };
    for (const case_& c : cases) {
        const command_result r = run_tool(c.args, c.input);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_TRUE(safe_to_show(r.err)) << r.err;
    }
}

}  // namespace
