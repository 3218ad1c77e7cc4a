// SPDX-License-Identifier: Apache-2.0
// atom_client: the command-line face of the client library. The bare answer
// goes to standard output, messages to standard error; the exit status says
// how it went, so that scripts need not read either.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "client/atom_client.h"
#include "client/load_progress.h"
#include "client/request_text.h"
#include "client/server_nodes.h"
#include "client/text_escaping.h"

using namespace atom;
using atom::detail::load_progress;
using atom::detail::parse_value;
using atom::detail::split_hosts;

namespace {

// Each status names one outcome, so a script can branch on the status alone. report(), run_load()
// and run_batch() map every answer to one of these, and finish_output() can still turn any of them
// into exit_output when standard output fails.
constexpr int exit_done = 0;         // found, accepted, alive
constexpr int exit_no = 1;           // not found, refused
constexpr int exit_usage = 2;        // the command line, the input or a request cannot be used
constexpr int exit_unreachable = 3;  // no server, no answer, or an unreadable one
constexpr int exit_output = 4;       // the answer could not be written
constexpr int exit_not_stored = 5;   // the server allowed an association and did not store it
constexpr int exit_ambiguous = 6;    // get: absent or bound to -1, which the replies cannot tell

// Printed whole by -h or --help and then passed through finish_output(), so a failed write of the
// help itself ends with status 4 rather than 0.
constexpr const char* usage_text =
    "usage: atom_client [OPTION]... COMMAND [ARGUMENT]... [OPTION]...\n"
    "\n"
    "Talks to atom_server, which keeps a table of atoms: strings bound one to one\n"
    "to 32-bit signed values, never changed once made.\n"
    "\n"
    "commands:\n"
    "  ping                 is the server alive? prints \"alive\"\n"
    "  get STRING           prints the value bound to STRING\n"
    "  name VALUE           prints the string bound to VALUE\n"
    "  set VALUE STRING     binds STRING to VALUE\n"
    "  intern STRING        prints STRING's value, binding a new one if it has none\n"
    "  get | name | intern  with no argument or \"-\": batch lookups, one key a line\n"
    "                       from standard input, each answered by a \"VALUE<TAB>STRING\"\n"
    "                       line in input order; a key not found (or not usable) is\n"
    "                       written back alone, with a message on standard error.\n"
    "                       Always over TCP, pipelined.\n"
    "  load [FILE]          binds every \"VALUE STRING\" line of FILE (or of standard\n"
    "                       input, also for FILE \"-\"): the value, one blank or tab,\n"
    "                       then the string, the rest of the line byte for byte.\n"
    "                       Always over TCP, pipelined; lines are sent as they come.\n"
    "                       On a terminal a progress line appears when it takes\n"
    "                       longer than a second. Each pair is confirmed by a lookup\n"
    "                       before it counts as accepted; each line not loaded is\n"
    "                       told as it is settled (with the association in force for\n"
    "                       a refusal), then a summary.\n"
    "\n"
    "options (also after the command; \"--\" ends them; --opt=value works too):\n"
    "  --udp                datagrams to port 4444 (the default for single commands)\n"
    "  --tcp                one connection to port 4445\n"
    "  --host HOST          the server's address or name (default 127.0.0.1); for the\n"
    "                       nodes of a fleet several, separated by commas or each\n"
    "                       with its own --host: a node that cannot be reached or\n"
    "                       does not answer within the time-out is left for the next\n"
    "  --port N             the port of the transport in use\n"
    "  --timeout SECONDS    how long a command waits for the server (default 2);\n"
    "                       over UDP lost datagrams are sent again within this time\n"
    "  --escaped            load and batch lookups: strings in input lines are\n"
    "                       escaped (\\\\ \\t \\n \\r \\xHH), and batch output strings are\n"
    "                       written so, one line each whatever they hold; for\n"
    "                       single commands STRING is escaped, and so is name's\n"
    "                       answer\n"
    "  --keep-cr            load and batch lookups: keep a carriage return that ends\n"
    "                       a line (by default it is dropped, for CRLF files)\n"
    "  --quiet              load: no progress line and no summary\n"
    "  -h, --help           this text\n"
    "  --version            the version\n"
    "\n"
    "Answers go to standard output, messages to standard error.\n"
    "exit status:\n"
    "  0  found, accepted (also when the pair was there already), alive;\n"
    "     load and batches: every line done\n"
    "  1  not found, or refused: the association in force is on standard error;\n"
    "     load and batches: some line refused or not found\n"
    "  2  usage error, unreadable input, or a request the server cannot take (a\n"
    "     string too long for the transport: 98 bytes over UDP, 254 over TCP; intern\n"
    "     gives a value to strings of at most 87 bytes over UDP, 243 over TCP)\n"
    "  3  server unreachable, no answer within the time-out, or an unreadable reply;\n"
    "     load and batches: stopped before the end (what was confirmed is told)\n"
    "  4  the answer could not be written to standard output\n"
    "  5  set, intern: the server allowed the association but did not store it (a\n"
    "     full disk under its journal, its memory limit); load and batch intern:\n"
    "     some line not stored\n"
    "  6  get: the string is 99 bytes or longer, the server answers -1 for it, and\n"
    "     -1's string begins with the same 99 bytes: whether it is -1's or absent\n"
    "     cannot be told (intern settles it); batch get: some key so\n"
    "\n"
    "The server cannot tell an unknown string from one bound to -1, nor an unknown\n"
    "value from one bound to the empty string; atom_client asks again to tell them\n"
    "apart. Only the first 99 bytes of a string come back from the server: name\n"
    "says so on standard error when a string is longer, and get says when that\n"
    "leaves a long string's -1 in doubt (status 6). Strings in messages are\n"
    "escaped (\\\\ \\t \\n \\r \\xHH), so that no byte of them acts on a terminal.\n";

// User data (strings, keys, lines) as messages show it.
std::string shown(std::string_view text) { return atom::escape_printable(text); }

// Writes a message on standard error, whole.
void tell(const std::string& message) { std::fwrite(message.data(), 1, message.size(), stderr); }

// Returns exit_usage so that callers can simply write "return usage_error(...)". The message
// points to --help instead of repeating the usage text.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "atom_client: %s\n(atom_client --help describes the usage)\n",
                 message.c_str());
    return exit_usage;
}

