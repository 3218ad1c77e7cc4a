// SPDX-License-Identifier: Apache-2.0
// The real binary with -journal: restarts and kill -9 lose nothing
// confirmed; damaged journals are cut only where torn and refused otherwise;
// a journal moved, replaced or truncated under the server, a full disk and a
// file-size limit stop only the associations; a memory limit the server
// filled lets it start again; and atom_journal's init, check, dump and repair.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "atoms/journal_format.h"
#include "tests/support/journal_files.h"
#include "tests/support/server_process.h"

namespace {

// Every test runs as the first process of a namespace of its own, so the
// process id is the same in each: a random part keeps tests that run at the
// same time, here or in another build, off each other's files.
std::string fresh_path(const char* stem) {
    const std::string path = std::string("/tmp/") + stem + "_" + std::to_string(::getpid()) + "_" +
                             std::to_string(std::random_device{}());
    ::unlink(path.c_str());
    return path;
}

// A path holding a new journal, as `atom_journal init` makes it.
std::string new_journal(const char* stem) {
    const std::string path = fresh_path(stem);
    make_new_journal(path);
    return path;
}

std::vector<std::string> journal_args(const std::string& path) {
    return {"-no_fork", "-quiet", "-journal", path};
}

// Associates over TCP and confirms with a lookup on the same connection:
// replies come in request order, so "N<value>" means the pair is in force.
bool associate_confirmed(tcp_client& c, std::int32_t value, const std::string& text) {
    if (!c.send_frame("A" + std::to_string(value) + " " + text)) return false;
    return c.ask("S" + text) == "N" + std::to_string(value);
}

std::optional<std::string> lookup(const std::string& text) {
    tcp_client c;
    return c.ask("S" + text);
}

// After the kills: a server on the journal finds every confirmed pair, and
// every pair tried either with its own value or absent; the file checks.
void expect_survivors(const std::string& path, const std::map<std::string, std::int32_t>& confirmed,
                      const std::map<std::string, std::int32_t>& tried) {
    server_process server({.args = journal_args(path)});
    ASSERT_TRUE(server.wait_until_serving());
    for (const auto& [text, value] : confirmed)
        EXPECT_EQ(lookup(text), "N" + std::to_string(value));
    for (const auto& [text, value] : tried) {
        const auto reply = lookup(text);
        EXPECT_TRUE(reply == "N" + std::to_string(value) || reply == "N-1") << text << *reply;
    }
    EXPECT_EQ(run_command({ATOM_JOURNAL_PATH, "check", path}).status, 0);
    ::unlink(path.c_str());
}

TEST(journal_server, a_restart_replays_every_pair) {
    const std::string path = new_journal("journal_restart");
    {
        server_process server({.args = journal_args(path)});
        ASSERT_TRUE(server.wait_until_serving());
        tcp_client c;
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(associate_confirmed(c, i, "pair " + std::to_string(i)));
        ASSERT_TRUE(associate_confirmed(c, -5, "line\nend\\and\ttab"));
    }
    server_process server({.args = {"-no_fork", "-journal", path}});
    ASSERT_TRUE(server.wait_until_serving());
    EXPECT_NE(server.out().find("Journal " + path + ": 51 associations loaded\n"),
              std::string::npos)
        << server.out();
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(lookup("pair " + std::to_string(i)), "N" + std::to_string(i));
    EXPECT_EQ(lookup("line\nend\\and\ttab"), "N-5");
    tcp_client c;
    EXPECT_EQ(c.ask("N49"), "Spair 49");
    EXPECT_EQ(c.ask("A49 another"), "E49 pair 49");
    EXPECT_EQ(server.err(), "");
    ::unlink(path.c_str());
}

// Each round, every client pipelines a batch of associations and lookups
// and reads a random number of the lookups' replies; then the server is
// killed at once, with the rest in flight. Every pair a reply confirmed must
// come back, and every pair tried is either in force with its own value or
// absent. Many clients against -fsync make passes that commit many pairs
// together.
struct kill_case {
    const char* name;
    int clients;
    int rounds;
    int batch;  // per client and round, below 1000
    bool fsync;
    unsigned random_start;  // where the random kill times begin, so a run can be repeated
};

const kill_case kill_cases[] = {
    {"one_client", 1, 5, 400, false, 12345},
    {"many_pipelining_clients_with_fsync", 16, 3, 64, true, 54321},
};

void PrintTo(const kill_case& c, std::ostream* out) { *out << c.name; }

class kill_9 : public testing::TestWithParam<kill_case> {};

TEST_P(kill_9, loses_nothing_confirmed) {
    const kill_case& kc = GetParam();
    const std::string path = new_journal("journal_crash");
    std::mt19937 random(kc.random_start);
    std::map<std::string, std::int32_t> confirmed;
    std::map<std::string, std::int32_t> tried;
    std::vector<std::string> args = journal_args(path);
    if (kc.fsync) args.push_back("-fsync");
    const auto clients = static_cast<std::size_t>(kc.clients);
    for (int round = 0; round < kc.rounds; ++round) {
        server_process server({.args = args});
        ASSERT_TRUE(server.wait_until_serving()) << round << server.err();
        for (const auto& [text, value] : confirmed) {
            ASSERT_EQ(lookup(text), "N" + std::to_string(value)) << "round " << round;
        }
        std::vector<std::unique_ptr<tcp_client>> cs;
        std::vector<std::vector<std::pair<std::string, std::int32_t>>> pairs(clients);
        for (std::size_t k = 0; k < clients; ++k) {
            cs.push_back(std::make_unique<tcp_client>());
            std::string frames;
            for (int i = 0; i < kc.batch; ++i) {
                const std::int32_t value = round * 100000 + static_cast<int>(k) * 1000 + i;
                const std::string text = "crash " + std::to_string(value);
                pairs[k].emplace_back(text, value);
                tried[text] = value;
                frames += frame("A" + std::to_string(value) + " " + text) + frame("S" + text);
            }
            ASSERT_TRUE(cs.back()->send_raw(frames));
        }
        for (std::size_t k = 0; k < clients; ++k) {
            const int read = std::uniform_int_distribution<int>(0, kc.batch)(random);
            for (int i = 0; i < read; ++i) {
                const auto& [text, value] = pairs[k][static_cast<std::size_t>(i)];
                ASSERT_EQ(cs[k]->read_frame(), "N" + std::to_string(value)) << round;
                confirmed[text] = value;
            }
        }
        server.kill_now();
    }
    expect_survivors(path, confirmed, tried);
}

INSTANTIATE_TEST_SUITE_P(cases, kill_9, testing::ValuesIn(kill_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(journal_server, starts_on_a_journal_cut_at_every_offset_of_its_last_record) {
    const std::string path = fresh_path("journal_cut");
    const std::string before = journal_of({{1, "first"}, {2, "second"}});
    const std::string whole = journal_of({{1, "first"}, {2, "second"}, {3, "the last"}});
    for (std::size_t cut = before.size() + 1; cut < whole.size(); ++cut) {
        write_file(path, whole.substr(0, cut));
        server_process server({.args = journal_args(path)});
        ASSERT_TRUE(server.wait_until_serving()) << cut << server.err();
        const std::string torn = path + ".torn-" + std::to_string(before.size());
        EXPECT_EQ(server.err(), "journal " + path +
                                    ": torn tail: " + std::to_string(cut - before.size()) +
                                    " bytes at offset " + std::to_string(before.size()) +
                                    " cut off and kept in " + torn + "\n");
        EXPECT_EQ(lookup("first"), "N1");
        EXPECT_EQ(lookup("second"), "N2");
        EXPECT_EQ(lookup("the last"), "N-1");
        EXPECT_EQ(read_file(path), before);
        EXPECT_EQ(read_file(torn), whole.substr(before.size(), cut - before.size()));
        ::unlink(torn.c_str());
    }
    ::unlink(path.c_str());
}

// Each damaged journal through the real server, in fork mode (the journal is
// read before the fork, so the launching shell sees a refusal), and through
// atom_journal check: the same verdict, and every byte kept on disk.
TEST(journal_server, and_check_agree_on_every_damaged_journal) {
    const std::string path = fresh_path("journal_damaged");
    for (const damaged_journal& c : damaged_journals()) {
        write_file(path, c.bytes);
        const command_result check = run_command({ATOM_JOURNAL_PATH, "check", path});
        EXPECT_EQ(check.status, c.check_status) << c.name << "\n" << check.out << check.err;
        const std::string torn = path + ".torn-" + std::to_string(c.offset);
        server_process server({.args = {"-journal", path}});
        switch (c.server) {
            case server_verdict::starts:
            case server_verdict::cuts_tail:
                EXPECT_EQ(server.wait_exit(), 0) << c.name << server.err();
                ASSERT_TRUE(server.wait_until_serving()) << c.name;
                EXPECT_NE(server.out().find("Journal " + path + ": " + std::to_string(c.pairs) +
                                            " association"),
                          std::string::npos)
                    << c.name << server.out();
                EXPECT_EQ(read_file(path), c.bytes.substr(0, c.offset)) << c.name;
                if (c.server == server_verdict::cuts_tail) {
                    EXPECT_EQ(read_file(torn), c.bytes.substr(c.offset)) << c.name;
                    EXPECT_NE(check.out.find("torn: the server starts on it"), std::string::npos)
                        << c.name << check.out;
                }
                if (const auto pid = find_server_pid()) ::kill(*pid, SIGKILL);
                for (int i = 0; i < 100 && find_server_pid(); ++i) ::usleep(10000);
                break;
            case server_verdict::refuses:
                EXPECT_EQ(server.wait_exit(), 1) << c.name;
                EXPECT_EQ(server.err().rfind("journal " + path + ": ", 0), 0u)
                    << c.name << server.err();
                EXPECT_NE(server.err().find("at offset " + std::to_string(c.offset)),
                          std::string::npos)
                    << c.name << server.err();
                EXPECT_EQ(read_file(path), c.bytes) << c.name;
                EXPECT_NE(check.out.find("damaged: the server does not start on it"),
                          std::string::npos)
                    << c.name << check.out;
                EXPECT_EQ(find_server_pid(), std::nullopt) << c.name;
                break;
        }
        EXPECT_EQ(::access(torn.c_str(), F_OK) == 0, c.server == server_verdict::cuts_tail)
            << c.name;
        ::unlink(torn.c_str());
    }
    ::unlink(path.c_str());
}

TEST(journal_server, a_missing_journal_is_refused_and_never_made) {
    const std::string path = fresh_path("journal_missing");
    server_process server({.args = {"-quiet", "-no_fork", "-journal", path}});
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.err(), "journal " + path +
                                ": no such file; the server never makes one: \"atom_journal init " +
                                path + "\" makes a new journal\n");
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    const command_result init = run_command({ATOM_JOURNAL_PATH, "init", path});
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_EQ(read_file(path), journal::encode_header());
    server_process started({.args = journal_args(path)});
    EXPECT_TRUE(started.wait_until_serving()) << started.err();
    // init never writes over a journal, a live one least of all.
    tcp_client c;
    ASSERT_TRUE(associate_confirmed(c, 1, "kept"));
    const command_result again = run_command({ATOM_JOURNAL_PATH, "init", path});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "atom_journal: " + path + " exists; init never writes over a file\n");
    EXPECT_EQ(read_file(path), journal_of({{1, "kept"}}));
    ::unlink(path.c_str());
}

// A -journal that cannot be in use, because a server already answers, is an
// error whatever -quiet says; without -journal the second start is quiet and
// fine as it always was.
TEST(journal_server, a_journal_beside_a_running_server_is_an_error) {
    const std::string path = new_journal("journal_beside");
    server_process first({.args = {"-no_fork", "-quiet"}});
    ASSERT_TRUE(first.wait_until_serving());
    server_process second({.args = {"-quiet", "-journal", path}});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(second.err(), "\n\tAtom server already running: journal " + path + " not opened\n");
    EXPECT_EQ(second.out(), "");
    server_process third({.args = {"-quiet"}});
    EXPECT_EQ(third.wait_exit(), 0);
    EXPECT_EQ(third.err(), "");
    ::unlink(path.c_str());
}

TEST(journal_server, bad_command_lines_are_usage_errors) {
    struct bad {
        std::vector<std::string> args;
        std::string err;
    };
    for (const bad& b : {bad{{"-no_fork", "-journal"}, "Missing path after \"-journal\"\n"},
                         bad{{"-no_fork", "-fsync"}, "\"-fsync\" needs \"-journal PATH\"\n"}}) {
        server_process server({.args = b.args});
        EXPECT_EQ(server.wait_exit(), 1) << b.args.back();
        EXPECT_EQ(server.err(), b.err);
        EXPECT_EQ(server.out(), "");
    }
}

// The lock outlives the launcher's exit (the child shares its open file), and
// a server in another network namespace, where the probe finds no server, is
// refused by it.
TEST(journal_server, a_second_server_in_another_namespace_is_refused) {
    const std::string path = new_journal("journal_locked");
    server_process launcher({.args = {"-quiet", "-journal", path}});
    ASSERT_EQ(launcher.wait_exit(), 0);
    ASSERT_TRUE(launcher.wait_until_serving());
    const command_result second = run_command(
        {"/usr/bin/unshare", "-rn", "/bin/sh", "-c",
         "PATH=$PATH:/usr/sbin:/sbin; ip link set lo up && exec \"$0\" -no_fork -journal \"$1\"",
         ATOM_SERVER_PATH, path},
        {}, 10s);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "journal " + path + ": in use by another server (locked)\n");
    EXPECT_EQ(lookup("anything"), "N-1");  // the first one still serves
    if (const auto pid = find_server_pid()) ::kill(*pid, SIGKILL);
    ::unlink(path.c_str());
}

