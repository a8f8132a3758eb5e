// The tool's subcommands: each has its option table (for parsing and --help)
// and a run function that returns the exit status or throws failure.
#pragma once

#include "cli.h"

namespace quillsec::tool {

struct command {
  const command_spec *spec;
  int (*run)(const args &a);
};

extern const command_spec send_spec;
int run_send(const args &a);

extern const command_spec serve_spec;
int run_serve(const args &a);

extern const command_spec demo_spec;
int run_demo(const args &a);

extern const command_spec pack_spec;
int run_pack(const args &a);

extern const command_spec unpack_spec;
int run_unpack(const args &a);

}  // namespace quillsec::tool
