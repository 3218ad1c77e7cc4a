// SPDX-License-Identifier: Apache-2.0
#include "server/fleet_stage.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <string_view>
#include <unordered_map>

#include "fleet/endpoints.h"
#include "fleet/etcd_link.h"
#include "server/datagrams.h"
#include "server/messages.h"
#include "server/server_state.h"
#include "server/stream_requests.h"

const bool fleet_mode_built = true;

struct fleet_node::link_side {
    std::unique_ptr<fleet::etcd_link> link;
    std::string endpoints;  // as given, for messages
    std::string prefix;
    double timeout_s = 0;
    bool quiet = false;
    std::uint64_t next_tag = 1;
    // The load under way, or the one whose watch follows the table now:
    // results of earlier ones are stale.
    std::uint64_t load_tag = 0;
    std::uint64_t loaded_pairs = 0;  // new pairs the load under way has added
    // Results taken from the link and not yet applied: those that came with
    // the start-up's last page.
    std::deque<fleet::link_result> backlog;
    // Associations and lookups sent and not answered, by tag: what was
    // asked, for which tickets, and when.
    struct asked_batch {
        std::vector<etcd_ask> asks;
        std::int64_t sent_ns = 0;
    };
    std::unordered_map<std::uint64_t, asked_batch> asked;
};

namespace {

static_assert(static_cast<int>(fleet::failure_kind::stopped) == fleet_failure_kinds,
              "the metrics' failure labels follow the link's kinds");

void count_failure(fleet_stats& stats, const fleet::failure& why) {
    if (why) ++stats.failures[static_cast<int>(why.kind) - 1];
}

// Strings come from etcd, where anyone may have put anything: shown with
// every byte that is not printable ASCII (and the backslash) as \xHH, and
// cut, so that no message acts on a terminal or floods the log.
std::string shown(std::string_view text) {
    constexpr std::size_t most_shown = 64;
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < most_shown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (text.size() > most_shown) out += "...";
    return out;
}

enum class applied { taken, refused, not_stored };

// Adds a pair etcd holds to the table. The table never re-binds: a pair
// that memory's one-to-one rule refuses (only keys put by hand can make
// one) is reported and left out.
applied apply_pair(fleet_node& node, atom_table& atoms, const fleet::atom_pair& p, std::int64_t now,
                   const std::string& prefix) {
    if (p.text.find('\0') != std::string::npos) {
        ++node.stats.pairs_refused;
        note_report(node.refused_report, now,
                    "fleet: etcd's key " + prefix + "s/" + shown(p.text) +
                        " holds a zero byte, which no string may: not taken into memory");
        return applied::refused;
    }
    const association_result r = atoms.associate(p.value, p.text);
    switch (r.outcome) {
        case association_outcome::accepted:
            return applied::taken;
        case association_outcome::not_stored:
            // Counted by the table, and reported with the other associations
            // not stored.
            return applied::not_stored;
        case association_outcome::refused:
            break;
    }
    ++node.stats.pairs_refused;
    const std::string held = r.in_force->value == p.value
                                 ? "the value to \"" + shown(r.in_force->string) + "\""
                                 : "the string to " + std::to_string(r.in_force->value);
    note_report(node.refused_report, now,
                "fleet: etcd binds \"" + shown(p.text) + "\" to " + std::to_string(p.value) +
                    ", but memory binds " + held +
                    ": not taken into memory, nothing re-bound; the keys under " + prefix +
                    " break the one-to-one rule");
    return applied::refused;
}

void note_bad_keys(fleet_node& node, std::uint64_t count, std::int64_t now,
                   const std::string& prefix) {
    if (count == 0) return;
    node.stats.bad_keys += count;
    note_report(node.refused_report, now,
                "fleet: " + std::to_string(count) + " key" + (count == 1 ? "" : "s") + " under " +
                    prefix + "s/ hold no value in decimal: not taken into memory");
}

void begin_load(fleet_node& node, fleet_node::link_side& side) {
    side.load_tag = side.next_tag++;
    side.loaded_pairs = 0;
    ++node.stats.table_loads;
    side.link->load_table(side.load_tag);
}

std::string failure_text(const fleet::failure& why) {
    return std::string(fleet::describe(why.kind)) + (why.detail.empty() ? "" : ": " + why.detail);
}

}  // namespace

fleet_node::fleet_node(std::unique_ptr<link_side> link) : link_(std::move(link)) {}

fleet_node::~fleet_node() = default;

int fleet_node::wake_fd() const { return link_->link->wake_fd(); }