// A small tmpfs, mounted in the test's own mount namespace, filled up.
TEST(journal_server, a_full_disk_stops_only_the_associations) {
    char dir[] = "/tmp/journal_full_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    const std::string path = std::string(dir) + "/journal";
    const std::string filler = std::string(dir) + "/filler";
    make_new_journal(path);
    server_process server({.args = journal_args(path)});
    ASSERT_TRUE(server.wait_until_serving()) << server.err();
    tcp_client c;
    ASSERT_TRUE(associate_confirmed(c, 1, "before the disk filled"));
    {
        std::ofstream fill(filler, std::ios::binary);
        const std::string block(4096, 'f');
        for (int i = 0; i < 64 && fill; ++i) fill.write(block.data(), block.size()), fill.flush();
    }
    // The journal's last page may still have room: associate until one fails.
    const std::string padding(200, 'p');
    int failed_at = -1;
    for (int i = 0; i < 100 && failed_at < 0; ++i) {
        if (!associate_confirmed(c, 1000 + i, padding + std::to_string(i))) failed_at = i;
    }
    ASSERT_GE(failed_at, 0);
    EXPECT_EQ(c.ask("S" + padding + std::to_string(failed_at)), "N-1");
    EXPECT_EQ(c.ask("N" + std::to_string(1000 + failed_at)), "S");
    EXPECT_TRUE(server.wait_for_err("associate: journal " + path +
                                    ": No space left on device: 1 association not made\n"))
        << server.err();
    EXPECT_EQ(c.ask("Sbefore the disk filled"), "N1");  // lookups go on
    EXPECT_EQ(c.ask("P"), "R");
    // Requests pipelined behind a pair that cannot be written: no reply may
    // reveal it, not even a refusal naming it, while a refusal naming a pair
    // already kept still comes, and every reply keeps its place.
    {
        tcp_client other;
        const std::string lost = padding + "lost";
        ASSERT_TRUE(c.send_raw(frame("A5000 " + lost) + frame("S" + lost) + frame("A5001 " + lost) +
                               frame("N5000") + frame("A1 other") + frame("P")));
        ASSERT_TRUE(other.send_raw(frame("S" + lost) + frame("N5000")));
        EXPECT_EQ(c.read_frame(), "N-1");
        EXPECT_EQ(c.read_frame(), "S");
        EXPECT_EQ(c.read_frame(), "E1 before the disk filled");
        EXPECT_EQ(c.read_frame(), "R");
        EXPECT_EQ(other.read_frame(), "N-1");
        EXPECT_EQ(other.read_frame(), "S");
        EXPECT_EQ(udp_client().ask("S" + lost), "N-1");
    }
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    ASSERT_TRUE(associate_confirmed(c, 1000 + failed_at, padding + std::to_string(failed_at)));
    server.kill_now();
    // Nothing broken was left in the file: it replays whole.
    const command_result check = run_command({ATOM_JOURNAL_PATH, "check", path});
    EXPECT_EQ(check.status, 0) << check.out;
    server_process again({.args = journal_args(path)});
    ASSERT_TRUE(again.wait_until_serving()) << again.err();
    EXPECT_EQ(lookup(padding + std::to_string(failed_at)), "N" + std::to_string(1000 + failed_at));
    again.kill_now();
    ::umount(dir);
    ::rmdir(dir);
}

