// SPDX-License-Identifier: Apache-2.0
// atom_journal: the operator's tool for an atom_server journal. "init" makes
// a new one; "check" says whether every byte is a good record and the pairs
// one-to-one; "dump" writes every pair as a line that `atom_client load
// --escaped` reads back; "repair" writes a new journal of every record it can
// read, keeping the original beside it. All read with the server's own
// reader (atoms/journal_format.h), a chunk at a time, so they agree with the
// server about every file and hold only a chunk of any file in memory.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "atoms/journal_format.h"
#include "atoms/journal_io.h"
#include "client/text_escaping.h"
#include "tools/journal_to_etcd.h"
#include "tools/new_file.h"
#include "tools/pair_index.h"

namespace {

constexpr int status_clean = 0;
constexpr int status_damaged = 1;  // and for init: the file exists; for repair: refused
constexpr int status_usage = 2;    // and a file that cannot be read or written

const char* const usage_text =
    "usage: atom_journal init PATH\n"
    "       atom_journal check PATH\n"
    "       atom_journal dump [--keep-going] PATH\n"
    "       atom_journal repair PATH\n"
    "       atom_journal --help | --version\n"
    "\n"
    "init    makes a new, empty journal at PATH (never over an existing file, never\n"
    "        in a missing directory), owned by the directory's owner and group:\n"
    "        exit status 0 when made, 1 when PATH exists, 2 when it cannot be made.\n"
    "check   lists every damaged span, torn tail and record that breaks the\n"
    "        one-to-one rule with its offset, then the records, the bytes, the\n"
    "        offset where the last good record before any fault ends, and what\n"
    "        the server does with the file; exit status 0 when the journal is\n"
    "        whole, 1 when it is damaged, torn or not one-to-one, 2 when it\n"
    "        cannot be read. It keeps a 64-bit hash of each string: about 40\n"
    "        bytes of memory a distinct pair.\n"
    "dump    prints every pair as VALUE, a tab and the string escaped as\n"
    "        `atom_client load --escaped` reads it; stops at the first damage\n"
    "        unless --keep-going, which prints every readable record. The same\n"
    "        exit statuses as check.\n"
    "repair  writes a new journal holding every record it can read, before and\n"
    "        after damaged spans (each record that breaks the one-to-one rule\n"
    "        is left out), puts it at PATH and keeps the original unchanged as\n"
    "        PATH.before-repair; lists what it could not read or left out. The\n"
    "        new journal keeps the original's owner, group and mode (it says\n"
    "        so when it cannot: only root may give a file away).\n"
    "        Exit status 0 when the journal was whole or is repaired, 1 when it\n"
    "        is no journal or a server holds it, 2 on a failure to read or write.\n"
    "Only init and repair change files; no command reads anything but a\n"
    "regular file, so none waits on a FIFO or reads a device forever.\n";

unsigned long long as_ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// An open journal to read, or false after saying why.
bool open_input(const char* path, journal::file_to_read& in) {
    std::string error;
    if (in.open(path, error)) return true;
    std::fprintf(stderr, "atom_journal: %s: %s\n", path, error.c_str());
    return false;
}

void report_read_failure(const char* path, const journal::reader& r) {
    std::fprintf(stderr, "atom_journal: %s: read at offset %llu: %s\n", path, as_ull(r.offset()),
                 std::strerror(r.error()));
}

// One line for a span: "bad checksum at offset 856: 850 bytes".
std::string describe_span(const journal::damaged_span& span) {
    char line[160];
    std::snprintf(line, sizeof line, "%s at offset %llu: %llu byte%s", journal::describe(span.why),
                  as_ull(span.offset), as_ull(span.length), span.length == 1 ? "" : "s");
    return line;
}

std::string describe_conflict(std::uint64_t offset, std::int32_t value,
                              const pair_index::conflict& c) {
    char line[200];
    if (c.value_taken) {
        std::snprintf(line, sizeof line,
                      "the record at offset %llu breaks the one-to-one rule: its value %d is bound "
                      "to another string by the record at offset %llu",
                      as_ull(offset), value, as_ull(c.earlier_offset));
    } else {
        std::snprintf(line, sizeof line,
                      "the record at offset %llu breaks the one-to-one rule: its string is bound "
                      "to value %d by the record at offset %llu",
                      as_ull(offset), c.earlier_value, as_ull(c.earlier_offset));
    }
    return line;
}

// A journal made or repaired by root for a service must stay the service's,
// or the server fails to open it: the new file gets the owner and group
// given. When it cannot (only root may give a file away), it says so and
// whose the file is, and the file is kept all the same.
void give_journal_to(new_file& file, const char* path, uid_t owner, gid_t group,
                     const char* whose) {
    if (owner == ::geteuid() && group == ::getegid()) return;
    std::string error;
    if (file.give_to(owner, group, error)) return;
    std::fprintf(stderr,
                 "atom_journal: %s: not given %s owner %s and group %s (%s); it is owned by %s "
                 "and %s: \"chown\" it to the user the server runs as\n",
                 path, whose, journal::describe_user(owner).c_str(),
                 journal::describe_group(group).c_str(), error.c_str(),
                 journal::describe_user(::geteuid()).c_str(),
                 journal::describe_group(::getegid()).c_str());
}

int init(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) == 0) {
        std::fprintf(stderr, "atom_journal: %s exists; init never writes over a file\n", path);
        return status_damaged;
    }
    // The directory is never made here: its owner and mode are the
    // operator's choice (the user the server runs as must be able to open
    // the journal), and a missing one may be a volume not mounted yet.
    const std::string dir = journal::directory_of(path);
    struct stat dir_st {};
    if (::stat(dir.c_str(), &dir_st) != 0) {
        if (errno == ENOENT) {
            std::fprintf(stderr,
                         "atom_journal: %s: the directory %s does not exist: make it first "
                         "(\"mkdir -p %s\"), owned by the user the server runs as\n",
                         path, dir.c_str(), dir.c_str());
        } else {
            std::fprintf(stderr, "atom_journal: %s: %s: %s\n", path, dir.c_str(),
                         std::strerror(errno));
        }
        return status_usage;
    }
    std::string error;
    new_file file;
    const std::string header = journal::encode_header();
    if (!file.create(path, 0666, error)) {
        std::fprintf(stderr, "atom_journal: %s: %s\n", path, error.c_str());
        return status_usage;
    }
    give_journal_to(file, path, dir_st.st_uid, dir_st.st_gid, "its directory's");
    if (!file.write(header.data(), header.size(), error) || !file.put_in_place(false, error)) {
        if (error == "exists") {
            std::fprintf(stderr, "atom_journal: %s exists; init never writes over a file\n", path);
            return status_damaged;
        }
        std::fprintf(stderr, "atom_journal: %s: %s\n", path, error.c_str());
        return status_usage;
    }
    return status_clean;
}

