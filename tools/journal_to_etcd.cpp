// SPDX-License-Identifier: Apache-2.0
#include "tools/journal_to_etcd.h"

#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "atoms/journal_format.h"
#include "atoms/journal_io.h"
#include "client/text_escaping.h"
#include "fleet/endpoints.h"
#include "fleet/etcd_link.h"

namespace {

constexpr int status_moved = 0;
constexpr int status_conflicts = 1;  // and a journal that is damaged or none
constexpr int status_failed = 2;     // usage, a file that cannot be read, etcd

const char* const usage_text =
    "usage: atom_journal to-etcd [--prefix PREFIX] [--timeout SECONDS]\n"
    "                            [--cacert FILE [--cert FILE --key FILE]] ENDPOINTS PATH\n"
    "\n"
    "Writes every pair of the journal PATH into the etcd cluster at ENDPOINTS\n"
    "(host:port, comma-separated, an IPv6 address in brackets) under PREFIX\n"
    "(default atoms/), as a fleet of atom servers keeps them: PREFIXs/STRING holds\n"
    "the value in decimal, PREFIXv/VALUE the string. Many pairs a transaction;\n"
    "each pair is put only when neither its string nor its value is in etcd, so\n"
    "it is safe to run again (pairs found there by a read are not written\n"
    "again, so a second run costs etcd reads). Each pair etcd already holds\n"
    "otherwise is listed on standard output as a conflict with the pair in\n"
    "force. A damaged journal is refused (\"atom_journal repair PATH\" first); a\n"
    "torn tail is left out, as the server leaves it. Exit status 0 when every\n"
    "pair is in etcd, 1 when some conflict or the journal is damaged, 2 when the\n"
    "journal cannot be read or etcd does not decide within the time-out (default\n"
    "5 s; running again then is safe).\n";

// Requests to the link at once (reads or associations), and the pairs of
// each: with the link's 64 pairs a transaction, up to 64 transactions in
// flight, enough to keep etcd busy (it is etcd's CPU that sets the pace, and
// more in flight only makes each wait longer, up to the time-out).
constexpr std::size_t pairs_per_request = 1024;
constexpr std::size_t requests_in_flight = 4;
// While reads find nothing there, one request in this many is read first.
constexpr std::size_t probe_every = 16;

struct options {
    fleet::link_options link;
    const char* path = nullptr;
};

bool parse_options(int argc, char** argv, options& o) {
    int i = 0;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        const std::string_view flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--prefix") {
            o.link.prefix = value;
        } else if (flag == "--timeout") {
            double seconds = 0;
            const auto [end, ec] = std::from_chars(value, value + std::strlen(value), seconds);
            if (ec != std::errc{} || *end != '\0' || !(seconds > 0) || seconds > 3600) {
                std::fprintf(stderr, "atom_journal: to-etcd: not a time-out in seconds: \"%s\"\n",
                             value);
                return false;
            }
            o.link.timeout = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        } else if (flag == "--cacert") {
            o.link.tls.ca_cert = value;
        } else if (flag == "--cert") {
            o.link.tls.cert = value;
        } else if (flag == "--key") {
            o.link.tls.key = value;
        } else {
            break;
        }
    }
    if (argc - i != 2) {
        std::fputs(usage_text, stderr);
        return false;
    }
    // As the server refuses them: a certificate alone, or without TLS,
    // would be left unused without a word.
    const fleet::tls_files& tls = o.link.tls;
    if (tls.cert.empty() != tls.key.empty()) {
        std::fputs("atom_journal: to-etcd: \"--cert\" and \"--key\" go together\n", stderr);
        return false;
    }
    if (!tls.cert.empty() && tls.ca_cert.empty()) {
        std::fputs("atom_journal: to-etcd: \"--cert\" needs \"--cacert FILE\" (TLS)\n", stderr);
        return false;
    }
    std::string error;
    o.link.endpoints = fleet::parse_endpoints(argv[i], error);
    if (o.link.endpoints.empty()) {
        std::fprintf(stderr, "atom_journal: to-etcd: bad endpoints: %s\n", error.c_str());
        return false;
    }
    o.path = argv[i + 1];
    return true;
}

// The journal read through from its start, a record at a time.
class journal_pass {
public:
    bool open(const char* path) {
        path_ = path;
        std::string error;
        if (!file_.open(path, error)) {
            std::fprintf(stderr, "atom_journal: %s: %s\n", path, error.c_str());
            return false;
        }
        reader_.emplace(journal::file_source(file_.fd()), false);
        return true;
    }
    journal::reader& reader() { return *reader_; }
    const char* path() const { return path_; }

private:
    const char* path_ = nullptr;
    journal::file_to_read file_;
    std::optional<journal::reader> reader_;
};

