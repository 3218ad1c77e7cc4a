// SPDX-License-Identifier: Apache-2.0
// The driver of pipelined work over one TCP connection: a load, or a batch of
// lookups. Each input line becomes an item whose question (reply_rules.h) is
// settled by requests written as the socket takes them and replies read as
// they arrive, many to a system call; a job only makes items of lines and
// takes them back, settled, in input order.
//
// The driver owns the connection, the bytes not yet sent and which reply
// belongs to which item: replies come in request order, so the items whose
// replies are awaited form a queue. At most pipeline_window_lines items are
// read and not yet taken back, so memory stays bounded whatever the input;
// the window is refilled once half of it is free, so that requests go out
// many to a write. The time-out runs from the last request written or reply
// read, and only while replies are awaited, so a producer may pause for as
// long as it likes. A lost connection is reopened and the unsettled items
// asked again, once until replies flow on the new one; with several nodes
// (server_nodes.h) the new connection goes to the next node, and so does the
// work when its node stops answering, each node once until replies flow.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "client/atom_types.h"
#include "client/line_source.h"
#include "client/reply_rules.h"

namespace atom::detail {

struct pipeline_item {
    std::size_t number = 0;  // the line's number, from 1
    std::string line;        // as read, when the job keeps it
    question q;
    atom_answer answer;  // once settled
    bool settled = false;
};

class pipeline_job {
public:
    virtual ~pipeline_job() = default;
    // Makes the item of a line (of its first max_line_bytes when too_long):
    // settles it at once, or sets its question, which the driver begins.
    virtual void start(pipeline_item& item, std::string_view line, bool too_long) = 0;
    // Takes back each settled item, in input order; false stops the run.
    virtual bool take_back(const pipeline_item& item) = 0;
    // Replies were read and used.
    virtual void replies_used() {}
};

struct pipeline_result {
    // Every line was read, and every item settled and taken back.
    bool finished = true;
    // Otherwise why the run stopped: unreachable, timed_out, bad_reply, or
    // bad_request when the input could not be read or the job stopped it.
    atom_status status = atom_status::bad_request;
    std::string error;
};

// Runs the job over the lines of in. When it stops early and
// take_back_after_stop is set, the items settled by then are still taken
// back, in order, those behind an unsettled one included.
pipeline_result run_pipeline(const client_options& options, line_source& in, pipeline_job& job,
                             bool take_back_after_stop);

}  // namespace atom::detail