// Why the first write to standard output failed, kept for the message.
int output_error = 0;

// Writes to standard output; false once a write has failed.
bool write_out(std::string_view text) {
    // fwrite returns how many bytes it wrote, and a short count means the write failed. Only the
    // first failure's errno is kept, since later writes to a stream already in error may leave a
    // less telling errno.
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) return true;
    if (output_error == 0) output_error = errno;
    return false;
}

// The && stops after a failed text, so the newline is not attempted and output_error keeps the
// errno of the text's write.
bool print_line(std::string_view text) { return write_out(text) && write_out("\n"); }

// Standard output is flushed and closed here, so that a failed write (a full
// disk, a closed pipe) is seen and told, not lost in exit.
int finish_output(int status) {
    // fflush sends out what is still buffered, and ferror catches a failure from an earlier write
    // that the flush of an emptied buffer would not report. The errno kept by write_out is
    // preferred; otherwise the flush's errno is used.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        if (output_error == 0) output_error = errno;
        std::fprintf(stderr, "atom_client: write to standard output: %s\n",
                     std::strerror(output_error));
        return exit_output;
    }
    // A close can still report an error that the flush did not. After this, stdout must not be
    // written again, so finish_output is the last thing a run does.
    if (std::fclose(stdout) != 0) {
        std::fprintf(stderr, "atom_client: close standard output: %s\n", std::strerror(errno));
        return exit_output;
    }
    return status;
}

// hosts gathers every --host so that main can replace the default host with them rather than add
// to it. transport_chosen tells an explicit --udp from the default, so load and batches refuse the
// one and silently override the other. port waits until the transport is final, because it applies
// to whichever transport ends up in use.
struct tool_options {
    client_options client;
    std::vector<std::string> hosts;  // of every --host, in order
    bool transport_chosen = false;
    std::optional<std::uint16_t> port;
    line_format format;
    bool quiet = false;
};

