// SPDX-License-Identifier: Apache-2.0
// atom_journal to-etcd: moves a standalone server's journal into an etcd
// fleet, many pairs a transaction, in the layout the fleet's nodes read.
#pragma once

// argv holds the words after "to-etcd". Returns the tool's exit status.
int journal_to_etcd(int argc, char** argv);
