// SPDX-License-Identifier: Apache-2.0
#include "fleet/etcd_link.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace fleet {

namespace {

using std::chrono::steady_clock;
namespace pb = etcdserverpb;

// A watch that ended goes again after this pause, on the next endpoint.
constexpr std::chrono::milliseconds watch_pause{500};

// One association request: take_results gets back an association_result with this tag, the pairs
// in the order given and one outcome for each.
struct associate_request {
    std::uint64_t tag;
    std::vector<atom_pair> pairs;
};
// One lookup: the lookup_result carries this tag, the keys as asked, and one answer for each key
// in the same order, or no answers with the failure.
struct look_up_request {
    std::uint64_t tag;
    std::vector<lookup_key> keys;
};
struct load_request {
    std::uint64_t tag;
};
// Handled as end_following and then follow with the new generation, so revision is the first
// revision the new watch reports.
struct watch_request {
    std::uint64_t tag;
    std::int64_t revision;
};
// After this request is handled, the later requests taken in the same batch are dropped and get no
// result.
struct stop_request {};
using request =
    std::variant<associate_request, look_up_request, load_request, watch_request, stop_request>;

// The link thread's wake-up: an alarm set to fire at once.
class wake_event final : public pending_event {
public:
    // fn is on_wake. ok is ignored, so the queued requests are taken whether or not the alarm
    // fired normally.
    explicit wake_event(std::function<void()> fn) : fn_(std::move(fn)) {}
    void on_event(bool) override { fn_(); }
    void cancel() override {}

private:
    std::function<void()> fn_;
};

}  // namespace

// Everything the link owns, split between the caller's thread and the link thread. wake captures
// this, so the object must not move, and it is held through a unique_ptr.
struct etcd_link::shared {
    explicit shared(const link_options& o)
        : options(o), layout(o.prefix), wake([this] { on_wake(); }) {}

    link_options options;
    key_layout layout;
    link_core core;

    // Shared by the two threads.
    std::mutex requests_lock;
    std::deque<request> requests;
    std::mutex results_lock;
    std::vector<link_result> results;
    // An eventfd counter: each post adds one and take_results reads it back to zero. The caller
    // polls it through wake_fd.
    int event_fd = -1;
    // True while a wake alarm is set and on_wake has not yet begun. It keeps the single alarm from
    // being set twice.
    std::atomic<bool> wake_pending{false};
    grpc::Alarm wake_alarm;

    // The link thread's own.
    wake_event wake;
    bool shut_down = false;
    // The load or watch under way: each load_table or watch_from begins a
    // new generation and the calls of older ones fall silent.
    std::uint64_t generation = 0;
    // The stream of the current generation, or nullptr. It is cleared by end_following and by the
    // stream's own end.
    watch_stream* watch = nullptr;
    std::thread thread;

    void submit(request r);
    void post(link_result r);
    void run();
    void on_wake();
    void begin_stop();

    // Each request's time-out starts when the link thread takes it, not when it was submitted.
    steady_time deadline() const { return steady_clock::now() + options.timeout; }
    // Each pair takes two compares and two puts. max_txn_ops 10 gives 5 pairs per transaction; 1
    // gives 1/2 = 0, raised to 1.
    std::size_t pairs_per_txn() const {
        return static_cast<std::size_t>(std::max(1, options.max_txn_ops / 2));
    }

    struct association;
    void associate(associate_request r);
    void send_round(const std::shared_ptr<association>& op, std::vector<std::size_t> indices);
    void send_chunk(const std::shared_ptr<association>& op, std::vector<std::size_t> chunk);
    void chunk_done(const std::shared_ptr<association>& op, const std::vector<std::size_t>& chunk,
                    const failure& why, const pb::TxnResponse& response, bool from_reads);
    void read_back(const std::shared_ptr<association>& op, std::vector<std::size_t> chunk);
    void finish(association& op);

    void look_up(look_up_request r);

    void load(std::uint64_t tag);
    void load_page(std::uint64_t tag, std::uint64_t gen, std::string from, std::int64_t revision);
    void follow(std::uint64_t tag, std::uint64_t gen, std::int64_t revision);
    void end_following();
};

// Runs on the caller's thread. The request is queued under the lock before the alarm is set, so
// the on_wake it causes always finds it.
void etcd_link::shared::submit(request r) {
    {
        std::lock_guard<std::mutex> hold(requests_lock);
        requests.push_back(std::move(r));
    }
    // For example, three submits before the link thread wakes: only the first sets the alarm, and
    // one on_wake takes all three in order.
    if (!wake_pending.exchange(true))
        wake_alarm.Set(&core.queue, gpr_now(GPR_CLOCK_REALTIME), &wake);
}

