// SPDX-License-Identifier: Apache-2.0
#include "client/reply_rules.h"

#include <limits>

#include "client/atom_client.h"
#include "client/request_text.h"
#include "client/text_escaping.h"

namespace atom::detail {

namespace {

atom_answer answer(atom_status status, std::int32_t value = 0, std::string text = {},
                   bool truncated = false) {
    return atom_answer{status, value, std::move(text), {}, truncated};
}

atom_answer with_error(atom_status status, std::string error) {
    atom_answer a = answer(status);
    a.error = std::move(error);
    return a;
}

atom_answer unreadable(std::string_view reply, std::string_view expected) {
    return with_error(atom_status::bad_reply, "expected " + std::string(expected) +
                                                  " from the server, got \"" +
                                                  escape_printable(reply) + "\"");
}

// Whether a string the server returned (at most its first 99 bytes) is text.
bool same_string(std::string_view returned, std::string_view text) {
    if (text.size() <= max_reply_string) return returned == text;
    return returned == text.substr(0, max_reply_string);
}

// A string the server returned may be the first 99 bytes of a longer one.
bool may_be_cut(std::string_view returned) { return returned.size() == max_reply_string; }

// Why a string read back as "N-1" cannot be called -1's or absent.
std::string minus_one_doubt() {
    return "the server answers -1 for it, and -1's string begins with the same " +
           std::to_string(max_reply_string) +
           " bytes, all that its replies carry: whether this string is -1's or absent "
           "cannot be told by looking it up";
}

// Over a connection every refusal is answered, in order: an association with
// no refusal before the lookup that follows it, and a lookup that finds the
// string absent, was allowed and not stored.
atom_answer not_stored_on_connection() {
    return with_error(atom_status::not_stored,
                      "no refusal came, and a lookup right after the association finds the "
                      "string absent: the server could not store the pair (its standard error "
                      "says why)");
}

// A refusal names the value it is about: the requested value when another
// string holds it, the string's own value otherwise. Its string may be cut
// short by the server; the requested string is whole.
atom_answer refused_by(const question& q, const refusal_reply& refusal) {
    if (refusal.pair.value == q.value) {
        return answer(atom_status::refused, q.value, refusal.pair.text, !refusal.whole);
    }
    return answer(atom_status::refused, refusal.pair.value, q.text);
}

// Concluded from lookups: over datagrams the refusal's own reply may come yet.
atom_answer refused_from_lookups(question& q, std::int32_t value, std::string text, bool truncated,
                                 const reply_context& context) {
    q.late_refusal_possible = !context.ordered;
    return answer(atom_status::refused, value, std::move(text), truncated);
}

// ---- intern: candidates tried in the same order by every client ----

std::optional<atom_answer> try_candidate(question& q, unsigned k, const reply_context& context) {
    if (k >= max_intern_candidates) {
        return with_error(
            atom_status::refused,
            "no free value among " + std::to_string(max_intern_candidates) + " candidates");
    }
    q.candidate = k;
    q.value = intern_candidate(q.text, k);
    q.refusal.reset();
    q.at = step::associate;
    // Every client tries the candidates in the same order, so one that does
    // not fit ends the search instead of being skipped.
    if (!why_not_associable(q.value, q.text, context.request_limit).empty()) {
        const std::string over =
            context.ordered ? std::string("TCP") : std::string("UDP (TCP takes longer strings)");
        const std::string size = std::to_string(q.text.size()) + " bytes";
        const std::string why =
            q.minus_one_in_doubt ? minus_one_doubt() + "; at " + size +
                                       " it is too long for the association that would tell, over "
                                 : "the string is not stored, and at " + size +
                                       " it is too long to be given a value over ";
        return with_error(atom_status::bad_request, why + over);
    }
    return std::nullopt;
}

// What a lookup's answer means for the question that asked it: for intern,
// a string not found is given a value, and one that may be -1's is settled
// by the association of a candidate: the server refuses it naming -1 when
// the string is -1's (a refusal names the string's own pair first), and
// otherwise binds the string to the candidate, which the lookup after it
// confirms.
std::optional<atom_answer> after_lookup(question& q, atom_answer a, const reply_context& context) {
    if (q.what != goal::intern) return a;
    if (a.status == atom_status::ambiguous) {
        q.minus_one_in_doubt = true;
        return try_candidate(q, 0, context);
    }
    if (a.status != atom_status::not_found) return a;
    return try_candidate(q, 0, context);
}

// What an association's answer means for the question that made it: for
// intern, the string's value whether ours now or its own already, or the next
// candidate when this one belongs to another string.
std::optional<atom_answer> after_association(question& q, atom_answer a,
                                             const reply_context& context) {
    if (q.what != goal::intern) return a;
    if (a.status == atom_status::accepted) return answer(atom_status::found, q.value, q.text);
    if (a.status != atom_status::refused) return a;
    if (a.value != q.value) return answer(atom_status::found, a.value, q.text);
    return try_candidate(q, q.candidate + 1, context);
}

// ---- one function per step: the deciding reply read ----

std::optional<atom_answer> on_string_lookup(question& q, std::string_view reply) {
    const std::optional<std::int32_t> value = read_value_reply(reply);
    if (!value) return unreadable(reply, "N and a value");
    if (*value != -1) return answer(atom_status::found, *value, q.text);
    // The empty string bound to -1 cannot be told from an unknown one.
    if (q.text.empty()) return answer(atom_status::not_found);
    q.at = step::holder_of_minus_one;
    return std::nullopt;
}

atom_answer on_holder_of_minus_one(const question& q, std::string_view reply) {
    const std::optional<std::string> holder = read_string_reply(reply);
    if (!holder) return unreadable(reply, "S and a string");
    if (q.text.empty() || !same_string(*holder, q.text)) return answer(atom_status::not_found);
    // The same 99 bytes, all a reply carries: -1's string may be this one or
    // a longer one that begins alike, and the string asked may be absent.
    if (may_be_cut(*holder)) return with_error(atom_status::ambiguous, minus_one_doubt());
    return answer(atom_status::found, -1, q.text);
}

std::optional<atom_answer> on_value_lookup(question& q, std::string_view reply,
                                           const reply_context& context) {
    std::optional<std::string> text = read_string_reply(reply);
    if (!text) return unreadable(reply, "S and a string");
    if (may_be_cut(*text)) {
        // The whole string or its start: its lookup says which, where it
        // fits in a request.
        if (1 + text->size() > context.request_limit) {
            return answer(atom_status::found, q.value, std::move(*text), true);
        }
        q.text = std::move(*text);
        q.at = step::whole_string;
        return std::nullopt;
    }
    if (!text->empty()) return answer(atom_status::found, q.value, std::move(*text));
    if (q.value == -1) return answer(atom_status::not_found);
    q.at = step::value_of_empty_string;
    return std::nullopt;
}

atom_answer on_value_of_empty_string(const question& q, std::string_view reply) {
    const std::optional<std::int32_t> value = read_value_reply(reply);
    if (!value) return unreadable(reply, "N and a value");
    if (*value == q.value) return answer(atom_status::found, q.value, "");
    return answer(atom_status::not_found);
}

atom_answer on_whole_string(const question& q, std::string_view reply) {
    const std::optional<std::int32_t> value = read_value_reply(reply);
    if (!value) return unreadable(reply, "N and a value");
    // -1 cannot tell its own 99-byte string from an unknown start.
    return answer(atom_status::found, q.value, q.text, *value != q.value || q.value == -1);
}

std::optional<atom_answer> on_association(question& q, std::string_view reply,
                                          const reply_context& context) {
    const std::optional<std::int32_t> bound = read_value_reply(reply);
    if (!bound) return unreadable(reply, "N and a value");
    if (q.refusal) return refused_by(q, *q.refusal);
    if (*bound == q.value && q.value != -1) return answer(atom_status::accepted, q.value, q.text);
    // The string has another value: refused, although the refusal itself was
    // lost (datagrams) or the pair was made by another client meanwhile.
    if (*bound != -1) return refused_from_lookups(q, *bound, q.text, false, context);
    // "N-1": the string is unknown or bound to -1.
    if (q.value == -1) {
        q.at = step::holder_after_association;
        return std::nullopt;
    }
    if (context.ordered) return not_stored_on_connection();
    // Datagrams: the association may have been lost, or refused with the
    // refusal lost or on its way. The table says which: who holds the value.
    q.at = step::holder_of_value;
    return std::nullopt;
}

std::optional<atom_answer> on_holder_of_value(question& q, std::string_view reply,
                                              const reply_context& context) {
    const std::optional<std::string> held = read_string_reply(reply);
    if (!held) return unreadable(reply, "S and a string");
    if (q.refusal) return refused_by(q, *q.refusal);
    // "S" alone: the value is free (had the empty string held it, the lookup
    // of the empty string would have shown it). Who holds -1 says the rest.
    if (held->empty()) {
        q.at = step::holder_after_association;
        return std::nullopt;
    }
    if (*held == q.text) {
        q.late_refusal_possible = !context.ordered;
        return answer(atom_status::accepted, q.value, q.text);
    }
    return refused_from_lookups(q, q.value, *held, may_be_cut(*held), context);
}

atom_answer on_holder_after_association(question& q, std::string_view reply,
                                        const reply_context& context) {
    const std::optional<std::string> holder = read_string_reply(reply);
    if (!holder) return unreadable(reply, "S and a string");
    if (q.refusal) return refused_by(q, *q.refusal);
    if (!q.text.empty() && same_string(*holder, q.text)) {
        if (q.value == -1) return answer(atom_status::accepted, q.value, q.text);
        return refused_from_lookups(q, -1, q.text, false, context);
    }
    if (q.value == -1 && !holder->empty()) {
        return refused_from_lookups(q, -1, *holder, may_be_cut(*holder), context);
    }
    // Neither the string nor the value is held, and no refusal came. Over
    // datagrams the association itself may have been lost: the caller tries
    // again, and says so if it comes to this every time.
    return not_stored_on_connection();
}

}  // namespace

namespace {

question make_question(goal what, step at, std::int32_t value, std::string_view text) {
    question q;
    q.what = what;
    q.at = at;
    q.value = value;
    q.text = text;
    return q;
}

}  // namespace

question ping_question() { return make_question(goal::ping, step::ping, 0, {}); }

question string_question(std::string_view text) {
    return make_question(goal::string_to_atom, step::look_up_string, 0, text);
}

question value_question(std::int32_t value) {
    return make_question(goal::atom_to_string, step::look_up_value, value, {});
}

question association_question(std::int32_t value, std::string_view text) {
    return make_question(goal::associate, step::associate, value, text);
}

question intern_question(std::string_view text) {
    return make_question(goal::intern, step::look_up_string, 0, text);
}

std::string why_not_associable(std::int32_t value, std::string_view text, std::size_t limit) {
    std::string request;
    write_association(request, value, text);
    if (std::string why = why_unsendable(text, request, limit); !why.empty()) return why;
    if (value == -1 && text.empty()) {
        return "the empty string bound to -1 reads back as unknown from both sides, so whether "
               "the server stored it could never be confirmed";
    }
    return {};
}

std::optional<atom_answer> begin(question& q, const reply_context& context) {
    q.refusal.reset();
    q.late_refusal_possible = false;
    q.minus_one_in_doubt = false;
    switch (q.what) {
        case goal::ping:
            q.at = step::ping;
            return std::nullopt;
        case goal::atom_to_string:
            q.at = step::look_up_value;
            q.text.clear();
            return std::nullopt;
        case goal::associate:
            q.at = step::associate;
            if (std::string why = why_not_associable(q.value, q.text, context.request_limit);
                !why.empty()) {
                return with_error(atom_status::bad_request, std::move(why));
            }
            return std::nullopt;
        case goal::string_to_atom:
        case goal::intern:
            break;
    }
    std::string lookup;
    write_string_lookup(lookup, q.text);
    if (std::string why = why_unsendable(q.text, lookup, context.request_limit); !why.empty()) {
        return with_error(atom_status::bad_request, std::move(why));
    }
    q.at = step::look_up_string;
    if (q.what == goal::string_to_atom) return std::nullopt;
    // A string too long for an association with some candidate may be stored
    // already (by a client over TCP): a lookup finds it first.
    if (!why_not_associable(std::numeric_limits<std::int32_t>::max(), q.text, context.request_limit)
             .empty()) {
        return std::nullopt;
    }
    return try_candidate(q, 0, context);
}

void restart(question& q) {
    q.refusal.reset();
    q.late_refusal_possible = false;
    switch (q.at) {
        case step::ping:
        case step::look_up_string:
        case step::associate:
            return;
        case step::holder_of_minus_one:
            q.at = step::look_up_string;
            return;
        case step::look_up_value:
        case step::value_of_empty_string:
        case step::whole_string:
            q.at = step::look_up_value;
            q.text.clear();
            return;
        case step::holder_of_value:
        case step::holder_after_association:
            q.at = step::associate;
            return;
    }
}

void requests_of(const question& q, step_requests& out) {
    out.count = 1;
    switch (q.at) {
        case step::ping:
            // Not assign(): g++ 12 warns falsely on it here (its bug 105329).
            out.texts[0].clear();
            out.texts[0].append(ping_request);
            return;
        case step::look_up_string:
        case step::whole_string:
            write_string_lookup(out.texts[0], q.text);
            return;
        case step::value_of_empty_string:
            write_string_lookup(out.texts[0], "");
            return;
        case step::holder_of_minus_one:
        case step::holder_after_association:
            write_value_lookup(out.texts[0], -1);
            return;
        case step::look_up_value:
        case step::holder_of_value:
            write_value_lookup(out.texts[0], q.value);
            return;
        case step::associate:
            write_association(out.texts[0], q.value, q.text);
            write_string_lookup(out.texts[1], q.text);
            out.count = 2;
            return;
    }
}

char deciding_letter(const question& q) {
    switch (q.at) {
        case step::ping:
            return 'R';
        case step::look_up_string:
        case step::value_of_empty_string:
        case step::whole_string:
        case step::associate:
            return 'N';
        case step::holder_of_minus_one:
        case step::look_up_value:
        case step::holder_of_value:
        case step::holder_after_association:
            return 'S';
    }
    return 'R';
}

bool is_refusal_for(const question& q, std::string_view reply) {
    const bool association = q.at == step::associate || q.at == step::holder_of_value ||
                             q.at == step::holder_after_association;
    return association && !q.refusal && !reply.empty() && reply[0] == 'E';
}

bool keep_refusal(question& q, std::string_view reply) {
    std::optional<pair_in_force> pair = read_refusal_reply(reply);
    if (!pair) return false;
    q.refusal = refusal_reply{std::move(*pair), reply.size() < max_formatted_reply};
    return true;
}

bool asks_holder_of_minus_one(const question& q) {
    return q.at == step::holder_of_minus_one || q.at == step::holder_after_association;
}

std::optional<atom_answer> read_reply(question& q, std::string_view reply,
                                      const reply_context& context) {
    switch (q.at) {
        case step::ping:
            if (!is_alive_reply(reply)) return unreadable(reply, "R");
            return answer(atom_status::alive);
        case step::look_up_string: {
            std::optional<atom_answer> a = on_string_lookup(q, reply);
            if (!a) return std::nullopt;
            return after_lookup(q, std::move(*a), context);
        }
        case step::holder_of_minus_one:
            return after_lookup(q, on_holder_of_minus_one(q, reply), context);
        case step::look_up_value:
            return on_value_lookup(q, reply, context);
        case step::value_of_empty_string:
            return on_value_of_empty_string(q, reply);
        case step::whole_string:
            return on_whole_string(q, reply);
        case step::associate: {
            std::optional<atom_answer> a = on_association(q, reply, context);
            if (!a) return std::nullopt;
            return after_association(q, std::move(*a), context);
        }
        case step::holder_of_value: {
            std::optional<atom_answer> a = on_holder_of_value(q, reply, context);
            if (!a) return std::nullopt;
            return after_association(q, std::move(*a), context);
        }
        case step::holder_after_association:
            return after_association(q, on_holder_after_association(q, reply, context), context);
    }
    return unreadable(reply, "a reply");
}

std::string not_stored_after_datagrams(int attempts) {
    const std::string n = std::to_string(attempts);
    return "after each of " + n +
           " association requests the server answered the lookups but held neither the "
           "string nor the value, and sent no refusal: it could not store the pair (its "
           "standard error says why), unless all " +
           n + " requests were lost on the way";
}

}  // namespace atom::detail
