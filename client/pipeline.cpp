// SPDX-License-Identifier: Apache-2.0
#include "client/pipeline.h"

#include <poll.h>

#include <deque>
#include <optional>
#include <utility>

#include "atoms/protocol.h"
#include "client/atom_client.h"
#include "client/server_nodes.h"
#include "client/socket_helpers.h"
#include "client/tcp_connection.h"
#include "client/text_escaping.h"

namespace atom::detail {

namespace {

class driver {
public:
    driver(const client_options& options, line_source& in, pipeline_job& job)
        : options_(options),
          in_(in),
          job_(job),
          nodes_(options.host),
          connection_(nodes_.current(), options.tcp_port),
          reopenings_left_(nodes_.count()) {}

    pipeline_result run(bool take_back_after_stop) {
        if (!run_until_done() && take_back_after_stop && !stopped_by_job_) {
            for (const pipeline_item& item : items_) {
                if (item.settled) job_.take_back(item);
            }
        }
        return std::move(result_);
    }

private:
    const client_options& options_;
    line_source& in_;
    pipeline_job& job_;
    server_nodes nodes_;
    tcp_connection connection_;
    // New connections that may still be opened after a failure before
    // replies come again; as many as there are nodes.
    std::size_t reopenings_left_;
    const reply_context context_{true, max_frame_body};
    std::deque<pipeline_item> items_;  // read and not yet taken back
    std::size_t first_number_ = 1;     // the number of items_.front()
    std::deque<std::size_t> awaited_;  // items whose replies are awaited, in request order
    std::string unsent_;
    std::size_t unsent_start_ = 0;  // what of unsent_ the socket has taken
    step_requests requests_;
    // Once -1 is bound its string never changes: when known, "N-1" is not
    // asked again. Only while the connection lasts: a server met again may be
    // another one (restarted without a journal), as for the library's cache.
    std::optional<std::string> holder_of_minus_one_;
    bool input_done_ = false;
    std::string input_error_;
    bool stopped_by_job_ = false;
    pipeline_result result_;

    bool stop(atom_status status, std::string error) {
        result_.finished = false;
        result_.status = status;
        result_.error = std::move(error);
        return false;
    }

    pipeline_item& item(std::size_t number) { return items_[number - first_number_]; }

    bool window_has_room() const { return items_.size() < pipeline_window_lines; }
    // The window is refilled only once half of it is free: requests then go
    // out many to a write instead of one for each reply read.
    bool refill_due() const { return items_.size() <= pipeline_window_lines / 2; }
    bool wants_input() const { return !input_done_ && refill_due(); }

    void settle(pipeline_item& it, atom_answer answer) {
        it.answer = std::move(answer);
        it.settled = true;
    }

    // Queues the requests of the item's current step; a step whose reply is
    // known already is read at once.
    void send(pipeline_item& it) {
        while (holder_of_minus_one_ && asks_holder_of_minus_one(it.q)) {
            std::optional<atom_answer> a = read_reply(it.q, "S" + *holder_of_minus_one_, context_);
            if (a) return settle(it, std::move(*a));
        }
        requests_of(it.q, requests_);
        for (std::size_t i = 0; i < requests_.count; ++i) append_frame(unsent_, requests_.texts[i]);
        awaited_.push_back(it.number);
    }

    // Reads the lines there are now while the window has room.
    void read_lines() {
        if (!wants_input()) return;
        std::string_view line;
        while (!input_done_ && window_has_room()) {
            const line_source::state got = in_.next(line);
            if (got == line_source::state::waiting) break;
            if (got == line_source::state::end || got == line_source::state::failed) {
                input_done_ = true;
                // What was read is settled first.
                if (got == line_source::state::failed) input_error_ = in_.error();
                break;
            }
            items_.emplace_back();
            pipeline_item& it = items_.back();
            it.number = first_number_ + items_.size() - 1;
            job_.start(it, line, got == line_source::state::too_long);
            if (it.settled) continue;
            if (std::optional<atom_answer> refused = begin(it.q, context_)) {
                settle(it, std::move(*refused));
                continue;
            }
            send(it);
        }
    }

    // Takes back the settled items at the front, in order.
    bool take_back() {
        while (!items_.empty() && items_.front().settled) {
            if (!job_.take_back(items_.front())) {
                stopped_by_job_ = true;
                return stop(atom_status::bad_request, "stopped by the caller");
            }
            items_.pop_front();
            ++first_number_;
        }
        return true;
    }

    // Uses every whole reply read; false when one makes no sense.
    bool use_replies(bool& used) {
        std::string_view reply;
        while (connection_.take_frame(reply)) {
            if (awaited_.empty()) {
                return stop(atom_status::bad_reply, "a reply came that no request asked for: \"" +
                                                        escape_printable(reply) + "\"");
            }
            used = true;
            pipeline_item& it = item(awaited_.front());
            if (is_refusal_for(it.q, reply) && keep_refusal(it.q, reply)) continue;
            awaited_.pop_front();
            if (asks_holder_of_minus_one(it.q) && reply.size() > 1 && reply[0] == 'S') {
                holder_of_minus_one_ = std::string(reply.substr(1));
            }
            std::optional<atom_answer> answer = read_reply(it.q, reply, context_);
            if (!answer) {
                send(it);
                continue;
            }
            if (answer->status == atom_status::bad_reply) {
                return stop(atom_status::bad_reply, std::move(answer->error));
            }
            settle(it, std::move(*answer));
        }
        return true;
    }