// Reads the journal through without keeping anything: its status when it
// must not be moved (damaged, or unreadable), or nothing.
std::optional<int> refuse_damage(const char* path) {
    journal_pass pass;
    if (!pass.open(path)) return status_failed;
    for (;;) {
        switch (pass.reader().next()) {
            case journal::step::record:
            case journal::step::torn_tail:
                break;
            case journal::step::end:
                return std::nullopt;
            case journal::step::damage:
                std::fprintf(stderr,
                             "atom_journal: %s: %s at offset %llu: nothing moved; \"atom_journal "
                             "repair %s\" keeps every readable record\n",
                             path, journal::describe(pass.reader().span().why),
                             static_cast<unsigned long long>(pass.reader().span().offset), path);
                return status_conflicts;
            case journal::step::read_failed:
                std::fprintf(stderr, "atom_journal: %s: read: %s\n", path,
                             std::strerror(pass.reader().error()));
                return status_failed;
        }
    }
}

struct tally {
    unsigned long long accepted = 0;
    unsigned long long conflicts = 0;
    unsigned long long failed = 0;
    std::string first_failure;

    void accept() { ++accepted; }
    void conflict_by_string(const fleet::atom_pair& p, std::int32_t bound) {
        ++conflicts;
        std::printf("conflict: %d\t%s: etcd binds the string to %d\n", p.value,
                    atom::escape(p.text).c_str(), bound);
    }
    void conflict_by_value(const fleet::atom_pair& p, const std::string& bound) {
        ++conflicts;
        std::printf("conflict: %d\t%s: etcd binds the value to %s\n", p.value,
                    atom::escape(p.text).c_str(), atom::escape(bound).c_str());
    }
    void fail(const fleet::failure& why) {
        if (failed++ == 0) {
            first_failure = std::string(fleet::describe(why.kind)) + ": " + why.detail;
        }
    }
};

// What etcd decided for an association: every pair is settled here.
void count(const fleet::association_result& r, tally& t) {
    for (std::size_t i = 0; i < r.outcomes.size(); ++i) {
        const fleet::pair_outcome& o = r.outcomes[i];
        const fleet::atom_pair& p = r.asked[i];
        switch (o.what) {
            case fleet::pair_outcome::kind::accepted:
                t.accept();
                break;
            case fleet::pair_outcome::kind::string_taken:
                t.conflict_by_string(p, o.in_force.value);
                break;
            case fleet::pair_outcome::kind::value_taken:
                t.conflict_by_value(p, o.in_force.text);
                break;
            case fleet::pair_outcome::kind::failed:
                t.fail(o.why);
                break;
        }
    }
}

// The two keys of each pair, to read before writing: the string's, then the
// value's.
std::vector<fleet::lookup_key> keys_of(const std::vector<fleet::atom_pair>& pairs) {
    std::vector<fleet::lookup_key> keys;
    keys.reserve(2 * pairs.size());
    for (const fleet::atom_pair& p : pairs) {
        keys.push_back({false, p.text, 0});
        keys.push_back({true, {}, p.value});
    }
    return keys;
}

// What a read of the pairs' keys settles: pairs already there and pairs
// that conflict are counted now; the pairs whose keys are both absent are
// returned, to be written (and decided) by an association, which settles a
// pair put meanwhile by a node as well. A failed read fails every pair.
std::vector<fleet::atom_pair> settle_read(fleet::lookup_result& r, tally& t,
                                          unsigned long long& found,
                                          const fleet::key_layout& layout) {
    std::vector<fleet::atom_pair> free;
    for (std::size_t i = 0; i + 1 < r.asked.size(); i += 2) {
        fleet::atom_pair p{std::move(r.asked[i].text), r.asked[i + 1].value};
        if (r.why) {
            t.fail(r.why);
            continue;
        }
        const fleet::lookup_answer& by_string = r.answers[i];
        const fleet::lookup_answer& by_value = r.answers[i + 1];
        using answer = fleet::lookup_answer::kind;
        fleet::holdings held;
        if (by_string.what == answer::found)
            held.value_of_string = std::to_string(by_string.pair.value);
        if (by_string.what == answer::inconsistent) held.value_of_string = "";  // not a value
        if (by_value.what == answer::found) held.string_of_value = by_value.pair.text;
        const fleet::decision d = fleet::decide(p, held);
        switch (d.what) {
            case fleet::decision::kind::accepted:
                ++found;
                t.accept();
                break;
            case fleet::decision::kind::string_taken:
                ++found;
                t.conflict_by_string(p, d.in_force.value);
                break;
            case fleet::decision::kind::value_taken:
                ++found;
                t.conflict_by_value(p, d.in_force.text);
                break;
            case fleet::decision::kind::inconsistent:
                t.fail({fleet::failure_kind::inconsistent, layout.string_key(p.text)});
                break;
            case fleet::decision::kind::free:
                free.push_back(std::move(p));
                break;
        }
    }
    return free;
}

}  // namespace