TEST(atom_journal, check_reports_and_exits_by_the_state_of_the_file) {
    const std::string path = fresh_path("journal_check");
    const std::string whole = journal_of({{1, "a"}, {2, "b"}});
    struct check_case {
        std::string bytes;
        int status;
        std::string out;
    };
    std::string bad = whole;
    bad[16 + 6] = 'x';
    for (const check_case& k :
         {check_case{whole, 0, "records 2\nbytes 38\nlast good offset 38\nclean\n"},
          check_case{whole.substr(0, 30), 1,
                     "torn tail: a record cut short at offset 27: 3 bytes\nrecords 1\nbytes "
                     "30\nlast good offset 27\ntorn: the server starts on it, cutting the last 3 "
                     "bytes and keeping them in " +
                         path + ".torn-27\n"},
          check_case{bad, 1,
                     "damaged: bad checksum at offset 16: 11 bytes\nrecords 1\nbytes 38\nlast "
                     "good offset 16\ndamaged: the server does not start on it; \"atom_journal "
                     "repair " +
                         path + "\" keeps every readable record\n"},
          check_case{journal_of({{1, "a"}, {2, "b"}, {1, "c"}, {3, "a"}}), 1,
                     "the record at offset 38 breaks the one-to-one rule: its value 1 is bound to "
                     "another string by the record at offset 16\nthe record at offset 49 breaks "
                     "the one-to-one rule: its string is bound to value 1 by the record at offset "
                     "16\nrecords 4\nbytes 60\nlast good offset 60\ndamaged: the server does "
                     "not start on it; \"atom_journal repair " +
                         path + "\" keeps every readable record\n"}}) {
        write_file(path, k.bytes);
        const command_result r = run_command({ATOM_JOURNAL_PATH, "check", path});
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(read_file(path), k.bytes);  // never changed
    }
    EXPECT_EQ(run_command({ATOM_JOURNAL_PATH, "check", path + ".missing"}).status, 2);
    EXPECT_EQ(run_command({ATOM_JOURNAL_PATH, "verify", path}).status, 2);
    EXPECT_EQ(run_command({ATOM_JOURNAL_PATH, "--help"}).status, 0);
    const command_result version = run_command({ATOM_JOURNAL_PATH, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("atom_journal ", 0), 0u);
    // Nothing but a regular file is read, so none of these waits or reads
    // for ever.
    const std::string fifo = path + ".fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& odd : {std::string("/dev/zero"), fifo, std::string("/tmp")}) {
        for (const char* command : {"check", "dump", "repair"}) {
            const command_result r = run_command({ATOM_JOURNAL_PATH, command, odd}, {}, 10s);
            EXPECT_EQ(r.status, 2) << command << " " << odd;
        }
    }
    ::unlink(fifo.c_str());
    ::unlink(path.c_str());
}

