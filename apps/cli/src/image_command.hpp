#pragma once
// The `image` subcommand: rescue imaging of a failing source to an image file
// with a GNU ddrescue-compatible map, stopped by Ctrl-C or SIGTERM with the
// map saved, continued by running the same command again.

#include <string>

namespace data_recovery::cli {

struct ImageCommandArgs {
  std::string file;
  std::string output;
  std::string map;
  int retries = 0;
  double save_interval = 30;          // seconds
  std::string progress = "terminal";  // "terminal" or "json"
  std::string format = "text";        // "text" or "json"
  std::string command_line;           // recorded in the map
};

// Runs the imaging and prints its outcome; answers the exit status (0 when
// every phase ran to its end, 1 for an error or a stopped run).
int run_image_command(const ImageCommandArgs& args);

}  // namespace data_recovery::cli
