// The tool's subcommands: each has its option table (for parsing and --help)
// and a run function that returns the exit status or throws failure.
#pragma once

#include "cli.h"

namespace quillsec::tool {

struct command {
  const command_def *def;
  int (*run)(const args &a);
};

extern const command_def send_def;
int run_send(const args &a);

extern const command_def serve_def;
int run_serve(const args &a);

extern const command_def demo_def;
int run_demo(const args &a);

extern const command_def pack_def;
int run_pack(const args &a);

extern const command_def unpack_def;
int run_unpack(const args &a);

}  // namespace quillsec::tool