// After a UDP time-out: does the server answer over TCP? A firewall or a
// server reached through a NAT often lets only one of the two through.
std::string tcp_hint(const tool_options& t) {
    // Only a UDP time-out gets the hint. The probe is a separate client with a half-second
    // time-out per node, so a failing run waits at most that much longer. Any answer other than
    // alive means no hint.
    if (t.client.transport != transport_kind::udp) return {};
    client_options probe = t.client;
    probe.transport = transport_kind::tcp;
    probe.timeout = std::chrono::milliseconds(500);
    if (atom_client(probe).ping().status != atom_status::alive) return {};
    return " (the server answers over TCP: try --tcp)";
}

// Reports an answer that is not the one hoped for, and returns the status.
int report(const atom_answer& answer, std::string_view asked, const tool_options& t) {
    // The success statuses return 0 without a message, because the caller has already printed the
    // answer. Every other status gets exactly one message line on standard error before its exit
    // status.
    switch (answer.status) {
        case atom_status::found:
        case atom_status::accepted:
        case atom_status::alive:
            return exit_done;
        case atom_status::not_found:
            tell("atom_client: not found: " + shown(asked) + "\n");
            return exit_no;
        case atom_status::ambiguous:
            tell("atom_client: absent or bound to -1: " + shown(asked) + ": " + answer.error +
                 "\n");
            return exit_ambiguous;
        case atom_status::refused:
            // A refusal carries either a message in error or the pair already in force. The "..."
            // marks a string that the server cut to its first 99 bytes.
            if (!answer.error.empty()) {
                tell("atom_client: refused: " + answer.error + "\n");
            } else {
                tell("atom_client: refused: in force: " + std::to_string(answer.value) + " " +
                     shown(answer.text) + (answer.truncated ? "..." : "") + "\n");
            }
            return exit_no;
        case atom_status::not_stored:
            tell("atom_client: not stored by the server: " + answer.error + "\n");
            return exit_not_stored;
        case atom_status::bad_request:
            tell("atom_client: not sent: " + answer.error + "\n");
            // Whether to suggest --tcp is decided from the message text. Only a request over UDP
            // refused for being too long, whose message does not already mention TCP, gets the
            // extra line.
            if (t.client.transport == transport_kind::udp &&
                answer.error.find("long") != std::string::npos &&
                answer.error.find("TCP") == std::string::npos) {
                tell("atom_client: --tcp takes longer strings\n");
            }
            return exit_usage;
        case atom_status::timed_out:
            tell(std::string("atom_client: ") + status_name(answer.status) + ": " + answer.error +
                 tcp_hint(t) + "\n");
            return exit_unreachable;
        case atom_status::unreachable:
        case atom_status::bad_reply:
            tell(std::string("atom_client: ") + status_name(answer.status) + ": " + answer.error +
                 "\n");
            return exit_unreachable;
    }
    // Reached only when status holds a value that none of the cases names; it is treated like an
    // unreachable server.
    return exit_unreachable;
}

// The warning goes to standard error, so standard output holds only the bytes the server returned.
void warn_truncated(std::int32_t value) {
    std::fprintf(stderr,
                 "atom_client: the string of %d is longer than the 99 bytes the server returns; "
                 "only those are written\n",
                 value);
}

// The input of load: a file by name, or standard input. -1 after a message.
int open_input(const std::vector<std::string>& args) {
    // No argument, or "-", means standard input. O_CLOEXEC keeps the file out of any child
    // process. On failure the message is told here, and the caller turns the -1 into exit_usage.
    if (args.empty() || args[0] == "-") return STDIN_FILENO;
    const int fd = ::open(args[0].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        tell("atom_client: cannot open " + shown(args[0]) + ": " + std::strerror(errno) + "\n");
    }
    return fd;
}

// What a load says of a line not loaded.
std::string issue_text(const load_issue& issue) {
    const std::string line = "line " + std::to_string(issue.line) + ": ";
    const std::string pair = std::to_string(issue.pair.value) + " " + shown(issue.pair.text);
    switch (issue.what) {
        case load_issue::kind::refused:
            return line + pair + " refused; in force: " + std::to_string(issue.in_force.value) +
                   " " + shown(issue.in_force.text) + "\n";
        case load_issue::kind::not_stored:
            return line + "not stored by the server: " + pair + "\n";
        case load_issue::kind::malformed:
            break;
    }
    return line + issue.why + ": " + shown(issue.pair.text) + "\n";
}