// Dump, load into an empty server with a journal of its own, dump again.
TEST(atom_journal, a_dump_loaded_and_dumped_again_is_identical) {
    const std::string first = fresh_path("journal_dump_first");
    const std::string second = new_journal("journal_dump_second");
    std::string every_byte;
    for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
    write_file(first, journal_of({{7, "plain"},
                                  {-1, "tab\tnewline\ncr\rbackslash\\"},
                                  {0, ""},
                                  {2147483647, every_byte.substr(0, 200)},
                                  {-2147483647 - 1, every_byte.substr(200)}}));
    const command_result dumped = run_command({ATOM_JOURNAL_PATH, "dump", first});
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    EXPECT_EQ(dumped.out.substr(0, 8), "7\tplain\n");
    EXPECT_NE(dumped.out.find("-1\ttab\\tnewline\\ncr\\rbackslash\\\\\n"), std::string::npos);
    server_process server({.args = journal_args(second)});
    ASSERT_TRUE(server.wait_until_serving());
    const command_result loaded = run_command({ATOM_CLIENT_PATH, "load", "--escaped"}, dumped.out);
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    server.kill_now();
    const command_result again = run_command({ATOM_JOURNAL_PATH, "dump", second});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, dumped.out);
    ::unlink(first.c_str());
    ::unlink(second.c_str());
}