// Runs on the link thread. The result is stored before the counter moves, so a reader woken by the
// fd always finds it.
void etcd_link::shared::post(link_result r) {
    {
        std::lock_guard<std::mutex> hold(results_lock);
        results.push_back(std::move(r));
    }
    const std::uint64_t one = 1;
    // Fails only when the count would overflow, and then the loop is woken
    // already.
    while (::write(event_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// The link thread's loop: every tag on the queue is a pending_event. Next returns false only after
// Shutdown and once the queue has drained.
void etcd_link::shared::run() {
    void* tag = nullptr;
    bool ok = false;
    while (core.queue.Next(&tag, &ok)) {
        static_cast<pending_event*>(tag)->on_event(ok);
        // Shutdown is called only after a stop and once live is empty, and shut_down keeps it to a
        // single call.
        if (core.stopping && core.live.empty() && !shut_down) {
            shut_down = true;
            core.queue.Shutdown();
        }
    }
}

// wake_pending is cleared before the swap. A submit that lands after the swap sets a fresh alarm,
// and one that lands between the clear and the swap is taken now and only causes an empty later
// wake.
void etcd_link::shared::on_wake() {
    wake_pending = false;
    std::deque<request> taken;
    {
        std::lock_guard<std::mutex> hold(requests_lock);
        taken.swap(requests);
    }
    for (request& r : taken) {
        if (core.stopping) break;
        std::visit(
            [&](auto& one) {
                using type = std::decay_t<decltype(one)>;
                if constexpr (std::is_same_v<type, associate_request>) {
                    associate(std::move(one));
                } else if constexpr (std::is_same_v<type, look_up_request>) {
                    look_up(std::move(one));
                } else if constexpr (std::is_same_v<type, load_request>) {
                    load(one.tag);
                } else if constexpr (std::is_same_v<type, watch_request>) {
                    // Raising the generation first makes the old load's or watch's callbacks fall
                    // silent before the new watch begins.
                    end_following();
                    follow(one.tag, generation, one.revision);
                } else {
                    begin_stop();
                }
            },
            r);
    }
}

// Walks a copy of live, so a cancel that changes the set does not disturb the walk.
void etcd_link::shared::begin_stop() {
    core.stopping = true;
    const std::vector<pending_event*> under_way(core.live.begin(), core.live.end());
    for (pending_event* e : under_way) e->cancel();
}

// ---- Associations ----

struct etcd_link::shared::association {
    std::uint64_t tag = 0;
    std::vector<atom_pair> asked;
    std::vector<pair_outcome> outcomes;
    // Index of the identical earlier pair, or the pair's own index. finish copies outcomes along
    // it.
    std::vector<std::size_t> same_as;  // an identical earlier pair's index, or its own
    // Pairs put off to a later round because their text or value already appears in the current
    // one.
    std::vector<std::size_t> later;    // pairs that share a key with one of this round
    // One deadline shared by every round and every retry of the association.
    steady_time deadline;
    // Transactions sent and not yet reported. The round moves on only when this reaches zero.
    int in_flight = 0;
};

// For example, with pairs ("a",1), ("b",2), ("a",1), ("a",3): index 2 repeats index 0, so same_as
// is 0 and it is not sent. Index 3 shares only the text, so it stays distinct. The result is
// distinct = [0, 1, 3].
void etcd_link::shared::associate(associate_request r) {
    auto op = std::make_shared<association>();
    op->tag = r.tag;
    op->asked = std::move(r.pairs);
    op->outcomes.resize(op->asked.size());
    op->deadline = deadline();
    // The same pair twice gets one decision; pairs that share only a string
    // or only a value go in later rounds, since a transaction may not put a
    // key twice and the earlier one asked should be decided first.
    std::unordered_map<std::string_view, std::size_t> first_of_text;
    std::vector<std::size_t> distinct;
    for (std::size_t i = 0; i < op->asked.size(); ++i) {
        // The string_views point into op->asked, which is never resized after this, so the views
        // stay valid.
        const auto [at, fresh] = first_of_text.try_emplace(op->asked[i].text, i);
        const bool same = !fresh && op->asked[at->second] == op->asked[i];
        op->same_as.push_back(same ? at->second : i);
        if (!same) distinct.push_back(i);
    }
    send_round(op, std::move(distinct));
}

// Greedy pass in request order. Continuing the example, 0 and 1 go now and 3 waits for the next
// round. now is empty only when indices is, such as an empty request, which finishes at once.
void etcd_link::shared::send_round(const std::shared_ptr<association>& op,
                                   std::vector<std::size_t> indices) {
    std::unordered_set<std::string_view> texts;
    std::unordered_set<std::int32_t> values;
    std::vector<std::size_t> now;
    op->later.clear();
    for (std::size_t i : indices) {
        const atom_pair& p = op->asked[i];
        if (texts.count(p.text) != 0 || values.count(p.value) != 0) {
            op->later.push_back(i);
            continue;
        }
        texts.insert(p.text);
        values.insert(p.value);
        now.push_back(i);
    }
    if (now.empty()) return finish(*op);
    // For example, 7 pairs at 3 per transaction are sent as chunks of 3, 3 and 1, all at the same
    // time.
    for (std::size_t start = 0; start < now.size(); start += pairs_per_txn()) {
        const auto end = std::min(now.size(), start + pairs_per_txn());
        send_chunk(op, std::vector<std::size_t>(now.begin() + static_cast<long>(start),
                                                now.begin() + static_cast<long>(end)));
    }
}

// If(neither key of any pair exists) Then(put both keys of every pair)
// Else(read both keys of every pair), all at one revision.
void etcd_link::shared::send_chunk(const std::shared_ptr<association>& op,
                                   std::vector<std::size_t> chunk) {
    pb::TxnRequest txn;
    for (std::size_t i : chunk) {
        const atom_pair& p = op->asked[i];
        // Each key holds the other side: the string key holds the value as text, and the value key
        // holds the string.
        const std::string keys[2] = {layout.string_key(p.text), layout.value_key(p.value)};
        const std::string contents[2] = {std::to_string(p.value), p.text};
        for (int k = 0; k < 2; ++k) {
            pb::Compare* c = txn.add_compare();
            c->set_key(keys[k]);
            // A create revision of 0 means the key does not exist, so the Then branch runs only
            // when all keys of the chunk are absent.
            c->set_target(pb::Compare::CREATE);
            c->set_result(pb::Compare::EQUAL);
            c->set_create_revision(0);
            pb::PutRequest* put = txn.add_success()->mutable_request_put();
            put->set_key(keys[k]);
            put->set_value(contents[k]);
            if (options.read_back_in_txn) {
                txn.add_failure()->mutable_request_range()->set_key(keys[k]);
            }
        }
    }
    // Counted before sending, so chunk_done never sees zero while this transaction is still to
    // report.
    ++op->in_flight;
    start_txn(
        core, std::move(txn), op->deadline,
        [this, op, chunk = std::move(chunk)](const failure& why, const pb::TxnResponse& response) {
            // The compare failed and the Else branch read nothing. The count is dropped here
            // because read_back raises it again for its own transaction.
            if (!why && !response.succeeded() && !options.read_back_in_txn) {
                --op->in_flight;
                return read_back(op, chunk);
            }
            // When the compare failed with reads in the Else branch, the response holds those
            // reads. A failed call is handled first in chunk_done regardless of from_reads.
            chunk_done(op, chunk, why, response, !response.succeeded());
        });
}

// A transaction without compares whose operations are the reads an Else
// branch would have made, in the same order, so that chunk_done finds each
// pair's keys at the same places.
void etcd_link::shared::read_back(const std::shared_ptr<association>& op,
                                  std::vector<std::size_t> chunk) {
    // When stopping, nothing is sent and the association posts no result.
    if (core.stopping) return;
    pb::TxnRequest txn;
    for (std::size_t i : chunk) {
        const atom_pair& p = op->asked[i];
        // String key, then value key, for each pair, so pair n's reads sit at positions 2n and
        // 2n+1.
        txn.add_success()->mutable_request_range()->set_key(layout.string_key(p.text));
        txn.add_success()->mutable_request_range()->set_key(layout.value_key(p.value));
    }
    ++op->in_flight;
    start_txn(
        core, std::move(txn), op->deadline,
        [this, op, chunk = std::move(chunk)](const failure& why, const pb::TxnResponse& response) {
            chunk_done(op, chunk, why, response, true);
        });
}

void etcd_link::shared::chunk_done(const std::shared_ptr<association>& op,
                                   const std::vector<std::size_t>& chunk, const failure& why,
                                   const pb::TxnResponse& response, bool from_reads) {
    --op->in_flight;
    // A stop ends the association silently, with no outcomes posted.
    if (core.stopping) return;
    using kind = pair_outcome::kind;
    std::vector<std::size_t> free_again;
    // A missing response or an empty range both mean the key is absent.
    const auto first_content = [&](int at) -> std::optional<std::string> {
        if (at >= response.responses_size()) return std::nullopt;
        const auto& kvs = response.responses(at).response_range().kvs();
        if (kvs.empty()) return std::nullopt;
        return kvs[0].value();
    };
    for (std::size_t n = 0; n < chunk.size(); ++n) {
        pair_outcome& out = op->outcomes[chunk[n]];
        const auto set = [&out](kind what, const atom_pair& in_force, const failure& reason) {
            out.what = what;
            out.in_force = in_force;
            out.why = reason;
        };
        // A failed transaction fails every pair of its chunk with the same reason. Later rounds
        // still go.
        if (why) {
            set(kind::failed, {}, why);
        } else if (!from_reads) {
            set(kind::accepted, op->asked[chunk[n]], {});
        } else {
            // For example, the third pair of a chunk (n = 2) reads its keys at positions 4 and 5.
            const int at = static_cast<int>(2 * n);
            const decision d =
                decide(op->asked[chunk[n]], holdings{first_content(at), first_content(at + 1)});
            switch (d.what) {
                case decision::kind::accepted:
                    set(kind::accepted, d.in_force, {});
                    break;
                case decision::kind::string_taken:
                    set(kind::string_taken, d.in_force, {});
                    break;
                case decision::kind::value_taken:
                    set(kind::value_taken, d.in_force, {});
                    break;
                case decision::kind::inconsistent:
                    set(kind::failed, {},
                        {failure_kind::inconsistent, layout.string_key(op->asked[chunk[n]].text)});
                    break;
                case decision::kind::free:
                    // Another pair of the transaction failed its compare:
                    // this one goes again.
                    free_again.push_back(chunk[n]);
                    break;
            }
        }
    }
    // Sent before the check below, so the raised in_flight holds the round open until these pairs
    // are decided.
    if (!free_again.empty()) send_chunk(op, std::move(free_again));
    if (op->in_flight > 0) return;
    // send_round takes the list by value and clears later before filling it for the next round.
    if (!op->later.empty()) return send_round(op, std::move(op->later));
    finish(*op);
}

// Duplicates receive their first copy's outcome, and the whole association is posted once.
void etcd_link::shared::finish(association& op) {
    for (std::size_t i = 0; i < op.asked.size(); ++i) {
        if (op.same_as[i] != i) op.outcomes[i] = op.outcomes[op.same_as[i]];
    }
    post(association_result{op.tag, std::move(op.asked), std::move(op.outcomes)});
}

// ---- Lookups ----

void etcd_link::shared::look_up(look_up_request r) {
    // Shared by all transactions of one lookup. The last one to report posts the result.
    struct lookup {
        lookup_result result;
        int in_flight = 0;
    };
    auto op = std::make_shared<lookup>();
    op->result.tag = r.tag;
    op->result.asked = std::move(r.keys);
    op->result.answers.resize(op->result.asked.size());
    // With no keys, the result is posted at once, with no answers and no failure.
    if (op->result.asked.empty()) return post(std::move(op->result));
    const steady_time until = deadline();
    // One read per key, so each transaction holds up to max_txn_ops keys. For example, 250 keys at
    // 100 take 3 transactions.
    const auto per_txn = static_cast<std::size_t>(std::max(1, options.max_txn_ops));
    for (std::size_t start = 0; start < op->result.asked.size(); start += per_txn) {
        const std::size_t end = std::min(op->result.asked.size(), start + per_txn);
        // A transaction of reads only: linearizable, one revision for all.
        pb::TxnRequest txn;
        for (std::size_t i = start; i < end; ++i) {
            const lookup_key& k = op->result.asked[i];
            txn.add_success()->mutable_request_range()->set_key(
                k.by_value ? layout.value_key(k.value) : layout.string_key(k.text));
        }
        ++op->in_flight;
        start_txn(core, std::move(txn), until,
                  [this, op, start, end](const failure& why, const pb::TxnResponse& response) {
                      --op->in_flight;
                      if (core.stopping) return;
                      // Only the first failure is kept, and that transaction's answers are left
                      // unset.
                      if (why && !op->result.why) op->result.why = why;
                      for (std::size_t i = start; i < end && !why; ++i) {
                          const int at = static_cast<int>(i - start);
                          const lookup_key& k = op->result.asked[i];
                          lookup_answer& a = op->result.answers[i];
                          const pb::RangeResponse* range =
                              at < response.responses_size()
                                  ? &response.responses(at).response_range()
                                  : nullptr;
                          if (range == nullptr || range->kvs().empty()) {
                              a.what = lookup_answer::kind::absent;
                          } else if (k.by_value) {
                              // A value key holds the string, so the pair is (content, asked
                              // value).
                              a = {lookup_answer::kind::found, {range->kvs(0).value(), k.value}};
                          } else if (const auto v = parse_value(range->kvs(0).value())) {
                              a = {lookup_answer::kind::found, {k.text, *v}};
                          } else {
                              a.what = lookup_answer::kind::inconsistent;
                          }
                      }
                      if (op->in_flight > 0) return;
                      // Any failure clears every answer, so the caller gets either all the answers
                      // or none, together with why.
                      if (op->result.why) op->result.answers.clear();
                      post(std::move(op->result));
                  });
    }
}

// ---- The table: a load in pages, then a watch ----

void etcd_link::shared::end_following() {
    // Callbacks capture the generation they started under and go silent once it differs from this
    // one.
    ++generation;
    if (watch != nullptr) watch->cancel();
    watch = nullptr;
}

void etcd_link::shared::load(std::uint64_t tag) {
    end_following();
    // Revision 0 makes the first page read at etcd's latest revision.
    load_page(tag, generation, layout.strings_begin(), 0);
}

void etcd_link::shared::load_page(std::uint64_t tag, std::uint64_t gen, std::string from,
                                  std::int64_t revision) {
    pb::RangeRequest range;
    range.set_key(std::move(from));
    range.set_range_end(layout.strings_end());
    range.set_limit(options.page_size);
    // Pages after the first are pinned to the first page's header revision, so the whole table is
    // one snapshot.
    range.set_revision(revision);
    start_range(core, std::move(range), deadline(),
                [this, tag, gen, revision](const failure& why, const pb::RangeResponse& response) {
                    if (core.stopping) return;
                    table_page page;
                    page.tag = tag;
                    // A load that was superseded still posts a final page marked stopped, so its
                    // tag gets an ending.
                    if (gen != generation) {
                        page.why = {failure_kind::stopped, "a later load or watch began"};
                        page.last = true;
                        return post(std::move(page));
                    }
                    page.why = why;
                    page.revision = revision != 0 ? revision : response.header().revision();
                    // On failure, no more, or an empty page, this is the last page.
                    page.last = why || !response.more() || response.kvs().empty();
                    for (const auto& kv : response.kvs()) {
                        if (auto p = layout.pair_of_string_key(kv.key(), kv.value())) {
                            page.pairs.push_back(std::move(*p));
                        } else {
                            ++page.bad_keys;
                        }
                    }
                    const std::int64_t at = page.revision;
                    const bool last = page.last;
                    std::string next = last ? std::string() : response.kvs().rbegin()->key();
                    post(std::move(page));
                    if (why) return;
                    if (!last) {
                        // The smallest key greater than the last one. For example, "k" becomes
                        // "k\0".
                        next.push_back('\0');  // the first key after the page's last
                        return load_page(tag, gen, std::move(next), at);
                    }
                    // The watch starts just after the snapshot's revision, so it neither misses
                    // nor repeats any put.
                    follow(tag, gen, at + 1);
                });
}

void etcd_link::shared::follow(std::uint64_t tag, std::uint64_t gen, std::int64_t revision) {
    if (core.stopping || gen != generation) return;
    pb::WatchRequest create;
    pb::WatchCreateRequest* c = create.mutable_create_request();
    c->set_key(layout.strings_begin());
    c->set_range_end(layout.strings_end());
    c->set_start_revision(revision);
    // Delete events are filtered out, so only puts arrive.
    c->add_filters(pb::WatchCreateRequest::NODELETE);
    // Where to go on from: after the last event delivered.
    auto next = std::make_shared<std::int64_t>(revision);
    auto compacted = std::make_shared<bool>(false);
    // Captured now, so move_on is told the endpoint this stream used even if current has moved
    // since.
    const std::size_t endpoint = core.current();
    watch = watch_stream::start(
        core, std::move(create), deadline(), options.timeout,
        [this, tag, gen, next, compacted](const pb::WatchResponse& response) {
            if (core.stopping || gen != generation) return;
            // A compacted start cannot be recovered. The end callback sees compacted, posts
            // nothing more and does not restart.
            if (response.compact_revision() != 0) {
                *compacted = true;
                watched_pairs w;
                w.tag = tag;
                w.why = {failure_kind::compacted, "revision " + std::to_string(*next) +
                                                      " compacted; etcd keeps from " +
                                                      std::to_string(response.compact_revision())};
                post(std::move(w));
                if (watch != nullptr) watch->cancel();
                return;
            }
            if (response.canceled()) {
                // Such as a member that lost its leader: the stream ends and
                // begins again elsewhere.
                if (watch != nullptr) watch->cancel();
                return;
            }
            // The creation reply and progress answers carry no events and post nothing.
            if (response.events().empty()) return;
            watched_pairs w;
            w.tag = tag;
            w.revision = response.header().revision();
            for (const auto& event : response.events()) {
                if (event.type() != mvccpb::Event::PUT) continue;
                *next = std::max(*next, event.kv().mod_revision() + 1);
                if (auto p = layout.pair_of_string_key(event.kv().key(), event.kv().value())) {
                    w.pairs.push_back(std::move(*p));
                } else {
                    ++w.bad_keys;
                }
            }
            post(std::move(w));
        },
        [this, tag, gen, next, compacted, endpoint](const grpc::Status& status) {
            if (core.stopping || gen != generation) return;
            watch = nullptr;
            if (*compacted) return;
            watched_pairs w;
            w.tag = tag;
            w.why = failure_of(status);
            // A stream that ended with an OK status still counts as unavailable.
            if (!w.why) w.why = {failure_kind::unavailable, "the watch ended"};
            post(std::move(w));
            core.move_on(endpoint);
            const std::int64_t from = *next;
            // The watch restarts on the next endpoint after the pause, in the same generation,
            // unless a newer load or watch has begun since.
            start_timer(core, steady_clock::now() + watch_pause,
                        [this, tag, gen, from] { follow(tag, gen, from); });
        });
}

// ---- The loop's side ----

etcd_link::etcd_link(std::unique_ptr<shared> s) : shared_(std::move(s)) {}

std::unique_ptr<etcd_link> etcd_link::start(const link_options& options, std::string& error) {
    if (options.endpoints.empty()) {
        error = "no etcd endpoint";
        return nullptr;
    }
    auto s = std::make_unique<shared>(options);
    if (!s->core.open(options.endpoints, options.tls, error)) return nullptr;
    // Non-blocking, so take_results returns at once when the counter is already zero.
    s->event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->event_fd < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    try {
        // The thread holds a raw pointer. The destructor joins the thread before shared_ is
        // destroyed.
        s->thread = std::thread([raw = s.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        ::close(s->event_fd);
        error = std::string("the etcd link's thread: ") + e.what();
        return nullptr;
    }
    return std::unique_ptr<etcd_link>(new etcd_link(std::move(s)));
}

// The stop cancels everything under way. join returns once run sees live empty and the queue
// drains, and only then is the fd closed.
etcd_link::~etcd_link() {
    shared_->submit(stop_request{});
    shared_->thread.join();
    ::close(shared_->event_fd);
}

int etcd_link::wake_fd() const { return shared_->event_fd; }

void etcd_link::associate(std::uint64_t tag, std::vector<atom_pair> pairs) {
    shared_->submit(associate_request{tag, std::move(pairs)});
}

void etcd_link::look_up(std::uint64_t tag, std::vector<lookup_key> keys) {
    shared_->submit(look_up_request{tag, std::move(keys)});
}

void etcd_link::load_table(std::uint64_t tag) { shared_->submit(load_request{tag}); }

void etcd_link::watch_from(std::uint64_t tag, std::int64_t revision) {
    shared_->submit(watch_request{tag, revision});
}

// The read resets the counter before the swap. A result posted between the two is taken now and
// leaves a later wake that finds nothing.
std::vector<link_result> etcd_link::take_results() {
    std::uint64_t count = 0;
    // Nothing to read (EAGAIN) is fine: results may have been taken already.
    while (::read(shared_->event_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::vector<link_result> taken;
    std::lock_guard<std::mutex> hold(shared_->results_lock);
    taken.swap(shared_->results);
    return taken;
}

}  // namespace fleet
