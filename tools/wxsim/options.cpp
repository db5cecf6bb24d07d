/*
 * Turns the command line into Options in two passes and writes the help text. The first pass only
 * splits the arguments into raw options and words; the second reads the command from the words and
 * then checks each option against it. That order lets options stand before the command, although
 * which ones are allowed depends on the command's Kind. The same kinds() table drives the accepted
 * field options and their help. The first usage error ends parsing, and Options may then be partly
 * filled.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <string_view>

namespace wxsim {

namespace {

// For an option that takes no value, the value stays empty.
struct RawOption {
  std::string name;  // without "--"
  std::string value;
};

Failure usage(std::string text) { return {kUsage, std::move(text)}; }

// The whole text must be one number that fits 64 signed bits: "12a", "", "+5" and
// 9223372036854775808 all fail. The number itself is dropped, since callers keep the text as
// typed.
bool isInteger(std::string_view s) {
  std::int64_t v;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

// from_chars also reads "inf" and "nan", hence the isfinite test. Use v only after a true result:
// "1.5x" returns false with v already set to 1.5, and "x" leaves v untouched.
bool isDecimal(std::string_view s, double& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(v);
}

// Unknown names count as taking a value, so "--foo bar" swallows "bar"; the name is refused later,
// once the command is known.
bool hasValue(std::string_view name) {
  return name != "help" && name != "verbose" && name != "as-platform";
}

// Splits the arguments into options and positional words. "-h" and "-v" are short forms.
Failure split(std::span<const char* const> args, std::vector<RawOption>& options,
              std::vector<std::string>& words) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "-h") a = "--help";
    if (a == "-v") a = "--verbose";
    if (!a.starts_with("--")) {
      // A lone "-" is kept as a word, while "-5" is refused here. As an option's value "-5" does
      // not come through this test, because the value is taken together with its option.
      if (a.size() > 1 && a.front() == '-') return usage("unknown option " + std::string(a));
      words.emplace_back(a);
      continue;
    }
    a.remove_prefix(2);
    // Catches "--" and "--=x", which have no name. The message uses the argument as typed, since a
    // has lost its dashes by now.
    if (a.empty() || a.front() == '=') return usage("unknown option " + std::string(args[i]));
    RawOption o;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      o.name = a.substr(0, eq);
      o.value = a.substr(eq + 1);
      if (!hasValue(o.name)) return usage("--" + o.name + " takes no value");
    } else {
      o.name = a;
      if (hasValue(o.name)) {
        if (i + 1 == args.size()) return usage("--" + o.name + " needs a value");
        // Takes the next argument whatever it looks like, so "--msg-id -5" works and "--from
        // --verbose" makes "--verbose" the sender. The increment keeps the loop from reading it
        // again.
        o.value = args[++i];
      }
    }
    options.push_back(std::move(o));
  }
  return {};
}

Failure readCommand(const std::vector<std::string>& words, Options& out) {
  if (words.empty()) return usage("no command given");
  out.command = words[0];
  // Number of words the command has claimed: 1, or 2 for an event with its NAME. The first word
  // beyond that is reported as unexpected.
  std::size_t used = 1;
  // These two leave out.kind null, and parseArgs relies on that to refuse message options for
  // them.
  if (out.command != "help" && out.command != "handshake") {
    out.kind = findKind(out.command);
    if (!out.kind) return usage("unknown command " + out.command);
    if (out.kind->event) {
      if (words.size() < 2) return usage("event needs the event's NAME");
      out.eventName = words[1];
      used = 2;
    }
  }
  if (words.size() > used) return usage("unexpected argument " + words[used]);
  return {};
}

// Options of every command.
bool readConnectionOption(const RawOption& o, Options& out, Failure& error) {
  // The result says whether the name belongs here, not whether the value was good: a bad --timeout
  // returns true with error set, so the caller must look at error before going on. When one of
  // these options is repeated, the last value wins.
  if (o.name == "config") {
    out.configPath = o.value;
  } else if (o.name == "url") {
    out.url = o.value;
  } else if (o.name == "timeout") {
    double seconds;
    // isDecimal has to come first: when it fails, seconds may be unset, and the short circuit
    // keeps the comparisons from reading it.
    if (!isDecimal(o.value, seconds) || seconds <= 0 || seconds > 3600) {
      error = usage("--timeout needs a number of seconds above 0 and up to 3600, got " + o.value);
    } else {
      // Rounds to whole milliseconds but not down to 0: 2.5 gives 2500, while 0.0001 rounds to 0
      // and is raised to 1.
      out.timeoutMs = std::max(1L, std::lround(seconds * 1000));
    }
  } else if (o.name == "verbose") {
    out.verbose = true;
  } else {
    return false;
  }
  return true;
}

// Options of messages and events: the common ones and the kind's own.
Failure readMessageOption(const RawOption& o, Options& out) {
  if (o.name == "from") {
    out.from = o.value;
  } else if (o.name == "to") {
    out.to = o.value;
  } else if (o.name == "mock") {
    out.mock = o.value;
  } else if (o.name == "as-platform") {
    out.asPlatform = true;
  } else if (o.name == "msg-id") {
    if (!isInteger(o.value)) return usage("--msg-id needs an integer, got " + o.value);
    out.msgId = o.value;
  } else {
    // Names not handled above are looked up among the fields of the chosen kind, so out.kind must
    // not be null here. An option that belongs to another kind is refused by name.
    const Field* field = nullptr;
    for (const Field& f : out.kind->fields) {
      if (f.option == o.name) field = &f;
    }
    if (!field) return usage("--" + o.name + " is not an option of " + out.command);
    double d;
    if (field->type == FieldType::Integer && !isInteger(o.value)) {
      return usage("--" + o.name + " needs an integer, got " + o.value);
    }
    if (field->type == FieldType::Decimal && !isDecimal(o.value, d)) {
      return usage("--" + o.name + " needs a decimal number, got " + o.value);
    }
    // The lookup creates the entry, so an empty list means the option is seen for the first time.
    // Each accepted option adds one value, even an empty text, which is why "--content=
    // --content=x" is still caught as given twice. Fields with a non-empty list name may repeat
    // and keep their order.
    auto& values = out.values[o.name];
    if (!values.empty() && field->list.empty()) return usage("--" + o.name + " given twice");
    values.push_back(o.value);
  }
  return {};
}

}  // namespace

Failure parseArgs(int argc, const char* const* argv, Options& out) {
  std::vector<RawOption> options;
  std::vector<std::string> words;
  // Leaves out the program name; an argc of 0 gives an empty span instead of a negative length.
  std::span<const char* const> args(argv + 1, argc > 0 ? argc - 1 : 0);
  if (auto f = split(args, options, words)) return f;
  // Help is looked for before the command is read, so "wxsim bogus --help" prints the help. Errors
  // from split still come first: "wxsim --help --from" fails because --from has no value.
  for (const auto& o : options) {
    if (o.name == "help") {
      out.command = "help";
      return {};
    }
  }
  // Must precede the option loop, which needs out.kind and out.command.
  if (auto f = readCommand(words, out)) return f;
  for (const auto& o : options) {
    Failure error;
    if (readConnectionOption(o, out, error)) {
      if (error) return error;
      continue;
    }
    // Reached for the commands without a kind: "wxsim handshake --from x" ends here, while --url
    // and --timeout were accepted above.
    if (!out.kind) return usage("--" + o.name + " is not an option of " + out.command);
    if (auto f = readMessageOption(o, out)) return f;
  }
  return {};
}

std::string helpText() {
  std::string kindsHelp;
  // Fills up to width but leaves at least one space: at width 14, "event NAME" gets 4 spaces, and
  // a text of 14 characters grows to 15 so the help beside it stays apart.
  auto pad = [](std::string s, std::size_t width) {
    s.resize(std::max(width, s.size() + 1), ' ');
    return s;
  };
  // Commands and field options come from the table the parser uses, so a new kind or field appears
  // here by itself. The common options and the exit status numbers below are written out and must
  // be changed by hand along with the code.
  for (const Kind& k : kinds()) {
    std::string synopsis = k.event ? "event NAME" : std::string(k.command);
    kindsHelp += "  " + pad(synopsis, 14) + std::string(k.help) + "\n";
    for (const Field& f : k.fields) {
      std::string option = "--" + std::string(f.option) + " " + std::string(f.valueName);
      kindsHelp += "      " + pad(option, 24) + std::string(f.help) + "\n";
    }
  }
  return std::string(
             "wxsim: plays the WeChat platform towards this server. It sends a message or an\n"
             "event exactly as the platform does (signed URL, encrypted envelope), checks the\n"
             "reply's signature, decrypts it and prints it with the time the exchange took.\n"
             "\n"
             "Usage:\n"
             "  wxsim COMMAND [OPTIONS]      (options may also come before the command)\n"
             "  wxsim handshake              the GET handshake with a random echostr; checks the "
             "echo\n"
             "  wxsim help                   this text (also --help, -h)\n"
             "\n"
             "Messages and events (a message always carries all its elements: an option left\n"
             "out sends an empty text or 0; an event carries only the elements given):\n") +
         kindsHelp +
         "\n"
         "Options of every message and event:\n"
         "  --from OPENID           FromUserName and the \"openid\" URL key\n"
         "                          (default " +
         kDefaultOpenID +
         ")\n"
         "  --to NAME               ToUserName (default: PublicAccountID of the account file)\n"
         "  --msg-id N              MsgId (default: a random number; events send it only when\n"
         "                          given)\n"
         "  --mock URL              the mock platform (tools/mock-platform) whose received\n"
         "                          customer-service messages to the follower are printed\n"
         "                          after the reply (default: PlatformAPIBase of the\n"
         "                          deploy_config.json beside the account file, when it is a\n"
         "                          loopback address; \"none\": print none)\n"
         "  --as-platform           send as the platform does when no answer comes: each\n"
         "                          attempt waits 5 s, then its connection is closed and the\n"
         "                          same message is sent again, three attempts in all (at 0,\n"
         "                          5 and 10 s); prints what each attempt got and when, and\n"
         "                          what the follower then sees (--timeout is not used)\n"
         "\n"
         "Options of every command:\n"
         "  --config PATH           the account file (default server_config.json in the current\n"
         "                          directory); its keys Token, EncodingAESKey and Appid are\n"
         "                          needed, PublicAccountID is the default of --to\n"
         "  --url URL               the server's callback address\n"
         "                          (default " +
         kDefaultURL +
         ")\n"
         "  --timeout SECONDS       longest wait for the whole exchange (default 30)\n"
         "  -v, --verbose           also print the plain message sent and the raw reply\n"
         "\n"
         "An option's value follows it (--content hello) or is joined by \"=\"\n"
         "(--content=hello). Only --pic-md5 may be repeated.\n"
         "\n"
         "Exit status:\n"
         "  0   the exchange went as the platform expects (\"no reply\" included)\n"
         "  1   the account file cannot be read, is not valid, or lacks Token, EncodingAESKey\n"
         "      or Appid\n"
         "  2   the server cannot be reached or gave no answer: connection refused, unknown\n"
         "      host, connection closed without an answer, or none within the time-out\n"
         "      (with --as-platform: to none of the three attempts)\n"
         "  3   the server answered with an HTTP status other than 200 (401: it refused the\n"
         "      URL signature; is the Token the server's?)\n"
         "  4   the reply's signature (MsgSignature) does not verify\n"
         "  5   the reply does not decrypt, is not XML, or is not the handshake's echo\n"
         "  64  usage error\n";
}

}  // namespace wxsim