// What an operator may do to a live journal, and what a restart on its path
// must then find: a refusal, or every pair a client saw confirmed with its
// own value. Associations tried after the act are not made.
struct operator_act {
    const char* name;
    std::string command;  // run by sh with $J the journal's path
    std::string failure;  // what the association reports say, after "journal $J: "
};

TEST(journal_server, operator_acts_never_lose_or_rebind_a_confirmed_pair) {
    const std::vector<operator_act> acts = {
        {"rm", "rm \"$J\"", "removed while in use"},
        {"mv", "mv \"$J\" \"$J.1\"", "moved away while in use"},
        {"replace", "cp \"$J\" \"$J.new\" && mv \"$J.new\" \"$J\"", "replaced by another file"},
        {"copytruncate", "cp \"$J\" \"$J.1\" && : > \"$J\"", "changed while in use"},
        {"cp_over_an_older_copy", "cp \"$J.early\" \"$J\"", "changed while in use"},
    };
    for (const operator_act& act : acts) {
        const std::string path = new_journal("journal_operator");
        std::map<std::string, std::int32_t> confirmed;
        {
            server_process server({.args = journal_args(path)});
            ASSERT_TRUE(server.wait_until_serving()) << act.name << server.err();
            tcp_client c;
            for (int i = 0; i < 20; ++i) {
                const std::string text = "before " + std::to_string(i);
                ASSERT_TRUE(associate_confirmed(c, i, text)) << act.name;
                confirmed[text] = i;
                if (i == 9) write_file(path + ".early", read_file(path));
            }
            ASSERT_EQ(::setenv("J", path.c_str(), 1), 0);
            const command_result acted = run_command({"/bin/sh", "-c", act.command});
            ASSERT_EQ(acted.status, 0) << act.name << acted.err;
            for (int i = 0; i < 10; ++i) {
                const std::string text = "after " + std::to_string(i);
                EXPECT_FALSE(associate_confirmed(c, 100 + i, text)) << act.name;
                EXPECT_EQ(c.ask("N" + std::to_string(100 + i)), "S") << act.name;
            }
            EXPECT_TRUE(server.wait_for_err("associate: journal " + path + ": " + act.failure))
                << act.name << server.err();
            EXPECT_EQ(c.ask("Sbefore 3"), "N3") << act.name;  // lookups go on
            server.kill_now();
        }
        server_process restarted({.args = {"-quiet", "-no_fork", "-journal", path}});
        const bool serving = restarted.wait_until_serving(2s);
        if (!serving) {
            EXPECT_EQ(restarted.wait_exit(), 1) << act.name;
        } else {
            for (const auto& [text, value] : confirmed)
                EXPECT_EQ(lookup(text), "N" + std::to_string(value)) << act.name << " " << text;
            for (int i = 0; i < 10; ++i)
                EXPECT_EQ(lookup("after " + std::to_string(i)), "N-1") << act.name;
        }
        std::printf("%s: the restart %s\n", act.name, serving ? "holds every pair" : "refuses");
        restarted.kill_now();
        for (const char* suffix : {"", ".1", ".early", ".new"}) ::unlink((path + suffix).c_str());
    }
}