// Every step of a reading: records to on_record, damaged spans and torn
// tails to on_fault (told which); either stops the reading by returning
// false. False after a read failure, which it reports.
template <class OnRecord, class OnFault>
bool read_journal(const char* path, journal::reader& reader, OnRecord&& on_record,
                  OnFault&& on_fault) {
    for (;;) {
        switch (reader.next()) {
            case journal::step::record:
                if (!on_record(reader.record())) return true;
                break;
            case journal::step::damage:
                if (!on_fault(reader.span(), false)) return true;
                break;
            case journal::step::torn_tail:
                if (!on_fault(reader.span(), true)) return true;
                break;
            case journal::step::end:
                return true;
            case journal::step::read_failed:
                report_read_failure(path, reader);
                return false;
        }
    }
}

int check(const char* path) {
    journal::file_to_read in;
    if (!open_input(path, in)) return status_usage;
    journal::reader reader(journal::file_source(in.fd()), true);
    pair_index pairs;
    bool damaged = false;
    std::optional<journal::damaged_span> torn;
    std::optional<std::uint64_t> first_fault;  // where the server stops reading
    const bool read = read_journal(
        path, reader,
        [&](const journal::journal_record& r) {
            if (const auto c = pairs.add(r.value, r.text, r.offset)) {
                std::printf("%s\n", describe_conflict(r.offset, r.value, *c).c_str());
                damaged = true;
            }
            return true;
        },
        [&](const journal::damaged_span& span, bool is_torn) {
            std::printf("%s: %s\n", is_torn ? "torn tail" : "damaged", describe_span(span).c_str());
            if (is_torn) {
                torn = span;
            } else {
                damaged = true;
            }
            if (!first_fault) first_fault = span.offset;
            return true;
        });
    if (!read) return status_usage;
    // Behind a header that is not a journal's nothing is read: the size is
    // the file's.
    const std::uint64_t bytes = first_fault == std::uint64_t{0}
                                    ? static_cast<std::uint64_t>(in.status().st_size)
                                    : reader.offset();
    std::printf("records %llu\nbytes %llu\nlast good offset %llu\n", as_ull(reader.records()),
                as_ull(bytes), as_ull(first_fault.value_or(bytes)));
    int status = status_damaged;
    if (first_fault == std::uint64_t{0}) {
        std::printf(
            "damaged: the server does not start on it, and it has no journal header to "
            "repair\n");
    } else if (damaged) {
        std::printf(
            "damaged: the server does not start on it; \"atom_journal repair %s\" keeps every "
            "readable record\n",
            path);
    } else if (torn) {
        std::printf(
            "torn: the server starts on it, cutting the last %llu bytes and keeping them in "
            "%s.torn-%llu\n",
            as_ull(torn->length), path, as_ull(torn->offset));
    } else {
        std::printf("clean\n");
        status = status_clean;
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "atom_journal: write: %s\n", std::strerror(errno));
        return status_usage;
    }
    return status;
}