int run_load(const tool_options& t, const std::vector<std::string>& args) {
    const int fd = open_input(args);
    if (fd < 0) return exit_usage;
    // isatty returns 1 only when standard error is a terminal, so a redirected or piped standard
    // error never gets progress lines. Issues are told even with --quiet.
    const bool show_progress = !t.quiet && ::isatty(STDERR_FILENO) == 1;
    load_progress progress;
    load_callbacks callbacks;
    // Each line not loaded is told as soon as it is settled; a progress line
    // on the terminal is ended first.
    callbacks.on_issue = [&](const load_issue& issue) {
        tell(progress.finish() + issue_text(issue));
        // The flush sends each message at once, so a watcher sees each line as soon as it is
        // settled, whatever buffering standard error has.
        std::fflush(stderr);
    };
    if (show_progress) {
        callbacks.on_progress = [&](const load_summary& s) {
            tell(progress.update(s));
            std::fflush(stderr);
        };
    }
    // The callbacks capture progress and callbacks by reference, so both must outlive this call.
    // The call returns once the input ends or the load stops.
    const load_summary summary = load_pairs(t.client, fd, callbacks, t.format);
    tell(progress.finish());
    // Standard input is left open; only a file opened by open_input is closed here.
    if (fd != STDIN_FILENO) ::close(fd);
    // A load that reached the end of its input has accepted as its overall status, even when some
    // of its lines were refused. Any other status means that it stopped early.
    const bool stopped = summary.status != atom_status::accepted;
    // What was confirmed is told also with --quiet when the load stopped.
    if (!t.quiet || stopped) {
        std::string counts = std::to_string(summary.lines) +
                             " lines: " + std::to_string(summary.accepted) + " accepted, " +
                             std::to_string(summary.refused) + " refused, " +
                             std::to_string(summary.not_stored) + " not stored, " +
                             std::to_string(summary.malformed) + " malformed";
        // Lines sent but neither confirmed nor refused before the load stopped; they are mentioned
        // only when there are some.
        if (summary.unsettled() > 0) {
            counts += ", " + std::to_string(summary.unsettled()) + " not confirmed";
        }
        tell(counts + "\n");
    }
    // As the overall status of a load, bad_request means the input could not be read. It maps to
    // status 2, like any unusable input.
    if (summary.status == atom_status::bad_request) {
        tell("atom_client: load stopped: cannot read " + shown(args.empty() ? "-" : args[0]) +
             ": " + summary.error + "\n");
        return exit_usage;
    }
    if (stopped) {
        tell(std::string("atom_client: load stopped: ") + status_name(summary.status) + ": " +
             summary.error + "\n");
        return exit_unreachable;
    }
    // Not stored (5) takes precedence over refused or malformed lines (1). For example, a load
    // with one refused line and one not-stored line exits 5.
    if (summary.not_stored > 0) return exit_not_stored;
    return summary.refused + summary.malformed == 0 ? exit_done : exit_no;
}

