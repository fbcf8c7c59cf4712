// bkvornsim: a Vorn camera device in software, for trying the agent and for the tests.
// It prints "ready" as its first line once every socket listens.
#include <string>

#include <CLI/CLI.hpp>

#include "emulator.h"

// The options are bound by reference: CLI11 writes into them while parsing, so a member keeps its
// default unless the command line names it. Once parsing succeeds, run takes over and its result
// becomes the exit status.
int main(int argc, char** argv) {
  CLI::App app{"bkvornsim: emulates a Vorn camera device on the network"};
  bk::vornsim::Options options;
  std::string answer;

  app.add_option("--address", options.address, "IPv4 address of the command link (port 8118) and the images")
      ->type_name("ADDR")
      ->required();
  app.add_option("--http-port", options.http_port, "port of the still-image server")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_option("--image", options.image_path, "serve this JPEG instead of the generated wall picture")
      ->type_name("FILE.jpg")
      ->check(CLI::ExistingFile);
  app.add_option("--calibration", options.calibration_path, "the device's calibration: this file's text")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
  auto* answer_option = app.add_option("--answer", answer, "answer discovery queries with TEXT instead of JSON")
                            ->type_name("TEXT");
  app.add_option("--control", options.control_path, "also take control commands on this Unix socket")
      ->type_name("PATH");
  app.add_flag("-v,--verbose", options.verbose, "log what the link receives and sends to standard error");
  app.set_version_flag("--version", std::string("bkvornsim ") + BKAGENT_VERSION);
  // This macro returns from main on a bad command line, and also after --help or --version, so run
  // is not reached in those cases.
  CLI11_PARSE(app, argc, argv);

  // Counting occurrences instead of testing for empty text keeps an explicit empty TEXT distinct
  // from no --answer at all.
  if (answer_option->count() > 0) options.answer = answer;
  return bk::vornsim::run(options);
}