    // After a new connection: what the old one was asked and did not answer
    // is asked again from the start of each question's step.
    void send_again() {
        holder_of_minus_one_.reset();
        unsent_.clear();
        unsent_start_ = 0;
        std::deque<std::size_t> unanswered;
        unanswered.swap(awaited_);
        for (const std::size_t number : unanswered) {
            pipeline_item& it = item(number);
            restart(it.q);
            send(it);
        }
    }

    // Connects to the node in use, or else to the next that can be reached,
    // each tried once with the time-out.
    bool open() {
        node_failures failures;
        for (std::size_t tried = 1;; ++tried) {
            const transport_result opened =
                connection_.open(client_clock::now() + options_.timeout);
            if (opened == transport_result::ok) return true;
            failures.add(nodes_, connection_.error());
            if (tried >= nodes_.count() || !moves_to_next_node(opened)) {
                return stop(opened == transport_result::timed_out ? atom_status::timed_out
                                                                  : atom_status::unreachable,
                            failures.text());
            }
            move_to_next_node();
        }
    }

    void move_to_next_node() {
        nodes_.move_to_next();
        connection_.move_to(nodes_.current());
    }

    // After the connection was lost, or its node stopped answering: a new
    // connection, on the next node when there are several, and what was
    // unanswered asked again there. The same pair sent again is accepted
    // again, and its lookup confirms it, so nothing is counted that the
    // node now in use does not show. False when no node could be reached.
    bool reopen() {
        --reopenings_left_;
        if (nodes_.count() > 1) {
            move_to_next_node();
        } else {
            connection_.close();
        }
        if (!open()) return false;
        send_again();
        return true;
    }

    // Writes what the socket takes of the requests not yet sent.
    transport_result write_unsent(bool& wrote) {
        std::size_t written = 0;
        const transport_result result =
            connection_.write_some(std::string_view(unsent_).substr(unsent_start_), written);
        unsent_start_ += written;
        wrote = written > 0;
        if (unsent_start_ == unsent_.size()) {
            unsent_.clear();
            unsent_start_ = 0;
        }
        return result;
    }

    // True when every line was settled and taken back.
    bool run_until_done() {
        if (!open()) return false;
        deadline quiet_until = client_clock::now() + options_.timeout;
        for (;;) {
            const bool was_awaiting = !awaited_.empty();
            read_lines();
            if (!take_back()) return false;
            if (input_done_ && items_.empty()) {
                if (!input_error_.empty()) return stop(atom_status::bad_request, input_error_);
                return true;
            }
            const bool awaiting = !awaited_.empty();
            if (awaiting && !was_awaiting) quiet_until = client_clock::now() + options_.timeout;
            const short events = unsent_.empty() ? POLLIN : POLLIN | POLLOUT;
            bool input_ready = false;
            const int ready =
                wait_for_socket_or_input(connection_.fd(), events, wants_input() ? in_.fd() : -1,
                                         input_ready, awaiting ? &quiet_until : nullptr);
            if (ready < 0) return stop(atom_status::unreachable, system_error_text("poll"));
            if (ready == 0 && !input_ready) {
                if (!reopens_after(transport_result::timed_out, reopenings_left_, nodes_.count())) {
                    return stop(atom_status::timed_out, "no reply within the time-out");
                }
                if (!reopen()) return false;
                quiet_until = client_clock::now() + options_.timeout;
                continue;
            }
            transport_result result = transport_result::ok;
            if (ready & POLLOUT) {
                bool wrote = false;
                result = write_unsent(wrote);
                if (wrote) quiet_until = client_clock::now() + options_.timeout;
            }
            if (result == transport_result::ok && (ready & POLLIN)) {
                result = connection_.read_available();
            }
            // Replies read before a failure are answers all the same.
            bool used = false;
            if (!use_replies(used) || !take_back()) return false;
            if (used) {
                quiet_until = client_clock::now() + options_.timeout;
                // The connection works: a later failure may be reopened.
                reopenings_left_ = nodes_.count();
                job_.replies_used();
            }
            if (result != transport_result::ok &&
                reopens_after(result, reopenings_left_, nodes_.count())) {
                if (!reopen()) return false;
                quiet_until = client_clock::now() + options_.timeout;
                continue;
            }
            if (result != transport_result::ok) {
                return stop(result == transport_result::timed_out ? atom_status::timed_out
                                                                  : atom_status::unreachable,
                            connection_.error());
            }
        }
    }
};

}  // namespace

pipeline_result run_pipeline(const client_options& options, line_source& in, pipeline_job& job,
                             bool take_back_after_stop) {
    return driver(options, in, job).run(take_back_after_stop);
}

}  // namespace atom::detail
