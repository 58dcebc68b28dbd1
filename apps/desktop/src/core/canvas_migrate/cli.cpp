/*
 * Turns the arguments into one call of backup_copy, preview or run_copy and reports its result. A
 * wrong word or argument count ends in the usage text; otherwise the branches meet at one shared
 * check, which sends a failure to standard error and a success to standard output, so redirected
 * output holds results alone.
 */
#include "core/canvas_migrate/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "core/canvas_migrate/backup.hpp"
#include "core/canvas_migrate/preview.hpp"
#include "core/canvas_migrate/run_copy.hpp"

namespace lumenarch::core::canvas_migrate {

namespace {

void write_all(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void print_usage() {
  write_all(stderr, kUsage);
  std::exit(2);
}

void cli_main(int argc, char** argv) {
  // Paths stay the bytes they came as; only the command word must be text.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The empty test must come first, since args[0] is read right after it. Each command needs at
  // least one path, so args[1] exists below.
  if (args.empty() || !base::utf8::is_valid(args[0]) || args.size() < 2) print_usage();

  const std::string& word = args[0];
  const std::filesystem::path first(args[1]);
  // A placeholder: each branch either assigns it or leaves through print_usage, which does not
  // return.
  Result<std::string> outcome = std::unexpected(AppError::other(""));
  if (word == "backup-copy") {
    if (args.size() != 3) print_usage();
    outcome = backup_copy(first, std::filesystem::path(args[2]));
  } else if (word == "preview") {
    if (args.size() != 2) print_usage();
    outcome = preview(first);
  } else if (word == "run-copy") {
    if (args.size() != 2) print_usage();
    outcome = run_copy(first);
  } else {
    print_usage();
  }

  if (!outcome) {
    write_all(stderr, "canvas_migrate: " + outcome.error().display() + "\n");
    std::exit(1);
  }
  write_all(stdout, *outcome + "\n");
}

}  // namespace lumenarch::core::canvas_migrate