// The volume that holds the journal is not mounted when the server starts:
// its mount point is an empty directory. The server must not start afresh
// there and let values be bound to other strings.
TEST(journal_server, a_journal_on_a_volume_not_mounted_is_refused) {
    char dir[] = "/tmp/journal_volume_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    const std::string path = std::string(dir) + "/journal";
    ASSERT_EQ(run_command({ATOM_JOURNAL_PATH, "init", path}).status, 0);
    {
        server_process server({.args = journal_args(path)});
        ASSERT_TRUE(server.wait_until_serving()) << server.err();
        tcp_client c;
        ASSERT_TRUE(associate_confirmed(c, 1, "alpha"));
        server.kill_now();
    }
    ASSERT_EQ(::umount(dir), 0) << std::strerror(errno);
    server_process server({.args = {"-quiet", "-no_fork", "-journal", path}});
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_NE(server.err().find("atom_journal init " + path), std::string::npos) << server.err();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    ::rmdir(dir);
}

// A file-size limit (ulimit -f) that the journal reaches: the server neither
// dies (SIGXFSZ) nor makes the pair, says why, and starts again under the
// same limit with every pair it confirmed.
TEST(journal_server, a_file_size_limit_stops_only_the_associations) {
    const std::string path = new_journal("journal_fsize");
    constexpr long limit = 4096;
    const std::string padding(200, 'f');
    std::map<std::string, std::int32_t> confirmed;
    for (int round = 0; round < 2; ++round) {
        server_process server({.args = journal_args(path), .max_file_size = limit});
        ASSERT_TRUE(server.wait_until_serving()) << round << server.err();
        for (const auto& [text, value] : confirmed)
            ASSERT_EQ(lookup(text), "N" + std::to_string(value)) << round;
        tcp_client c;
        int failed = 0;
        for (int i = 0; i < 40 && failed < 3; ++i) {
            const std::string text = padding + std::to_string(round) + "/" + std::to_string(i);
            const std::int32_t value = round * 1000 + i;
            if (associate_confirmed(c, value, text)) {
                confirmed[text] = value;
            } else {
                ++failed;
            }
        }
        EXPECT_EQ(failed, 3) << round;
        EXPECT_TRUE(server.wait_for_err("associate: journal " + path + ": File too large: "))
            << server.err();
        EXPECT_EQ(c.ask("P"), "R");
        server.kill_now();
    }
    // The kernel keeps the file under the limit; the server must also take
    // back what a failed write left: the file holds the confirmed pairs'
    // records and nothing else.
    std::size_t confirmed_bytes = journal::header_size;
    for (const auto& [text, value] : confirmed)
        confirmed_bytes += journal::record_overhead + text.size();
    EXPECT_EQ(read_file(path).size(), confirmed_bytes);
    EXPECT_EQ(run_command({ATOM_JOURNAL_PATH, "check", path}).status, 0);
    ::unlink(path.c_str());
}