int dump(const char* path, bool keep_going) {
    journal::file_to_read in;
    if (!open_input(path, in)) return status_usage;
    journal::reader reader(journal::file_source(in.fd()), keep_going);
    int status = status_clean;
    std::string line;
    const bool read = read_journal(
        path, reader,
        [&](const journal::journal_record& r) {
            line = std::to_string(r.value);
            line += '\t';
            line += atom::escape(r.text);
            line += '\n';
            return std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
        },
        [&](const journal::damaged_span& span, bool is_torn) {
            std::fprintf(stderr, "atom_journal: %s: %s%s\n", path, is_torn ? "torn tail: " : "",
                         describe_span(span).c_str());
            status = status_damaged;
            return true;  // a reader that does not read on ends by itself
        });
    if (!read) return status_usage;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "atom_journal: write: %s\n", std::strerror(errno));
        return status_usage;
    }
    return status;
}

// What repair could not carry over, counted for its summary.
struct losses {
    std::uint64_t spans = 0;
    std::uint64_t bytes = 0;
    std::uint64_t records_left_out = 0;
    bool any() const { return spans > 0 || records_left_out > 0; }
};

// The original keeps its bytes and its inode under a new name beside the
// journal: PATH.before-repair, or .2, .3 ... when that is taken.
bool keep_original(const std::string& path, std::string& kept, std::string& error) {
    return journal::claim_spare_name(path + ".before-repair", kept, [&](const std::string& name) {
        return keep_under(path, name, error);
    });
}

int repair(const char* path) {
    journal::file_to_read in;
    if (!open_input(path, in)) return status_usage;
    // A server writing the journal meanwhile would lose what it writes.
    if (::flock(in.fd(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            std::fprintf(stderr, "atom_journal: %s: in use by a server (locked); stop it first\n",
                         path);
            return status_damaged;
        }
        std::fprintf(stderr, "atom_journal: %s: flock: %s\n", path, std::strerror(errno));
        return status_usage;
    }
    journal::reader reader(journal::file_source(in.fd()), true);
    pair_index pairs;
    losses lost;
    std::string error;
    new_file out;
    bool created = false;
    std::string pending = journal::encode_header();
    auto write_pending = [&] {
        if (!created) {
            if (!out.create(path, 0600, error)) return false;
            give_journal_to(out, path, in.status().st_uid, in.status().st_gid, "the original's");
            if (!out.set_mode(in.status().st_mode & 07777, error)) return false;
        }
        created = true;
        if (!out.write(pending.data(), pending.size(), error)) return false;
        pending.clear();
        return true;
    };
    constexpr std::size_t write_size = 1 << 20;
    bool no_header = false;
    std::uint64_t records_kept = 0;
    const bool read = read_journal(
        path, reader,
        [&](const journal::journal_record& r) {
            if (const auto c = pairs.add(r.value, r.text, r.offset)) {
                std::printf("left out: %s\n", describe_conflict(r.offset, r.value, *c).c_str());
                ++lost.records_left_out;
                return true;
            }
            journal::append_record(pending, r.value, r.text);
            ++records_kept;
            return pending.size() < write_size || write_pending();
        },
        [&](const journal::damaged_span& span, bool is_torn) {
            if (span.offset == 0) {
                // No header: nothing says these bytes were ever a journal,
                // and an empty new one would start the server afresh.
                std::fprintf(stderr,
                             "atom_journal: %s: %s at offset 0; repair keeps the records of a "
                             "journal and leaves this file alone\n",
                             path, journal::describe(span.why));
                no_header = true;
                return false;
            }
            std::printf("not read: %s%s\n", is_torn ? "torn tail, " : "",
                        describe_span(span).c_str());
            ++lost.spans;
            lost.bytes += span.length;
            return true;
        });
    if (!read) return status_usage;
    if (no_header) return status_damaged;
    if (error.empty() && !lost.any()) {
        std::printf("%s: clean; nothing to repair\n", path);
        return status_clean;
    }
    std::string kept;
    if (!error.empty() || !write_pending() || !keep_original(path, kept, error) ||
        !out.put_in_place(true, error)) {
        std::fprintf(stderr, "atom_journal: %s: %s\n", path, error.c_str());
        return status_usage;
    }
    std::printf(
        "repaired %s: %llu records kept; %llu bytes in %llu spans not read, %llu records left "
        "out; the original is kept as %s\n",
        path, as_ull(records_kept), as_ull(lost.bytes), as_ull(lost.spans),
        as_ull(lost.records_left_out), kept.c_str());
    return status_clean;
}

int run(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (argc == 2 && (command == "--help" || command == "-h")) {
        std::fputs(usage_text, stdout);
        return status_clean;
    }
    if (argc == 2 && command == "--version") {
        std::printf("atom_journal %s\n", ATOM_JOURNAL_VERSION);
        return status_clean;
    }
    if (argc == 3 && command == "init") return init(argv[2]);
    if (argc == 3 && command == "check") return check(argv[2]);
    if (argc == 3 && command == "dump") return dump(argv[2], false);
    if (argc == 4 && command == "dump" && std::strcmp(argv[2], "--keep-going") == 0)
        return dump(argv[3], true);
    if (argc == 3 && command == "repair") return repair(argv[2]);
    if (argc >= 2 && command == "to-etcd") return journal_to_etcd(argc - 2, argv + 2);
    std::fputs(usage_text, stderr);
    return status_usage;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        // check and repair keep a little for every distinct pair.
        std::fprintf(stderr, "atom_journal: out of memory\n");
        return status_usage;
    }
}
