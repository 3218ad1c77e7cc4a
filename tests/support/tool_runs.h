// SPDX-License-Identifier: Apache-2.0
// Runs the atom_client tool for the client's tests: with arguments and
// standard input, or inside a shell command line (pipes, redirections, a
// producer that pauses) with the tool's path in $C. Header only: the tests
// that include it define ATOM_CLIENT_PATH.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/server_process.h"

inline command_result run_tool(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), ATOM_CLIENT_PATH);
    return run_command(args, input);
}

inline command_result run_shell(const std::string& script) {
    return run_command({"/bin/sh", "-c", "C=" ATOM_CLIENT_PATH "; " + script});
}

// A shell command line, its exit status and a part of its standard error.
struct shell_case {
    std::string script;
    int status;
    std::string err;
};

inline void expect_shell_case(const shell_case& c) {
    const command_result r = run_shell(c.script);
    EXPECT_EQ(r.status, c.status) << c.script << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.script << "\n" << r.err;
}