// A server that filled its address-space limit with short strings starts
// again under the same limit: the replay sizes the table for the records
// there are, not for what the file's size might hold.
TEST(journal_server, a_memory_limit_filled_is_restarted_under) {
    if (sanitized) GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
    const std::string path = new_journal("journal_memory");
    constexpr long address_space = 96L * 1024 * 1024;
    auto text_of = [](int i) { return "m" + std::to_string(i); };
    int stored = 0;
    {
        server_process server({.args = journal_args(path), .max_address_space = address_space});
        ASSERT_TRUE(server.wait_until_serving()) << server.err();
        tcp_client c;
        constexpr int batch = 2000;
        for (int first = 0; first < 10'000'000; first += batch) {
            std::string requests;
            for (int i = first; i < first + batch; ++i)
                requests += frame("A" + std::to_string(i) + " " + text_of(i));
            requests += frame("S" + text_of(first + batch - 1));
            ASSERT_TRUE(c.send_raw(requests));
            const auto reply = c.read_frame(10s);
            ASSERT_TRUE(reply.has_value()) << first;
            if (*reply != "N" + std::to_string(first + batch - 1)) break;
            stored = first + batch;
        }
        ASSERT_TRUE(server.wait_for_err("associate: out of memory: ")) << server.err();
        server.kill_now();
    }
    ASSERT_GT(stored, 0);
    server_process restarted({.args = journal_args(path), .max_address_space = address_space});
    ASSERT_TRUE(restarted.wait_until_serving(30s)) << restarted.err();
    for (int i = 0; i < stored; i += stored / 100 + 1)
        EXPECT_EQ(lookup(text_of(i)), "N" + std::to_string(i));
    std::printf("memory limit: %d pairs confirmed, every one back under the same limit\n", stored);
    ::unlink(path.c_str());
}