int run_batch(const tool_options& t, const std::string& command) {
    // Any command reaching here other than get or name is intern, because main sends only those
    // three to batches.
    const lookup_kind kind = command == "get"    ? lookup_kind::string_to_atom
                             : command == "name" ? lookup_kind::atom_to_string
                                                 : lookup_kind::intern;
    bool write_failed = false;
    std::string line;
    const batch_summary summary = lookup_batch(
        t.client, kind, STDIN_FILENO,
        [&](std::string_view key, const atom_answer& answer) {
            line.clear();
            if (answer.status == atom_status::found) {
                line = std::to_string(answer.value);
                line += '\t';
                // With --escaped the string is escaped, so that a tab or newline inside it cannot
                // split or shift the output line.
                line += t.format.escaped ? atom::escape(answer.text) : answer.text;
                if (answer.truncated) warn_truncated(answer.value);
            } else {
                line = key;
                switch (answer.status) {
                    case atom_status::bad_request:
                        tell("atom_client: not sent: " + shown(key) + ": " + answer.error + "\n");
                        break;
                    case atom_status::refused:
                        tell("atom_client: refused: " + shown(key) + ": " + answer.error + "\n");
                        break;
                    case atom_status::not_stored:
                        tell("atom_client: not stored by the server: " + shown(key) + "\n");
                        break;
                    case atom_status::ambiguous:
                        tell("atom_client: absent or bound to -1: " + shown(key) + ": " +
                             answer.error + "\n");
                        break;
                    default:
                        tell("atom_client: not found: " + shown(key) + "\n");
                        break;
                }
            }
            line += '\n';
            // The flag is reassigned on every call, but the batch stops at the first false, so
            // once the batch is over it tells whether a write failed.
            write_failed = !write_out(line);
            return !write_failed;
        },
        t.format);
    // Either way the status is 4. finish_output still closes standard output and tells the
    // failure's reason.
    if (write_failed) return finish_output(exit_output);
    if (summary.status != atom_status::found) {
        // For example, 100 keys read with 3 left unanswered gives "stopped after 97 of the 100
        // keys read".
        const std::size_t answered = summary.keys - summary.unanswered();
        const std::string where = command + " stopped after " + std::to_string(answered) +
                                  " of the " + std::to_string(summary.keys) + " keys read";
        if (summary.status == atom_status::bad_request) {
            tell("atom_client: " + where + ": cannot read standard input: " + summary.error + "\n");
            return finish_output(exit_usage);
        }
        tell("atom_client: " + where + ": " + status_name(summary.status) + ": " + summary.error +
             "\n");
        return finish_output(exit_unreachable);
    }
    // With every key answered, the worst outcome decides the status: not stored (5), then unusable
    // keys (2), then ambiguous keys (6), then not found (1), else 0.
    const int status = summary.not_stored > 0  ? exit_not_stored
                       : summary.malformed > 0 ? exit_usage
                       : summary.ambiguous > 0 ? exit_ambiguous
                       : summary.not_found > 0 ? exit_no
                                               : exit_done;
    return finish_output(status);
}

// The allowed argument counts of each command. get, name and intern also accept none, because no
// argument selects the batch form.
struct command_arity {
    const char* name;
    std::size_t min_args;
    std::size_t max_args;
};

// main looks the command up in this table by name; a name not listed here is a usage error.
constexpr command_arity commands[] = {
    {"ping", 0, 0}, {"get", 0, 1}, {"name", 0, 1}, {"set", 2, 2}, {"intern", 0, 1}, {"load", 0, 1},
};

// go: parsing goes on. done: help or the version was printed and the program ends with the given
// status. failed: a usage error has already been told.
enum class parsed { go, done, failed };

