// SPDX-License-Identifier: Apache-2.0
// Load input that kills the server midway: lines "N under load N" made as
// they are read, the server killed when the line kill_at is read, with many
// lines before it settled and many in flight. Header only.
#pragma once

#include <streambuf>
#include <string>

#include "tests/support/server_process.h"

class lines_that_kill_the_server final : public std::streambuf {
public:
    lines_that_kill_the_server(int total, int kill_at, server_process& server)
        : total_(total), kill_at_(kill_at), server_(server) {}

private:
    int total_;
    int kill_at_;
    server_process& server_;
    int next_ = 0;
    std::string line_;

    int_type underflow() override {
        if (next_ == total_) return traits_type::eof();
        if (next_ == kill_at_) server_.kill_now();
        line_ = std::to_string(next_) + " under load " + std::to_string(next_) + "\n";
        ++next_;
        setg(line_.data(), line_.data(), line_.data() + line_.size());
        return traits_type::to_int_type(line_[0]);
    }
};
