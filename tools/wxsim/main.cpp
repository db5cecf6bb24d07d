// wxsim: a command-line stand-in for the WeChat platform, for people developing on this server.
// See helpText() in options.cpp, or run "wxsim --help".

#include <iostream>

#include "account.hpp"
#include "commands.hpp"
#include "options.hpp"

namespace {

int fail(const wxsim::Failure& f) {
  std::cerr << "wxsim: " << f.text << "\n";
  if (f.status == wxsim::kUsage) std::cerr << "(see wxsim --help)\n";
  return f.status;
}

}  // namespace

int main(int argc, char** argv) {
  wxsim::Options options;
  if (auto f = wxsim::parseArgs(argc, argv, options)) return fail(f);
  if (options.command == "help") {
    std::cout << wxsim::helpText();
    return wxsim::kOk;
  }
  if (auto f = wxsim::loadAccount(options.configPath)) return fail(f);
  wxsim::Failure result = options.command == "handshake" ? wxsim::runHandshake(options, std::cout)
                                                         : wxsim::runMessage(options, std::cout);
  std::cout.flush();
  return result ? fail(result) : wxsim::kOk;
}