// A journal damaged in the middle: repair keeps every readable pair in a new
// journal the server starts on, and the original unchanged beside it.
TEST(atom_journal, repair_keeps_every_readable_pair) {
    const std::string path = fresh_path("journal_repair");
    const pair_list pairs = hundred_pairs();
    std::string damaged = journal_of(pairs);
    const std::uint64_t at_50 = offset_of_record(pairs, 50);
    damaged[at_50 + 1] = 0x40;  // record 50 claims about 16 KiB
    damaged += "\x05";          // and a torn tail
    write_file(path, damaged);
    const command_result repaired = run_command({ATOM_JOURNAL_PATH, "repair", path});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_NE(repaired.out.find("not read: a record longer than any request at offset " +
                                std::to_string(at_50)),
              std::string::npos)
        << repaired.out;
    EXPECT_NE(repaired.out.find("99 records kept"), std::string::npos) << repaired.out;
    EXPECT_EQ(read_file(path + ".before-repair"), damaged);
    pair_list kept = pairs;
    kept.erase(kept.begin() + 50);
    EXPECT_EQ(read_file(path), journal_of(kept));
    EXPECT_EQ(run_command({ATOM_JOURNAL_PATH, "check", path}).status, 0);
    EXPECT_EQ(run_command({ATOM_JOURNAL_PATH, "repair", path}).out,
              path + ": clean; nothing to repair\n");
    server_process server({.args = journal_args(path)});
    ASSERT_TRUE(server.wait_until_serving()) << server.err();
    for (const auto& [value, text] : kept) EXPECT_EQ(lookup(text), "N" + std::to_string(value));
    // Not while a server holds it, and never a file that has no header.
    EXPECT_EQ(run_command({ATOM_JOURNAL_PATH, "repair", path}).status, 1);
    server.kill_now();
    write_file(path + ".empty", "");
    EXPECT_EQ(run_command({ATOM_JOURNAL_PATH, "repair", path + ".empty"}).status, 1);
    EXPECT_EQ(read_file(path + ".empty"), "");
    for (const char* suffix : {"", ".before-repair", ".empty"}) ::unlink((path + suffix).c_str());
}

TEST(atom_journal, dump_goes_on_past_damage_when_asked) {
    const std::string path = fresh_path("journal_dump_damaged");
    std::string bytes = journal_of({{1, "a"}, {2, "b"}});
    bytes[16 + 6] = 'x';
    write_file(path, bytes);
    const command_result stops = run_command({ATOM_JOURNAL_PATH, "dump", path});
    EXPECT_EQ(stops.status, 1);
    EXPECT_EQ(stops.out, "");
    EXPECT_EQ(stops.err, "atom_journal: " + path + ": bad checksum at offset 16: 11 bytes\n");
    const command_result goes_on = run_command({ATOM_JOURNAL_PATH, "dump", "--keep-going", path});
    EXPECT_EQ(goes_on.status, 1);
    EXPECT_EQ(goes_on.out, "2\tb\n");
    EXPECT_EQ(goes_on.err, stops.err);
    ::unlink(path.c_str());
}

}  // namespace
