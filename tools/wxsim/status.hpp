#pragma once
// wxsim's exit statuses and the failure value every step returns: one place, so the help text and
// the code cannot drift apart.
#include <string>

namespace wxsim {

enum ExitStatus : int {
  kOk = 0,
  kConfigProblem = 1,  // the account file cannot be read, is not valid or lacks a key
  kUnreachable = 2,    // connection refused, unknown host, no answer within the time-out
  kHttpStatus = 3,     // an HTTP status other than 200
  kBadSignature = 4,   // the reply's MsgSignature does not verify
  kBadReply = 5,       // the reply does not decrypt, is not XML, or is not the echo
  kUsage = 64,         // bad command line
};

// A step's failure: the exit status and the text for standard error. status 0 means success.
struct Failure {
  int status = kOk;
  std::string text;
  explicit operator bool() const { return status != kOk; }
};

}  // namespace wxsim