std::unique_ptr<fleet_node> fleet_node::start(const fleet_start_options& options,
                                              atom_table& atoms) {
    std::string error;
    fleet::link_options o;
    o.endpoints = fleet::parse_endpoints(options.endpoints, error);
    if (o.endpoints.empty()) {
        write_err("Bad etcd endpoints \"%s\": %s\n", options.endpoints.c_str(), error.c_str());
        return nullptr;
    }
    o.prefix = options.prefix;
    o.timeout = options.timeout;
    o.tls = {options.ca_cert, options.cert, options.key};
    auto side = std::make_unique<link_side>();
    side->link = fleet::etcd_link::start(o, error);
    if (!side->link) {
        write_err("etcd %s: %s\n", options.endpoints.c_str(), error.c_str());
        return nullptr;
    }
    side->endpoints = options.endpoints;
    side->prefix = options.prefix;
    side->timeout_s = static_cast<double>(options.timeout.count()) / 1000;
    side->quiet = options.quiet;
    std::unique_ptr<fleet_node> node(new fleet_node(std::move(side)));
    link_side& s = *node->link_;

    // Every page of a load comes within the time-out (the link sends each
    // read again on the next endpoint until then); a wait twice as long that
    // brings nothing means the link itself is stuck.
    const int wait_ms = static_cast<int>(options.timeout.count()) * 2 + 1000;
    const auto now = [] { return static_cast<std::int64_t>(monotonic_ns()); };
    begin_load(*node, s);
    for (;;) {
        pollfd p{s.link->wake_fd(), POLLIN, 0};
        const int n = ::poll(&p, 1, wait_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            report_system_error("poll");
            return nullptr;
        }
        if (n == 0) {
            write_err(
                "etcd %s: no answer from the link to etcd within %d ms: the server does not "
                "start\n",
                s.endpoints.c_str(), wait_ms);
            return nullptr;
        }
        std::vector<fleet::link_result> results = s.link->take_results();
        for (std::size_t i = 0; i < results.size(); ++i) {
            const auto* page = std::get_if<fleet::table_page>(&results[i]);
            if (page == nullptr || page->tag != s.load_tag) {
                // What follows the last page (the watch's first pairs) is the
                // loop's.
                s.backlog.push_back(std::move(results[i]));
                continue;
            }
            count_failure(node->stats, page->why);
            if (page->why.kind == fleet::failure_kind::compacted) {
                // The revision the load began at is gone: read it all again.
                begin_load(*node, s);
                continue;
            }
            if (page->why) {
                write_err(
                    "etcd %s: the table could not be read within %g seconds (%s): the "
                    "server does not start\n",
                    s.endpoints.c_str(), s.timeout_s, failure_text(page->why).c_str());
                // gRPC tells a failed handshake from a silent endpoint only
                // in its own log: the files are named so that they are
                // checked too.
                if (!options.ca_cert.empty()) {
                    write_err(
                        "etcd %s: over TLS, trusting the CA in %s%s%s: a handshake refused by "
                        "either side looks the same\n",
                        s.endpoints.c_str(), options.ca_cert.c_str(),
                        options.cert.empty() ? "" : ", with the client certificate ",
                        options.cert.c_str());
                }
                return nullptr;
            }
            for (const fleet::atom_pair& pair : page->pairs) {
                const std::size_t before = atoms.size();
                if (apply_pair(*node, atoms, pair, now(), s.prefix) == applied::not_stored) {
                    write_err(
                        "etcd %s: out of memory after %zu of the table's pairs: raise the "
                        "server's address-space limit (ulimit -v, LimitAS=) to start on it\n",
                        s.endpoints.c_str(), atoms.size());
                    return nullptr;
                }
                s.loaded_pairs += atoms.size() - before;
            }
            note_bad_keys(*node, page->bad_keys, now(), s.prefix);
            if (page->last) {
                node->stats.revision_applied = page->revision;
                for (std::size_t j = i + 1; j < results.size(); ++j) {
                    s.backlog.push_back(std::move(results[j]));
                }
                if (!options.quiet) {
                    write_out("\n\tetcd %s: %zu association%s loaded at revision %lld\n",
                              s.endpoints.c_str(), atoms.size(), atoms.size() == 1 ? "" : "s",
                              static_cast<long long>(page->revision));
                }
                return node;
            }
        }
    }
}