int journal_to_etcd(int argc, char** argv) {
    options o;
    if (argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
        std::fputs(usage_text, stdout);
        return status_moved;
    }
    if (!parse_options(argc, argv, o)) return status_failed;
    if (const auto refused = refuse_damage(o.path)) return *refused;

    // Compares seldom fail in a move, so its transactions go without the
    // reads of an Else branch (see link_options).
    o.link.read_back_in_txn = false;
    std::string error;
    const auto link = fleet::etcd_link::start(o.link, error);
    if (!link) {
        std::fprintf(stderr, "atom_journal: to-etcd: %s\n", error.c_str());
        return status_failed;
    }
    journal_pass pass;
    if (!pass.open(o.path)) return status_failed;
    const fleet::key_layout layout(o.link.prefix);
    tally t;
    std::size_t in_flight = 0;
    std::uint64_t next_tag = 0;
    bool read_all = false;
    bool unreadable = false;
    // Reads go first while they find pairs there (a second run, or one
    // after a run that stopped half-way): a read costs etcd a fraction of a
    // transaction that writes, even one whose compares fail, and one pair
    // there fails the compares of its whole transaction. While reads find
    // nothing, requests are written straight away, and one in probe_every
    // is read first, to notice pairs that are there.
    bool reading = true;
    std::size_t batches = 0;
    const auto take = [&](bool wait) {
        if (wait) {
            pollfd p{link->wake_fd(), POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
        }
        for (fleet::link_result& r : link->take_results()) {
            --in_flight;
            if (const auto* a = std::get_if<fleet::association_result>(&r)) {
                count(*a, t);
            } else if (auto* l = std::get_if<fleet::lookup_result>(&r)) {
                unsigned long long found = 0;
                std::vector<fleet::atom_pair> free = settle_read(*l, t, found, layout);
                reading = found > 0;
                if (free.empty()) continue;
                if (t.failed == 0) {
                    link->associate(next_tag++, std::move(free));
                    ++in_flight;
                } else {
                    // Not sent after a failure: undecided, as every pair not
                    // yet sent.
                    for (std::size_t i = 0; i < free.size(); ++i) {
                        t.fail({fleet::failure_kind::stopped, "not sent"});
                    }
                }
            }
        }
        return true;
    };
    // Stops sending at the first failure: etcd is not deciding, and running
    // again later is safe.
    while (!read_all && t.failed == 0) {
        std::vector<fleet::atom_pair> batch;
        while (batch.size() < pairs_per_request && !read_all) {
            switch (pass.reader().next()) {
                case journal::step::record:
                    batch.push_back(
                        {std::string(pass.reader().record().text), pass.reader().record().value});
                    break;
                case journal::step::read_failed:
                    std::fprintf(stderr, "atom_journal: %s: read: %s\n", o.path,
                                 std::strerror(pass.reader().error()));
                    unreadable = true;
                    read_all = true;
                    break;
                default:  // the end, or a torn tail, which the server too leaves out
                    read_all = true;
                    break;
            }
        }
        if (!batch.empty()) {
            if (reading || batches % probe_every == 0) {
                link->look_up(next_tag++, keys_of(batch));
            } else {
                link->associate(next_tag++, std::move(batch));
            }
            ++batches;
            ++in_flight;
        }
        while (in_flight >= requests_in_flight) {
            if (!take(true)) return status_failed;
        }
    }
    while (in_flight > 0) {
        if (!take(true)) return status_failed;
    }
    std::printf("%s: %llu pairs in etcd (written now or there already), %llu conflicts\n", o.path,
                t.accepted, t.conflicts);
    if (std::fflush(stdout) != 0 || unreadable) return status_failed;
    if (t.failed > 0) {
        std::fprintf(stderr,
                     "atom_journal: to-etcd: %llu pairs not decided (%s); running it again is "
                     "safe\n",
                     t.failed, t.first_failure.c_str());
        return status_failed;
    }
    return t.conflicts > 0 ? status_conflicts : status_moved;
}