// One option, with its value from "=value" or the next argument.
parsed take_option(tool_options& t, const std::string& arg, int& i, int argc, char** argv,
                   int& status) {
    std::string name = arg;
    std::optional<std::string> value;
    // Only options starting with "--" are split at '='; "-h=x" stays whole and is then an unknown
    // option. For example, "--port=4445" gives the name "--port" and the value "4445".
    if (const std::size_t eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
    }
    // A flag takes no value, so "--quiet=yes" is a usage error.
    auto flag = [&](bool& target) {
        if (value) {
            status = usage_error(shown(name) + " takes no value");
            return parsed::failed;
        }
        target = true;
        return parsed::go;
    };
    // Uses the "=value" part when there is one. Otherwise the next argument is taken as the value,
    // even one starting with "-", and the caller's i is advanced so that the main loop skips it.
    auto needs = [&](const char* what) -> bool {
        if (value) return true;
        if (i + 1 >= argc) {
            status = usage_error(shown(name) + " needs " + what);
            return false;
        }
        value = argv[++i];
        return true;
    };
    // --udp and --tcp set the transport themselves; flag() is used only to refuse a value, so it
    // writes to this throwaway.
    bool ignored = false;
    if (name == "-h" || name == "--help") {
        std::fputs(usage_text, stdout);
        // Help and version output go through finish_output, so a failure to write them exits with
        // status 4.
        status = finish_output(exit_done);
        return parsed::done;
    }
    if (name == "--version") {
        std::printf("atom_client %s\n", ATOM_CLIENT_VERSION);
        status = finish_output(exit_done);
        return parsed::done;
    }
    if (name == "--udp" || name == "--tcp") {
        if (flag(ignored) == parsed::failed) return parsed::failed;
        t.client.transport = name == "--udp" ? transport_kind::udp : transport_kind::tcp;
        t.transport_chosen = true;
        return parsed::go;
    }
    if (name == "--escaped") return flag(t.format.escaped);
    if (name == "--keep-cr") return flag(t.format.keep_cr);
    if (name == "--quiet") return flag(t.quiet);
    if (name == "--host") {
        if (!needs("a HOST")) return parsed::failed;
        // One --host may hold several nodes separated by commas, and every --host adds its nodes
        // in order. An empty name among them is refused.
        for (std::string& host : split_hosts(*value)) {
            if (host.empty()) {
                status = usage_error("--host needs addresses or names separated by commas, not \"" +
                                     shown(*value) + "\"");
                return parsed::failed;
            }
            t.hosts.push_back(std::move(host));
        }
        return parsed::go;
    }
    if (name == "--port") {
        if (!needs("a port number")) return parsed::failed;
        // Range is checked on the parsed 32-bit value before narrowing to uint16_t, so the cast
        // can never wrap around.
        const std::optional<std::int32_t> port = parse_value(*value);
        if (!port || *port < 1 || *port > 65535) {
            status = usage_error("--port needs a port number from 1 to 65535, not \"" +
                                 shown(*value) + "\"");
            return parsed::failed;
        }
        t.port = static_cast<std::uint16_t>(*port);
        return parsed::go;
    }
    if (name == "--timeout") {
        if (!needs("a number of SECONDS")) return parsed::failed;
        char* end = nullptr;
        errno = 0;
        // strtod also takes forms such as "0.5" or "1e1". The checks refuse an empty value,
        // trailing characters, a range error, zero, negatives, NaN (for which !(seconds > 0) is
        // true) and more than a day.
        const double seconds = std::strtod(value->c_str(), &end);
        if (errno != 0 || end == value->c_str() || *end != '\0' || !(seconds > 0) ||
            seconds > 86400) {
            status = usage_error("--timeout needs a positive number of seconds, not \"" +
                                 shown(*value) + "\"");
            return parsed::failed;
        }
        t.client.timeout =
            std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
        return parsed::go;
    }
    status = usage_error("unknown option " + shown(name));
    return parsed::failed;
}

}  // namespace

// A standard stream closed when the tool starts leaves its number to the
// next descriptor made: the socket, to which an answer or a message would
// then go as a request, and be stored. Each closed one is opened on
// /dev/null first, the wrong way round (standard input for writing, the
// outputs for reading), so that using it fails as it did while closed: an
// answer for a closed standard output is still exit status 4.
bool occupy_closed_standard_streams() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        // F_GETFD fails with EBADF only for a descriptor that is not open; an open one, or any
        // other error, leaves the stream as it is.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (opened < 0) return false;
        // The lowest free number is taken, and lower ones are open by now.
        if (opened != fd) {
            ::close(opened);
            return false;
        }
    }
    return true;
}