namespace {

void apply_page(server_state& s, fleet_node& node, fleet_node::link_side& side,
                const fleet::table_page& page, std::int64_t now) {
    count_failure(node.stats, page.why);
    if (page.why.kind == fleet::failure_kind::stopped) return;  // a later load took over
    if (page.why) {
        note_report(node.watch_report, now,
                    "fleet: reading the table from etcd again failed (" + failure_text(page.why) +
                        "): reading it again");
        return begin_load(node, side);
    }
    for (const fleet::atom_pair& pair : page.pairs) {
        const std::size_t before = s.atoms->size();
        apply_pair(node, *s.atoms, pair, now, side.prefix);
        side.loaded_pairs += s.atoms->size() - before;
    }
    note_bad_keys(node, page.bad_keys, now, side.prefix);
    if (!page.last) return;
    node.stats.revision_applied = std::max(node.stats.revision_applied, page.revision);
    if (!side.quiet) {
        write_out("\n\tetcd %s: table read again at revision %lld, %llu new association%s\n",
                  side.endpoints.c_str(), static_cast<long long>(page.revision),
                  static_cast<unsigned long long>(side.loaded_pairs),
                  side.loaded_pairs == 1 ? "" : "s");
    }
}

void apply_watched(server_state& s, fleet_node& node, fleet_node::link_side& side,
                   const fleet::watched_pairs& w, std::int64_t now) {
    count_failure(node.stats, w.why);
    if (w.why.kind == fleet::failure_kind::compacted) {
        // The pairs since the last revision applied are gone from etcd's
        // history: only a new read of the whole table finds them. Said
        // every time: it comes at most once a read of the table.
        write_err(
            "fleet: the watch on etcd was cut by a compaction (%s): reading the table "
            "again\n",
            w.why.detail.c_str());
        return begin_load(node, side);
    }
    if (w.why) {
        // The link resumes the watch by itself, from the next revision.
        note_report(node.watch_report, now,
                    "fleet: the watch on etcd failed (" + failure_text(w.why) +
                        "): resuming it from revision " +
                        std::to_string(node.stats.revision_applied + 1));
        return;
    }
    for (const fleet::atom_pair& pair : w.pairs) apply_pair(node, *s.atoms, pair, now, side.prefix);
    note_bad_keys(node, w.bad_keys, now, side.prefix);
    node.stats.revision_applied = std::max(node.stats.revision_applied, w.revision);
}

}  // namespace

namespace {

void give_verdict(etcd_requests& r, std::uint64_t ticket, etcd_verdict v) {
    if (auto it = r.tickets.find(ticket); it != r.tickets.end()) {
        it->second = v;
        r.decided = true;
    }
}

// The batch a result answers, taken out of those waiting, with its round
// trip counted; none for a tag this node did not send.
std::optional<fleet_node::link_side::asked_batch> answered_batch(fleet_node& node,
                                                                 fleet_node::link_side& side,
                                                                 std::uint64_t tag,
                                                                 std::int64_t now) {
    const auto it = side.asked.find(tag);
    if (it == side.asked.end()) return std::nullopt;
    std::optional<fleet_node::link_side::asked_batch> batch(std::move(it->second));
    side.asked.erase(it);
    ++node.stats.round_trips;
    node.stats.round_trip_ns +=
        static_cast<std::uint64_t>(std::max<std::int64_t>(now - batch->sent_ns, 0));
    return batch;
}

void apply_associations(server_state& s, fleet_node& node, fleet_node::link_side& side,
                        const fleet::association_result& a, std::int64_t now) {
    auto batch = answered_batch(node, side, a.tag, now);
    if (!batch) return;
    etcd_requests& r = node.requests;
    bool failure_counted = false;
    for (std::size_t i = 0; i < batch->asks.size(); ++i) {
        const etcd_ask& ask = batch->asks[i];
        using kind = fleet::pair_outcome::kind;
        const fleet::pair_outcome o = i < a.outcomes.size() ? a.outcomes[i] : fleet::pair_outcome{};
        etcd_verdict v = etcd_verdict::answer;
        switch (o.what) {
            case kind::accepted:
                ++node.stats.associations[0];
                apply_pair(node, *s.atoms, {ask.text, ask.value}, now, side.prefix);
                break;
            case kind::string_taken:
            case kind::value_taken:
                ++node.stats.associations[o.what == kind::string_taken ? 1 : 2];
                apply_pair(node, *s.atoms, o.in_force, now, side.prefix);
                break;
            case kind::failed:
                ++node.stats.associations[3];
                if (!failure_counted) count_failure(node.stats, o.why);
                failure_counted = true;
                r.failure = failure_text(o.why);
                v = etcd_verdict::failed;
                break;
        }
        give_verdict(r, ask.ticket, v);
        if (auto p = r.pending_strings.find(ask.text);
            p != r.pending_strings.end() && p->second == ask.ticket)
            r.pending_strings.erase(p);
        if (auto p = r.pending_values.find(ask.value);
            p != r.pending_values.end() && p->second == ask.ticket)
            r.pending_values.erase(p);
        if (auto d = r.dependents.find(ask.ticket); d != r.dependents.end()) {
            for (std::uint64_t t : d->second) give_verdict(r, t, etcd_verdict::again);
            r.dependents.erase(d);
        }
    }
}

void apply_lookups(server_state& s, fleet_node& node, fleet_node::link_side& side,
                   const fleet::lookup_result& l, std::int64_t now) {
    auto batch = answered_batch(node, side, l.tag, now);
    if (!batch) return;
    etcd_requests& r = node.requests;
    count_failure(node.stats, l.why);
    if (l.why) r.failure = failure_text(l.why);
    for (std::size_t i = 0; i < batch->asks.size(); ++i) {
        etcd_verdict v = etcd_verdict::failed;
        if (!l.why && i < l.answers.size()) {
            const fleet::lookup_answer& answer = l.answers[i];
            switch (answer.what) {
                case fleet::lookup_answer::kind::found:
                    // A pair memory cannot take (keys put by hand against
                    // the one-to-one rule) is no answer: it is not absent.
                    if (apply_pair(node, *s.atoms, answer.pair, now, side.prefix) ==
                        applied::taken) {
                        v = etcd_verdict::answer;
                    } else {
                        r.failure = "etcd's pair for it breaks the one-to-one rule in memory";
                    }
                    break;
                case fleet::lookup_answer::kind::absent:
                    v = etcd_verdict::answer;
                    break;
                case fleet::lookup_answer::kind::inconsistent:
                    r.failure = "etcd's keys for it do not follow the layout";
                    break;
            }
        }
        give_verdict(r, batch->asks[i].ticket, v);
    }
}

// The requests held for etcd that have their verdicts are settled: counted,
// traced and made sendable in each client's order, or dropped.
void settle_held(server_state& s, etcd_requests& r) {
    if (!r.decided) return;
    r.decided = false;
    settle_datagrams_for_etcd(s);
    for (int d = 0; d < max_clients; ++d) {
        if (FD_ISSET(d, &s.held_set) && slot_in_use(s, d)) settle_client_replies_for_etcd(s, d);
    }
}

}  // namespace

