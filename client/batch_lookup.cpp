// SPDX-License-Identifier: Apache-2.0
// lookup_batch: one key a line over one TCP connection, pipelined by the
// driver of pipeline.h, each key a question answered as the single call
// would answer it and handed over in input order.
#include "client/atom_client.h"
#include "client/line_source.h"
#include "client/pipeline.h"
#include "client/reply_rules.h"
#include "client/request_text.h"
#include "client/text_escaping.h"

namespace atom::detail {

namespace {

// Turns each input line into one question and tallies the answers; start fills an item before it
// is sent, and take_back receives it once answered, adding to summary_ and passing the key's line
// and answer to the caller's function.
class batch_job final : public pipeline_job {
public:
    batch_job(lookup_kind kind, const batch_answer_fn& answer, bool escaped)
        : kind_(kind), answer_(answer), escaped_(escaped) {}

    void start(pipeline_item& it, std::string_view line, bool too_long) override {
        // Counted before any refusal, so keys includes lines refused here as malformed.
        ++summary_.keys;
        it.line = line;
        if (too_long) {
            return refuse(it, "longer than " + std::to_string(max_line_bytes) +
                                  " bytes, more than any request can carry");
        }
        // The key is the raw line unless escaped input is asked for, in which case it is the
        // unescaped text.
        std::string key(line);
        if (escaped_) {
            std::string why;
            std::optional<std::string> text = unescape(line, &why);
            if (!text) return refuse(it, "not validly escaped: " + why);
            key = std::move(*text);
        }
        // string_to_atom and intern ask with the key as text; atom_to_string breaks out of the
        // switch to read the key as a value.
        switch (kind_) {
            case lookup_kind::string_to_atom:
                it.q = string_question(key);
                return;
            case lookup_kind::intern:
                it.q = intern_question(key);
                return;
            case lookup_kind::atom_to_string:
                break;
        }
        const std::optional<std::int32_t> value = parse_value(key);
        if (!value) return refuse(it, "VALUE must be a decimal 32-bit number");
        it.q = value_question(*value);
    }

    bool take_back(const pipeline_item& it) override {
        // Any status other than the four named, refused included, is counted as not_found, so the
        // summary's counts always add up to the answers taken back.
        switch (it.answer.status) {
            case atom_status::found:
                ++summary_.found;
                break;
            case atom_status::bad_request:
                ++summary_.malformed;
                break;
            case atom_status::not_stored:
                ++summary_.not_stored;
                break;
            case atom_status::ambiguous:
                ++summary_.ambiguous;
                break;
            default:
                ++summary_.not_found;
                break;
        }
        // With no function set, every answer is accepted; otherwise the function's result goes
        // back to the pipeline driver.
        return !answer_ || answer_(it.line, it.answer);
    }

    batch_summary& summary() { return summary_; }

private:
    lookup_kind kind_;
    // Held by reference: the caller's function must outlive the job, which look_up keeps local to
    // one run.
    const batch_answer_fn& answer_;
    bool escaped_;
    batch_summary summary_;

    // A refused item is settled with bad_request before any request, so take_back counts it as
    // malformed.
    static void refuse(pipeline_item& it, std::string why) {
        it.answer.status = atom_status::bad_request;
        it.answer.error = std::move(why);
        it.settled = true;
    }
};

batch_summary look_up(const client_options& options, lookup_kind kind, line_source& source,
                      const batch_answer_fn& answer, bool escaped) {
    batch_job job(kind, answer, escaped);
    pipeline_result result = run_pipeline(options, source, job, false);
    // The status stays found unless the pipeline did not finish; then its status and error say
    // why, and keys read but not counted are unanswered.
    batch_summary summary = std::move(job.summary());
    if (!result.finished) {
        summary.status = result.status;
        summary.error = std::move(result.error);
    }
    return summary;
}

}  // namespace

}  // namespace atom::detail

namespace atom {

// Both overloads differ only in where lines come from: keep_cr goes to the line source, escaped to
// the job.
batch_summary lookup_batch(const client_options& options, lookup_kind kind, std::istream& in,
                           const batch_answer_fn& answer, const line_format& format) {
    detail::line_source source(in, format.keep_cr);
    return detail::look_up(options, kind, source, answer, format.escaped);
}

batch_summary lookup_batch(const client_options& options, lookup_kind kind, int fd,
                           const batch_answer_fn& answer, const line_format& format) {
    detail::line_source source(fd, format.keep_cr);
    return detail::look_up(options, kind, source, answer, format.escaped);
}

}  // namespace atom
