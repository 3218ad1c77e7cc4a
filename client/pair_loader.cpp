// SPDX-License-Identifier: Apache-2.0
#include "client/pair_loader.h"

#include "atoms/protocol.h"
#include "client/atom_client.h"
#include "client/line_source.h"
#include "client/pipeline.h"
#include "client/reply_rules.h"
#include "client/request_text.h"
#include "client/text_escaping.h"

namespace atom::detail {

namespace {

// How much of a line too long for any request a report shows.
constexpr std::size_t shown_start_bytes = 40;

std::string too_long_reason() {
    return "longer than " + std::to_string(max_line_bytes) +
           " bytes, more than any request can carry; it begins";
}

// The pipeline job of a load: each line's item is settled here or given an association question,
// and every item taken back is counted into summary_, which load returns.
class load_job final : public pipeline_job {
public:
    load_job(const load_callbacks& callbacks, bool escaped)
        : callbacks_(callbacks), escaped_(escaped) {}

    void start(pipeline_item& it, std::string_view line, bool too_long) override {
        ++summary_.lines;
        std::string why;
        // A cut line is settled as malformed without any request, and only its first
        // shown_start_bytes bytes are kept for the report.
        if (too_long) {
            why = too_long_reason();
            line = line.substr(0, shown_start_bytes);
        } else if (std::optional<value_string_line> pair = parse_pair_line(line, why, escaped_)) {
            it.q = association_question(pair->value, pair->text);
            return;
        }
        // A line settled here reaches take_back with status bad_request, so the default case
        // counts it as malformed and reports this line, with why as the error.
        it.line = line;
        it.answer.status = atom_status::bad_request;
        it.answer.error = std::move(why);
        it.settled = true;
    }

    bool take_back(const pipeline_item& it) override {
        load_issue issue;
        issue.line = it.number;
        // An accepted pair yields no issue, and every other status is counted once and handed to
        // on_issue; since take_back never returns false, a load is never stopped from here.
        switch (it.answer.status) {
            case atom_status::accepted:
                ++summary_.accepted;
                return true;
            case atom_status::refused:
                ++summary_.refused;
                issue.what = load_issue::kind::refused;
                issue.pair = {it.q.value, it.q.text};
                issue.in_force = {it.answer.value, it.answer.text};
                break;
            case atom_status::not_stored:
                ++summary_.not_stored;
                issue.what = load_issue::kind::not_stored;
                issue.why = it.answer.error;
                issue.pair = {it.q.value, it.q.text};
                break;
            default:
                ++summary_.malformed;
                issue.what = load_issue::kind::malformed;
                issue.why = it.answer.error;
                issue.pair = {0, it.line};
                break;
        }
        if (callbacks_.on_issue) callbacks_.on_issue(issue);
        return true;
    }

    void replies_used() override {
        if (callbacks_.on_progress) callbacks_.on_progress(summary_);
    }

    load_summary& summary() { return summary_; }

private:
    const load_callbacks& callbacks_;
    bool escaped_;
    load_summary summary_;
};

load_summary load(const client_options& options, line_source& source,
                  const load_callbacks& callbacks, bool escaped) {
    load_job job(callbacks, escaped);
    // With take_back_after_stop set, items settled before an early stop are still counted and
    // reported before the summary is read.
    pipeline_result result = run_pipeline(options, source, job, true);
    load_summary summary = std::move(job.summary());
    // Status and error come from the driver only when the run stopped; a finished run leaves them
    // as the job's summary holds them.
    if (!result.finished) {
        summary.status = result.status;
        summary.error = std::move(result.error);
    }
    return summary;
}

}  // namespace

std::optional<value_string_line> parse_pair_line(std::string_view line, std::string& why,
                                                 bool escaped) {
    // Only the first blank or tab separates, and the rest, further blanks included, is the string,
    // so "7 a b" gives value 7 and text "a b".
    const std::size_t separator = line.find_first_of(" \t");
    if (separator == std::string_view::npos) {
        why = "not a VALUE STRING line (no blank after the value)";
        return std::nullopt;
    }
    const std::optional<std::int32_t> value = parse_value(line.substr(0, separator));
    if (!value) {
        why = "the value is not a decimal 32-bit number";
        return std::nullopt;
    }
    value_string_line pair{*value, std::string(line.substr(separator + 1))};
    if (escaped) {
        std::string bad;
        std::optional<std::string> text = unescape(pair.text, &bad);
        if (!text) {
            why = "the string is not validly escaped (" + bad + ")";
            return std::nullopt;
        }
        pair.text = std::move(*text);
    }
    // The size check is made on the unescaped text, and why is always overwritten here: it is
    // empty only when the pair fits max_frame_body and is not the empty string bound to -1.
    why = why_not_associable(pair.value, pair.text, max_frame_body);
    if (!why.empty()) return std::nullopt;
    return pair;
}

}  // namespace atom::detail

namespace atom {

load_summary load_pairs(const client_options& options, std::istream& in,
                        const load_callbacks& callbacks, const line_format& format) {
    // The two overloads differ only in their line_source: a stream never waits, while a descriptor
    // is polled beside the socket.
    detail::line_source source(in, format.keep_cr);
    return detail::load(options, source, callbacks, format.escaped);
}

load_summary load_pairs(const client_options& options, int fd, const load_callbacks& callbacks,
                        const line_format& format) {
    detail::line_source source(fd, format.keep_cr);
    return detail::load(options, source, callbacks, format.escaped);
}

}  // namespace atom