void fleet_stage(server_state& s, const fd_set& ready) {
    if (s.fleet == nullptr) return;
    fleet_node& node = *s.fleet;
    fleet_node::link_side& side = *node.link_;
    const std::int64_t now = s.monotonic_clock();
    if (FD_ISSET(side.link->wake_fd(), &ready)) {
        for (fleet::link_result& r : side.link->take_results())
            side.backlog.push_back(std::move(r));
    }
    for (; !side.backlog.empty(); side.backlog.pop_front()) {
        const fleet::link_result& r = side.backlog.front();
        if (const auto* page = std::get_if<fleet::table_page>(&r)) {
            if (page->tag == side.load_tag) apply_page(s, node, side, *page, now);
        } else if (const auto* w = std::get_if<fleet::watched_pairs>(&r)) {
            if (w->tag == side.load_tag) apply_watched(s, node, side, *w, now);
        } else if (const auto* a = std::get_if<fleet::association_result>(&r)) {
            apply_associations(s, node, side, *a, now);
        } else if (const auto* l = std::get_if<fleet::lookup_result>(&r)) {
            apply_lookups(s, node, side, *l, now);
        }
    }
    settle_held(s, node.requests);
    node.stats.waiting = node.requests.tickets.size();
    flush_report(node.undecided_report, now);
    flush_report(node.watch_report, now);
    flush_report(node.refused_report, now);
}

void fleet_ask_stage(server_state& s) {
    if (s.fleet == nullptr) return;
    fleet_node& node = *s.fleet;
    fleet_node::link_side& side = *node.link_;
    etcd_requests& r = node.requests;
    const std::int64_t now = s.monotonic_clock();
    // The link splits a batch into transactions within etcd's bound on
    // operations, and settles a transaction whose compare fails pair by pair.
    if (!r.new_pairs.empty()) {
        std::vector<fleet::atom_pair> pairs;
        pairs.reserve(r.new_pairs.size());
        for (const etcd_ask& a : r.new_pairs) pairs.push_back({a.text, a.value});
        const std::uint64_t tag = side.next_tag++;
        side.asked[tag] = {std::move(r.new_pairs), now};
        r.new_pairs.clear();
        side.link->associate(tag, std::move(pairs));
    }
    if (!r.misses.empty()) {
        std::vector<fleet::lookup_key> keys;
        keys.reserve(r.misses.size());
        for (const etcd_ask& a : r.misses) keys.push_back({a.by_value, a.text, a.value});
        const std::uint64_t tag = side.next_tag++;
        side.asked[tag] = {std::move(r.misses), now};
        r.misses.clear();
        side.link->look_up(tag, std::move(keys));
    }
    settle_held(s, r);
    node.stats.waiting = r.tickets.size();
}