int main(int argc, char** argv) {
    // This must run before anything else opens a descriptor, since any such descriptor could take
    // the number of a closed standard stream. If it fails, the program ends without running the
    // command.
    if (!occupy_closed_standard_streams()) {
        tell(std::string("atom_client: cannot open /dev/null on a closed standard stream: ") +
             std::strerror(errno) + "\n");
        return exit_output;
    }
    tool_options t;
    std::vector<std::string> words;  // the command and its arguments
    bool options_ended = false;
    // Options and words may come in any order; words keeps the command and its arguments in the
    // order given.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // "-" alone is an argument (standard input); so is anything after "--".
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        // A negative VALUE ("name -5", "set -1 x") is an argument, not an option.
        if (!words.empty() && parse_value(arg)) {
            words.push_back(arg);
            continue;
        }
        int status = exit_done;
        const parsed p = take_option(t, arg, i, argc, argv, status);
        // Both done (help or version) and failed end the program, with the status that take_option
        // set.
        if (p != parsed::go) return status;
    }
    if (words.empty()) return usage_error("no COMMAND given");
    // Any --host replaces the default host, and all of them are joined with commas into the one
    // host string that the library splits into nodes. For example, "--host a --host b,c" gives
    // "a,b,c".
    if (!t.hosts.empty()) {
        t.client.host.clear();
        for (const std::string& host : t.hosts) {
            t.client.host += (t.client.host.empty() ? "" : ",") + host;
        }
    }
    const std::string command = words[0];
    const std::vector<std::string> args(words.begin() + 1, words.end());
    const command_arity* arity = nullptr;
    for (const command_arity& c : commands) {
        if (command == c.name) arity = &c;
    }
    if (arity == nullptr) return usage_error("unknown command \"" + shown(command) + "\"");
    // Counts are checked before any transport is chosen or request sent, so a wrong count never
    // reaches the server.
    if (args.size() < arity->min_args || args.size() > arity->max_args) {
        return usage_error("wrong number of arguments for " + command);
    }

    // get, name and intern with no argument, or with "-", read their keys from standard input.
    const bool batch = command != "load" && command != "ping" && command != "set" &&
                       (args.empty() || args[0] == "-");
    if (command == "load" || batch) {
        // Load and batches pipeline over one TCP connection. An explicit --udp is refused, while
        // the default UDP is silently replaced.
        if (t.transport_chosen && t.client.transport == transport_kind::udp) {
            return usage_error(command + (batch ? " from standard input" : "") +
                               " works over TCP only");
        }
        t.client.transport = transport_kind::tcp;
    }
    // The port applies to the transport decided above, so a --port given for a batch command sets
    // the TCP port even without --tcp.
    if (t.port) {
        (t.client.transport == transport_kind::udp ? t.client.udp_port : t.client.tcp_port) =
            *t.port;
    }
    if (command == "load") return finish_output(run_load(t, args));
    if (batch) return run_batch(t, command);

    // With --escaped a single command's STRING is escaped too, and so is the
    // string name prints.
    std::vector<std::string> strings = args;
    // The string is the last word: the only one for get and intern, the second for set. unescape
    // reports what is wrong in why.
    if (t.format.escaped && (command == "get" || command == "intern" || command == "set")) {
        std::string& text = strings.back();
        std::string why;
        std::optional<std::string> plain = atom::unescape(text, &why);
        if (!plain) return usage_error("STRING is not validly escaped: " + why);
        text = std::move(*plain);
    }

    // A single command needs no cache: nothing is asked twice.
    t.client.cache = false;
    // Built only after every option is final, so host, ports, time-out, transport and the cache
    // setting are all in place.
    atom_client client(t.client);
    int status = exit_done;
    if (command == "ping") {
        const atom_answer answer = client.ping();
        // "alive" is printed first; a failed write of it gives status 4 and skips report, which
        // would return 0 for alive anyway.
        if (answer.status == atom_status::alive && !print_line("alive")) status = exit_output;
        if (status == exit_done) status = report(answer, "", t);
    } else if (command == "get" || command == "intern") {
        const atom_answer answer =
            command == "get" ? client.string_to_atom(strings[0]) : client.intern(strings[0]);
        // The value is printed only when found; report returns 0 for found and tells any other
        // status on standard error.
        if (answer.status == atom_status::found) print_line(std::to_string(answer.value));
        status = report(answer, strings[0], t);
    } else {
        // VALUE is checked only here, for name and set, and a bad one ends the program with status
        // 2 before any request is sent.
        const std::optional<std::int32_t> value = parse_value(args[0]);
        if (!value) {
            return usage_error("VALUE must be a decimal 32-bit number, not \"" + shown(args[0]) +
                               "\"");
        }
        if (command == "name") {
            const atom_answer answer = client.atom_to_string(*value);
            if (answer.status == atom_status::found) {
                // With --escaped, name's answer is escaped just as batch output strings are.
                print_line(t.format.escaped ? atom::escape(answer.text) : answer.text);
                if (answer.truncated) warn_truncated(*value);
            }
            status = report(answer, args[0], t);
        } else {
            // The value comes from args[0], while the string is strings[1], already unescaped when
            // --escaped is given.
            status = report(client.associate(*value, strings[1]), strings[1], t);
        }
    }
    // A write failure found only at the flush or the close replaces the command's status with 4.
    return finish_output(status);
}
