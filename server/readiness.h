// SPDX-License-Identifier: Apache-2.0
// Telling whoever started the server that it serves, once both sockets are
// bound (and a journal read back): the shell that launched a background
// server, which waits for the child's word over a pipe instead of trusting
// the fork, and a service manager that asks for READY=1 on $NOTIFY_SOCKET.
#pragma once

#include <sys/types.h>

// A pipe for the launcher to wait on; false, reported, when none can be had.
bool open_readiness_pipe(int ends[2]);

// In the launcher, after the fork: waits until the child says it serves
// (exit status 0) or ends first (its exit status, or 128 + the signal that
// ended it). The child has written its own error on the standard error they
// share, before it ended.
int wait_for_child(int read_end, pid_t child);

// In the child once it serves: one byte, and the pipe closed. The launcher
// exits on it, so a failure here is reported but changes nothing.
void tell_launcher(int write_end);

// READY=1 on $NOTIFY_SOCKET, when the environment names one: a path, or an
// abstract socket when it starts with "@". Failures are reported; the server
// serves anyway.
void notify_service_manager();
